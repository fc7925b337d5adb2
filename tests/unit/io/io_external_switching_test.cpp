// External port and host inputs under virtual time: SET and TOGGle actions, both logic levels,
// CMD versus EXTernal, the host toggle button and re-arming on a setting change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"
#include "ExternalInput.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Drives the port inputs, the host 2 input and the host button, lets device passes run in virtual
// time and compares the resulting port power and selected host. A test usually calls configure,
// which sends the settings and waits for the first reports, and then changes one input through a
// helper that waits out the 100 ms block. Tests about re-arming or the block itself call pass or
// idleFor directly, since a full wait would hide the moment they check. Levels that must hold at
// the first report have to be driven before configure.
class ExternalSwitching : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        // Both hosts are present so that a host report is not refused. A refusal would leave an
        // error in the queue and keep the old selection.
        board().plugHost(1, true);
        board().plugHost(2, true);
    }

    // Settings, then the first report of every input (the open inputs read high).
    void configure(const char* controller, const char* logic, const char* action) {
        // The colon after each semicolon restarts the command at the root, so the three settings
        // fit in one message. A failed assertion here ends configure but not the test.
        ASSERT_EQ(send(std::string("SWIT:CONT ") + controller + ";:SWIT:EXT:LOG " + logic +
                       ";:SWIT:EXT:ACT " + action),
                  "");
        settle();
    }
    // Long enough for every input to report a level change once.
    void settle() { idleFor(100); }

    // The wait follows the change, so the next call finds the block of this report over and its
    // own change is not held back.
    void input(int port, bool high) {
        board().setExternalInput(port, high);
        settle();
    }
    void host2Input(bool high) {
        board().drive(BoardPins::ExternalHost2, high);
        settle();
    }
    // The release needs its own wait: if it were not reported, the next press would show the level
    // already reported and do nothing.
    void pressHostToggle() {
        board().drive(BoardPins::HostToggle, false);
        settle();
        board().drive(BoardPins::HostToggle, true);
        settle();
    }

    // Character 0 stands for port 1. The data lines are compared on the way, because in these
    // tests they must follow the power state. EXPECT is used since ASSERT cannot leave a function
    // that returns a value.
    std::string powered() {
        std::string s;
        for (int port = 1; port <= 6; ++port) {
            bool power = board().portPower(port);
            EXPECT_EQ(board().portData(port), power) << "port " << port;
            s += power ? '1' : '0';
        }
        return s;
    }
};

