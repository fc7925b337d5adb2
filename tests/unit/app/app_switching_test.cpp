// Port switching through commands: port states, patterns, toggles, data lines, names, and the
// exclusive rule, on the simulated board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"

namespace {

// Sends command text to the simulated device and judges each switching step by what PPAT? and
// PORTn:DATA? reply afterwards. A test usually sets a start pattern with given(), may then call
// exclusive(), sends the command under test and compares six-entry strings. given() has to come
// first where the start pattern holds several ON entries, because exclusive mode refuses such a
// pattern. Errors are read after the command that caused them, and each read shows just what has
// come up since the one before.
class Switching : public DeviceFixture {
protected:
    // The six power states as PPAT? replies them.
    std::string ports() { return ask("PPAT?"); }
    // Asks port by port and joins the answers in the layout of PPAT?, so one expected string can
    // be compared with both power and data lines.
    std::string dataLines() {
        std::string states;
        for (int port = 1; port <= 6; ++port) {
            if (port > 1) states += ',';
            states += ask("PORT" + std::to_string(port) + ":DATA?");
        }
        return states;
    }
    // A fatal assertion needs a void function and leaves only this helper, not the calling test.
    // The error check keeps a refused start pattern from being mistaken for the behaviour under
    // test.
    void given(const char* pattern) {
        ASSERT_EQ(send(std::string("PPAT ") + pattern), "");
        ASSERT_EQ(errors(), std::vector<std::string>{});
    }
    void exclusive() { ASSERT_EQ(send("SWIT:BEH EXCL"), ""); }
};

TEST_F(Switching, EveryPortSwitchesAloneInArbitraryMode) {
    for (int port = 1; port <= 6; ++port) {
        std::string const p = "PORT" + std::to_string(port);
        EXPECT_EQ(send(p + " ON"), "");
        std::string expected = "0,0,0,0,0,0";
        // Digits sit at even indexes with commas between them, so port 3 is at index 4.
        expected[2 * (port - 1)] = '1';
        EXPECT_EQ(ports(), expected) << p;
        EXPECT_EQ(ask(p + ":STAT?"), "1");
        EXPECT_EQ(dataLines(), expected) << "data lines follow the power";
        EXPECT_EQ(send(p + ":STATE OFF"), "");
        EXPECT_EQ(ports(), "0,0,0,0,0,0");
    }
    // The loop left every port off, so exactly ports 1, 4 and 6 may be on now. 1, on and ON are
    // three spellings of the same state.
    EXPECT_EQ(send("PORT1 1;PORT4 on;PORT6 ON"), "");
    EXPECT_EQ(ports(), "1,0,0,1,0,1");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Switching, SuffixBeyondTheSixPortsIsRefused) {
    for (const char* message : {"PORT7 ON", "PORT7:STAT ON", "PORT7?", "PORT7:TOGG", "PORT9:NAME 'x'",
                                "PORT7:NAME?", "PORT7:DATA ON", "PORT7:DATA?", "PORT7:OCUR?",
                                "PORT7:OCUR:CLR"}) {
        // A refused query still answers with its line feed.
        EXPECT_EQ(send(message), std::string_view(message).ends_with('?') ? "\n" : "") << message;
        // -114 is the SCPI code for a header suffix out of range. Exactly one is expected per
        // message, for commands and queries alike.
        EXPECT_EQ(errorCodes(), std::vector<int>{-114}) << message;
    }
    EXPECT_EQ(ports(), "0,0,0,0,0,0");
}

TEST_F(Switching, PatternWithKeepAndToggleInArbitraryMode) {
    given("0,1,1,0,1,1");
    trace();
    // Port 1 goes on, port 2 keeps its 1, port 3 flips from 1 to 0 and port 4 goes off. Ports 5
    // and 6 have no entry and stay on, which gives 1,1,0,0,1,1.
    EXPECT_EQ(send("PPAT 1,X,T,0"), "");
    EXPECT_EQ(ports(), "1,1,0,0,1,1");
    EXPECT_EQ(dataLines(), "1,1,0,0,1,1");
    // The search text stops after the four entries that were sent. It also shows that 1 and 0 are
    // traced as ON and OFF.
    EXPECT_NE(trace().find("setPortPattern ON,X,T,OFF,"), std::string::npos);
}

TEST_F(Switching, PatternTraceNamesEveryEntry) {
    trace();
    given("ON,OFF,X,T,OFF,OFF");
    EXPECT_NE(trace().find("setPortPattern ON,OFF,X,T,OFF,OFF,"), std::string::npos);
    // From all off, X leaves port 3 at 0 and T turns port 4 on.
    EXPECT_EQ(ports(), "1,0,0,1,0,0");
}

TEST_F(Switching, PatternWithAnIllegalKeywordChangesNothing) {
    given("1,1,0,0,0,0");
    // The two leading zeros would switch ports 1 and 2 off if entries took effect as they were
    // read. Both must stay on, so the whole list has to be accepted before a port moves.
    run("PPAT 0,0,Q,0,0,0");
    EXPECT_EQ(errors(), std::vector<std::string>{"-102,\"Syntax error;Illegal mnemonic\""});
    EXPECT_EQ(ports(), "1,1,0,0,0,0");
}

TEST_F(Switching, PatternLongerThanThePortsLeavesTheRestAlone) {
    // Entries seven and eight have no port and are dropped without an error.
    EXPECT_EQ(send("PPAT 1,1,1,1,1,1,1,1"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(ports(), "1,1,1,1,1,1");
}

TEST_F(Switching, ExclusiveRefusesTwoOnEntriesAndChangesNothing) {
    given("0,0,1,0,0,0");
    exclusive();
    // Port 3 has a 0 entry here but stays on, since the refusal covers the whole pattern and not
    // just the second ON.
    run("PPAT 0,1,0,1,0,0");
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "-108,\"Parameter not allowed;only one ON state allowed for exclusive "
                            "switching\""});
    EXPECT_EQ(ports(), "0,0,1,0,0,0");
}

TEST_F(Switching, ExclusiveTurnsKeepAndToggleIntoOff) {
    given("1,0,1,0,0,1");
    exclusive();
    // In arbitrary mode X would keep port 1 on. Here each entry other than ON means off, so
    // 1,0,1,0,0,1 becomes 0,1,0,0,0,0.
    EXPECT_EQ(send("PPAT X,1,T,0,0,0"), "");
    EXPECT_EQ(ports(), "0,1,0,0,0,0");
    EXPECT_EQ(dataLines(), "0,1,0,0,0,0");
    EXPECT_EQ(send("PPAT 0,0,0,0,0,0"), "");
    EXPECT_EQ(ports(), "0,0,0,0,0,0");
    // Port 3 is off, so a real toggle would turn it on; in exclusive mode the T counts as off.
    EXPECT_EQ(send("PPAT X,X,T,X,X,X"), "");
    EXPECT_EQ(ports(), "0,0,0,0,0,0") << "no entry equal to ON: all covered ports off";
}

TEST_F(Switching, ExclusiveShortPatternSwitchesOffOnlyTheCoveredPorts) {
    given("0,1,0,1,1,1");
    exclusive();
    // Only ports 1 and 2 have entries. Ports 4 to 6 stay on beside port 1, so the exclusive rule
    // limits the entries of a pattern and not the resulting number of ports that are on.
    EXPECT_EQ(send("PPAT 1,0"), "");
    EXPECT_EQ(ports(), "1,0,0,1,1,1");
}

TEST_F(Switching, ExclusivePortStateSwitchesTheOthersOff) {
    given("1,0,0,0,0,0");
    exclusive();
    EXPECT_EQ(send("PORT3 ON"), "");
    EXPECT_EQ(ports(), "0,0,1,0,0,0");
    // Port 5 is off already, yet the command still switches port 3 off.
    EXPECT_EQ(send("PORT5 OFF"), "");
    EXPECT_EQ(ports(), "0,0,0,0,0,0") << "switching any port off switches every port off";
}

TEST_F(Switching, BehaviourChangeAloneSwitchesNothing) {
    given("1,1,1,0,0,0");
    // Three ports may stay on after the change of mode; the rule takes effect with a later
    // switching command.
    exclusive();
    EXPECT_EQ(ports(), "1,1,1,0,0,0");
    EXPECT_EQ(send("SWIT:BEH ARB"), "");
    EXPECT_EQ(ports(), "1,1,1,0,0,0");
}

TEST_F(Switching, ToggleFlipsOnePortInArbitraryMode) {
    given("1,0,0,0,0,1");
    EXPECT_EQ(send("PORT3:TOGG"), "");
    EXPECT_EQ(ports(), "1,0,1,0,0,1");
    // PORTn:TOGG and PORTn:STAT:TOGG act alike, so the second one undoes the first.
    EXPECT_EQ(send("PORT3:STAT:TOGG"), "");
    EXPECT_EQ(ports(), "1,0,0,0,0,1");
    EXPECT_EQ(send("PORT1:TOGGLE"), "");
    EXPECT_EQ(ports(), "0,0,0,0,0,1");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Switching, ToggleInExclusiveMode) {
    given("1,0,0,0,0,0");
    exclusive();
    // A toggle that turns a port on acts like PORT3 ON and drops port 1. Toggling the port that is
    // on leaves all six off.
    EXPECT_EQ(send("PORT3:TOGG"), "");
    EXPECT_EQ(ports(), "0,0,1,0,0,0");
    EXPECT_EQ(send("PORT3:TOGG"), "");
    EXPECT_EQ(ports(), "0,0,0,0,0,0");
}

TEST_F(Switching, ToggleIgnoresAnArgument) {
    EXPECT_EQ(send("PORT2:TOGG 5"), "");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(ports(), "0,1,0,0,0,0");
}

TEST_F(Switching, DataLinesAloneAndBackToThePowerState) {
    given("0,0,1,0,0,0");
    EXPECT_EQ(send("PORT3:DATA OFF"), "");
    EXPECT_EQ(ask("PORT3:DATA?"), "0");
    EXPECT_EQ(ask("PORT3?"), "1") << "the power stays";
    // Port 1 now has its data lines on without power, and port 3 has power without data lines, so
    // the two states are held apart.
    EXPECT_EQ(send("PORT1:DATA:STAT ON"), "");
    EXPECT_EQ(dataLines(), "1,0,0,0,0,0");
    EXPECT_EQ(ports(), "0,0,1,0,0,0");
    // The next pattern command sets every port's data lines back to its power.
    EXPECT_EQ(send("PORT6 OFF"), "");
    EXPECT_EQ(dataLines(), "0,0,1,0,0,0");
}

TEST_F(Switching, PatternQueryAfterEverySwitchingCommandHasSixEntries) {
    // The messages run in this order on one device, so state builds up: PORT5 ON and the short
    // pattern already run in exclusive mode.
    for (const char* message : {"PORT2 ON", "PPAT T,T", "PORT4:TOGG", "SWIT:BEH EXCL", "PORT5 ON",
                                "PPAT 0,0,0,1", "*RST"}) {
        run(message);
        std::string const reply = ports();
        // Six digits and five commas make 11 characters.
        ASSERT_EQ(reply.size(), 11u) << message << ": " << reply;
        for (std::size_t i = 0; i < reply.size(); i += 2) EXPECT_TRUE(reply[i] == '0' || reply[i] == '1');
    }
    EXPECT_EQ(ask("NPOR?"), "6");
}

// ---- names ----

TEST_F(Switching, NamesInEitherQuoteWithBlanks) {
    EXPECT_EQ(send("PORT1:NAME 'Printer 1'"), "");
    EXPECT_EQ(ask("PORT1:NAME?"), "\"Printer 1\"");
    EXPECT_EQ(send("PORT2:NAME \"Cam_2-$\""), "");
    EXPECT_EQ(ask("PORT2:NAME?"), "\"Cam_2-$\"");
    // A port that was never named answers with a dash.
    EXPECT_EQ(ask("PORT3:NAME?"), "\"-\"");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Switching, NamesFailingTheCheckAreRefused) {
    ASSERT_EQ(send("PORT1:NAME 'Keep'"), "");
    run("PORT1:NAME 'a.b'");
    EXPECT_EQ(errors(), std::vector<std::string>{"-102,\"Syntax error;illegal string format\""});
    run("PORT1:NAME Plain");
    EXPECT_EQ(errors(), std::vector<std::string>{"-102,\"Syntax error;string delimiter expected\""});
    // Neither refused name, one with a dot and one without quotes, may replace the earlier one.
    EXPECT_EQ(ask("PORT1:NAME?"), "\"Keep\"");
}

TEST_F(Switching, ResetSwitchesOffButKeepsNames) {
    // Each unit from the root: after PORT2:NAME a bare PORT2 would be PORT2:PORT2.
    ASSERT_EQ(send("PORT2:NAME 'Scanner';:PORT2 ON;:PORT4:DATA ON;:SWIT:BEH EXCL;:SWIT:CONT CMD"), "");
    ASSERT_EQ(errors(), std::vector<std::string>{});
    // Every value has to differ from its reset state first, or the checks after *RST would pass
    // without a reset.
    ASSERT_TRUE(board().portPower(2));
    ASSERT_EQ(ask("PORT4:DATA?"), "1");
    ASSERT_EQ(ask("SWIT:BEH?"), "EXCL");
    ASSERT_EQ(ask("SWIT:CONT?"), "CMD");
    EXPECT_EQ(send("*RST"), "");
    EXPECT_EQ(ask("PORT2?"), "0");
    EXPECT_EQ(ask("PORT4:DATA?"), "0");
    EXPECT_EQ(ask("SWIT:BEH?"), "ARB");
    EXPECT_EQ(ask("SWIT:CONT?"), "EXT");
    EXPECT_EQ(ask("PORT2:NAME?"), "\"Scanner\"");
    // Reads the board itself, so a reply that merely claims the port is off would not be enough.
    EXPECT_FALSE(board().portPower(2));
}

// ---- service unlock ----

TEST_F(Switching, UnlockCodeSetsTheServiceModeAnyOtherClearsIt) {
    std::string const unlock = "SERV:UNL " + std::to_string(devicetest::kUnlockCode);
    EXPECT_EQ(send(unlock), "");
    // #11 heads a block with one length digit and a length of 1. The data byte that follows is cut
    // off, as its value does not matter here.
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,1").substr(0, 3), "#11");
    EXPECT_EQ(send("SERV:UNL " + std::to_string(devicetest::kUnlockCode + 2)), "");
    // With the mode cleared the query gives a bare line feed, and -203 is the SCPI code for a
    // protected command.
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,1"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-203});
    // The right code and a wrong one in one message: the last one decides, so the read is refused
    // again.
    EXPECT_EQ(send(unlock + ";:SERV:UNL " + std::to_string(devicetest::kUnlockCode + 1)), "");
    EXPECT_EQ(send("SERV:MEM:READ? 134217728,1"), "\n");
    EXPECT_EQ(errorCodes(), std::vector<int>{-203});
}

}  // namespace