TEST_F(ExternalSwitching, SetWithLogicLowFollowsEachInput) {
    configure("EXT", "LOW", "SET");
    const char* alone[6] = {"100000", "010000", "001000", "000100", "000010", "000001"};
    for (int port = 1; port <= 6; ++port) {
        SCOPED_TRACE(port);
        input(port, false);
        EXPECT_EQ(powered(), alone[port - 1]);
        EXPECT_EQ(ask("PORT" + std::to_string(port) + "?"), "1");
        input(port, true);
        EXPECT_EQ(powered(), "000000");
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(ExternalSwitching, SetWithLogicHighFollowsEachInput) {
    // Under HIGH an open input counts as active and would switch its port on at the first report,
    // so the inputs are pulled low before the settings are sent.
    for (int port = 1; port <= 6; ++port) board().setExternalInput(port, false);
    configure("EXT", "HIGH", "SET");
    EXPECT_EQ(powered(), "000000");
    input(4, true);
    EXPECT_EQ(powered(), "000100");
    input(4, false);
    EXPECT_EQ(powered(), "000000");
}

TEST_F(ExternalSwitching, ChangeIsReportedAtMostOncePer100Ms) {
    configure("EXT", "LOW", "SET");
    settle();  // the block after the first reports is over
    board().setExternalInput(1, false);
    // With the block over, about one millisecond is enough for the falling level to be reported.
    // The times below count from that report.
    idleFor(1);
    ASSERT_EQ(powered(), "100000");
    // Released 30 ms after the report: held back until the block is over. (Each pass costs
    // the board a little time too, so the margins.)
    idleFor(30);
    board().setExternalInput(1, true);
    // About 90 ms after the report the release is still held back. The next 20 ms carry it past
    // 100 ms.
    idleFor(60);
    EXPECT_EQ(powered(), "100000");
    idleFor(20);
    EXPECT_EQ(powered(), "000000");
    // A pulse shorter than the block after that report is not seen at all.
    idleFor(10);
    // The pulse lasts from roughly 10 to 40 ms after the release was reported, well inside its
    // block. When sampling resumes the input is high again, as last reported.
    board().setExternalInput(1, false);
    idleFor(20);
    board().setExternalInput(1, true);
    idleFor(200);
    EXPECT_EQ(powered(), "000000");
}

TEST_F(ExternalSwitching, ToggleWithLogicLowFlipsOnFallingEdges) {
    // The factory settings: EXTernal, LOW, TOGGle.
    ASSERT_EQ(ask("SWIT:CONT?;:SWIT:EXT:LOG?;:SWIT:EXT:ACT?"), "EXT,LOW,TOGG");
    // The first reports are high, which is inactive under LOW, so none of them flips a port.
    settle();
    EXPECT_EQ(powered(), "000000");
    input(1, false);
    EXPECT_EQ(powered(), "100000");
    input(1, true);
    EXPECT_EQ(powered(), "100000") << "rising edge changes nothing";
    input(1, false);
    EXPECT_EQ(powered(), "000000");
    input(1, true);
    EXPECT_EQ(powered(), "000000");
}

TEST_F(ExternalSwitching, ToggleWithLogicHighFlipsOnRisingEdges) {
    // A first report of high would be an active edge here and flip the port. Starting low keeps
    // all ports off until an input is raised.
    for (int port = 1; port <= 6; ++port) board().setExternalInput(port, false);
    configure("EXT", "HIGH", "TOGG");
    EXPECT_EQ(powered(), "000000");
    input(2, true);
    EXPECT_EQ(powered(), "010000");
    input(2, false);
    EXPECT_EQ(powered(), "010000");
    input(2, true);
    EXPECT_EQ(powered(), "000000");
}

TEST_F(ExternalSwitching, ToggleKeepsPortsSwitchedByCommand) {
    configure("EXT", "LOW", "TOGG");
    // A toggle starts from the present port states, so port 3 joins port 5: 000010 becomes 001010.
    // With SET the open input 5 could not leave this port alone after a fresh report.
    ASSERT_EQ(send("PORT5 ON"), "");
    input(3, false);
    EXPECT_EQ(powered(), "001010");
}

TEST_F(ExternalSwitching, CommandControllerIgnoresPortAndHost2Inputs) {
    configure("CMD", "LOW", "SET");
    ASSERT_EQ(send("PORT2 ON"), "");
    input(1, false);
    // Input 2 is high, the inactive level. Under the external controller it would switch port 2
    // off, so the port staying on shows that the input is ignored.
    input(2, true);
    host2Input(false);
    EXPECT_EQ(powered(), "010000");
    EXPECT_EQ(board().selectedHost(), 1);
    // The host button acts in every controller mode.
    pressHostToggle();
    EXPECT_EQ(board().selectedHost(), 2);
    EXPECT_EQ(ask("USB:HOST:CONN?"), "HST2");
}

TEST_F(ExternalSwitching, SwitchingToExternalAppliesThePresentLevels) {
    configure("CMD", "LOW", "SET");
    ASSERT_EQ(send("PORT2 ON"), "");
    board().setExternalInput(1, false);
    host2Input(false);
    // The new levels are in place but have no effect while commands are in control.
    ASSERT_EQ(powered(), "010000");
    ASSERT_EQ(send("SWIT:CONT EXT"), "");
    // The inputs were re-armed: the very next pass acts on their levels.
    pass();
    // Port 1 comes on from its low input, and port 2, switched on by command, goes off because its
    // open input reports inactive.
    EXPECT_EQ(powered(), "100000");
    EXPECT_EQ(board().selectedHost(), 2);
}

TEST_F(ExternalSwitching, LogicChangeReArmsTheInputs) {
    configure("EXT", "LOW", "SET");
    ASSERT_EQ(send("PORT3 ON"), "");
    settle();
    EXPECT_EQ(powered(), "001000") << "no input reported, the command's state stays";
    // The value is the one already set. Writing the setting is enough to re-arm the inputs, even
    // when nothing changes.
    ASSERT_EQ(send("SWIT:EXT:LOG LOW"), "");
    pass();
    EXPECT_EQ(powered(), "000000") << "open input 3 is inactive again";
    // The other way round: with HIGH every open input is active.
    ASSERT_EQ(send("SWIT:EXT:LOG HIGH"), "");
    pass();
    EXPECT_EQ(powered(), "111111");
}

TEST_F(ExternalSwitching, ControllerChangeDoesNotReArmTheHostToggle) {
    // The button is held before the first pass, so its first report already toggles from host 1 to
    // host 2.
    board().drive(BoardPins::HostToggle, false);
    configure("EXT", "LOW", "TOGG");
    ASSERT_EQ(board().selectedHost(), 2) << "held at boot: reported once";
    // If this also re-armed the button, the level still held would be reported a second time and
    // toggle back to host 1.
    ASSERT_EQ(send("SWIT:CONT CMD;:SWIT:CONT EXT"), "");
    settle();
    EXPECT_EQ(board().selectedHost(), 2);
}

TEST_F(ExternalSwitching, SetAfterRestartSwitchesOpenInputPortsOff) {
    ASSERT_EQ(send("SWIT:EXT:ACT SET;:PPAT 0,1,0,0,1,1;*SAV"), "");
    board().setExternalInput(2, false);
    restart();
    // Checked before the first 100 ms are over, while the inputs are still silent and the recalled
    // pattern 2, 5, 6 is untouched.
    ASSERT_EQ(powered(), "010011") << "recalled";
    settle();
    // Input 2 is active and keeps its port on. Inputs 5 and 6 are open, so their first reports
    // switch those ports off.
    EXPECT_EQ(powered(), "010000");
}

TEST_F(ExternalSwitching, ExclusiveBehaviourDoesNotLimitInputs) {
    ASSERT_EQ(send("SWIT:BEH EXCL"), "");
    configure("EXT", "LOW", "SET");
    board().setExternalInput(2, false);
    // Exclusive behaviour lets a PORT command leave a single port on, but two active inputs keep
    // both of their ports on.
    board().setExternalInput(5, false);
    settle();
    EXPECT_EQ(powered(), "010010");
    EXPECT_EQ(ask("PPAT?"), "0,1,0,0,1,0");
}

TEST_F(ExternalSwitching, PatternIsAppliedOnlyWhenAnInputReported) {
    configure("EXT", "LOW", "SET");
    // Drops the output of the settings and first reports, so that a pattern line found later comes
    // from the idle time.
    trace();
    idleFor(500);
    EXPECT_THAT(trace(), Not(HasSubstr("setPortPattern")));
    input(6, false);
    std::string lines = trace();
    EXPECT_THAT(lines, HasSubstr("ExtPin Port6 = 0"));
    EXPECT_THAT(lines, HasSubstr("setPortPattern OFF,OFF,OFF,OFF,OFF,ON,"));
}

TEST_F(ExternalSwitching, Host2InputWithSet) {
    configure("EXT", "LOW", "SET");
    host2Input(false);
    EXPECT_EQ(board().selectedHost(), 2);
    host2Input(true);
    EXPECT_EQ(board().selectedHost(), 1);
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(ExternalSwitching, Host2InputWithSetAndHighLogic) {
    // Low is inactive under HIGH, so the first report selects host 1 instead of host 2.
    board().drive(BoardPins::ExternalHost2, false);
    configure("EXT", "HIGH", "SET");
    EXPECT_EQ(board().selectedHost(), 1);
    host2Input(true);
    EXPECT_EQ(board().selectedHost(), 2);
}

TEST_F(ExternalSwitching, Host2InputRefusedWhileHost2IsAbsent) {
    board().plugHost(2, false);
    configure("EXT", "LOW", "SET");
    host2Input(false);
    EXPECT_EQ(board().selectedHost(), 1);
    EXPECT_EQ(ask("USB:HOST:CONN?"), "HST1");
    // One error, not one per pass: the level stays low and is not reported again.
    EXPECT_THAT(errors(), ElementsAre(HasSubstr("Host2 not connected")));
}

TEST_F(ExternalSwitching, Host2InputToggleChecksPresenceOnTheInactiveEdgeToo) {
    configure("EXT", "LOW", "TOGG");
    host2Input(false);
    ASSERT_EQ(board().selectedHost(), 2);
    board().plugHost(2, false);
    // The rising edge writes the unchanged selection back; host 2 is gone now.
    host2Input(true);
    EXPECT_THAT(errors(), ElementsAre(HasSubstr("Host2 not connected")));
    EXPECT_EQ(board().selectedHost(), 2);
    board().plugHost(2, true);
    // The falling edge now flips the selection from host 2 to host 1, and that host is present.
    host2Input(false);
    EXPECT_EQ(board().selectedHost(), 1);
}

TEST_F(ExternalSwitching, HostToggleButtonIsActiveLowWhateverTheLogic) {
    // All inputs are held at the inactive level for HIGH, so a host change here can come only from
    // the button.
    for (int port = 1; port <= 6; ++port) board().setExternalInput(port, false);
    board().drive(BoardPins::ExternalHost2, false);
    configure("EXT", "HIGH", "SET");
    pressHostToggle();
    EXPECT_EQ(board().selectedHost(), 2);
    pressHostToggle();
    EXPECT_EQ(board().selectedHost(), 1);
    // Holding the button toggles once.
    board().drive(BoardPins::HostToggle, false);
    idleFor(1000);
    EXPECT_EQ(board().selectedHost(), 2);
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(ExternalSwitching, HostToggleRefusedWhileTheOtherHostIsAbsent) {
    board().plugHost(2, false);
    // The released level is reported first, so that the press below is a change of its own.
    settle();
    pressHostToggle();
    EXPECT_EQ(board().selectedHost(), 1);
    EXPECT_THAT(errors(), ElementsAre("-200,\"Execution error;Host2 not connected\""));
    board().plugHost(2, true);
    pressHostToggle();
    ASSERT_EQ(board().selectedHost(), 2);
    board().plugHost(1, false);
    pressHostToggle();
    EXPECT_EQ(board().selectedHost(), 2);
    // Reading the queue empties it, so the earlier error about host 2 does not show up again.
    EXPECT_THAT(errors(), ElementsAre("-200,\"Execution error;Host1 not connected\""));
}

}  // namespace
