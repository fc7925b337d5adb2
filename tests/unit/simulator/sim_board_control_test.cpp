// The simulator's board control commands, as console words and as JSON lines: what each one
// does to the board, and that malformed input gets a clear error and changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/BoardControl.h"

namespace {

// Records every action as text.
class RecordingBoard : public BoardPort {
public:
    // One entry per call, in the order of the calls. An empty list therefore shows that a command
    // did not reach the board, which the tests for refused input rely on.
    std::vector<std::string> actions;
    void plugHost(int host, bool present) override { add("host", host, present); }
    void setOvercurrent(int port, bool active) override { add("overcurrent", port, active); }
    // The input stays a string because it may be a number or a name: "3", "host2" and "toggle" all
    // come through here.
    void setInput(const std::string& input, bool high) override {
        actions.push_back("input " + input + (high ? " high" : " low"));
    }
    void setVbus(bool present) override { actions.push_back(present ? "vbus on" : "vbus off"); }
    void pressButton() override { actions.push_back("button"); }
    void holdButton(bool held) override { actions.push_back(held ? "button hold" : "button release"); }
    void setBoot0(bool high) override { actions.push_back(high ? "boot0 high" : "boot0 low"); }
    void setWriteProtected(int sector, bool on) override { add("write-protection", sector, on); }
    void setReadProtected(bool on) override {
        actions.push_back(on ? "read-protection on" : "read-protection off");
    }
    void setEeprom(Eeprom state) override {
        actions.push_back(state == Eeprom::Ok ? "eeprom ok" : state == Eeprom::Fail ? "eeprom fail" : "eeprom absent");
    }
    void powerCycle() override { actions.push_back("power-cycle"); }
    void pinReset() override { actions.push_back("reset"); }
    // Records itself like the other actions, so that the command table can cover it, and returns a
    // fixed state. The console table test looks for parts of this state, so the two have to change
    // together.
    nlohmann::ordered_json show() override {
        actions.push_back("show");
        nlohmann::ordered_json ports = nlohmann::ordered_json::array();
        // Port 3 alone has power and data, which makes its row differ from the other five.
        for (int p = 1; p <= 6; ++p)
            ports.push_back({{"port", p}, {"power", p == 3}, {"data", p == 3}, {"overcurrent", false}});
        // In these brace lists, a list made up of pairs that begin with a string becomes a JSON
        // object and other lists become arrays: {"vbus", true} is a member, {0, 5, 0} an array.
        // There is no "flash" member, and the console output must cope with that.
        return {{"ports", ports},
                {"host", {{"selected", 2}, {"present", {true, false}}}},
                {"vbus", true},
                {"led", {{"compare", {0, 5, 0}}}},
                {"usb", {{"connected", true}}},
                {"resets", {{"starts", 1}}}};
    }
    // Unlike show(), this records no action, so the led command has a test of its own instead of a
    // row in the command table.
    nlohmann::ordered_json led() override { return {{"led", {{"compare", {0, 5, 0}}}}}; }

private:
    // Builds the text that the table expects: "host", 2 and false give "host 2 off".
    void add(const char* what, int n, bool on) {
        actions.push_back(std::string(what) + " " + std::to_string(n) + (on ? " on" : " off"));
    }
};

// One command in its two forms, with the text RecordingBoard stores for it. The pointers are to
// string literals, which live as long as the program, so the parameters can be copied freely.
struct Case {
    const char* console;
    const char* json;
    const char* action;
};

class SimBoardControlCommand : public testing::TestWithParam<Case> {};

TEST_P(SimBoardControlCommand, ConsoleAndJsonDoTheSame) {
    Case const& c = GetParam();
    // Each form gets its own board, so that an action is credited to the form that caused it.
    RecordingBoard viaConsole, viaJson;
    BoardControl consoleControl(viaConsole), jsonControl(viaJson);
    // Starts as true, so the check below passes only if the handler itself writes false for an
    // ordinary command.
    bool quit = true;
    nlohmann::ordered_json const a = consoleControl.handleConsoleLine(c.console, quit);
    nlohmann::ordered_json const b = jsonControl.handleJsonLine(c.json);
    EXPECT_FALSE(quit);
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(b["ok"], true) << b.dump();
    // Comparing the whole list also rules out a second action beside the expected one.
    EXPECT_EQ(viaConsole.actions, std::vector<std::string>{c.action});
    EXPECT_EQ(viaJson.actions, std::vector<std::string>{c.action});
}

// Each row must lead to exactly one recorded action. The rows also fix which spellings are equal:
// a JSON input may be the string "3" or the number 6, and button may come without an action, which
// is then a plain press.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimBoardControlCommand,
    testing::Values(
        Case{"host 2 off", R"({"cmd":"host","host":2,"present":false})", "host 2 off"},
        Case{"host 1 on", R"({"cmd":"host","host":1,"present":true})", "host 1 on"},
        Case{"overcurrent 3 on", R"({"cmd":"overcurrent","port":3,"active":true})", "overcurrent 3 on"},
        Case{"input 3 low", R"({"cmd":"input","input":"3","level":"low"})", "input 3 low"},
        Case{"input 6 high", R"({"cmd":"input","input":6,"level":"high"})", "input 6 high"},
        Case{"input host2 low", R"({"cmd":"input","input":"host2","level":"low"})", "input host2 low"},
        Case{"input toggle low", R"({"cmd":"input","input":"toggle","level":"low"})", "input toggle low"},
        Case{"vbus off", R"({"cmd":"vbus","present":false})", "vbus off"},
        Case{"button", R"({"cmd":"button"})", "button"},
        Case{"button hold", R"({"cmd":"button","action":"hold"})", "button hold"},
        Case{"button release", R"({"cmd":"button","action":"release"})", "button release"},
        Case{"boot0 high", R"({"cmd":"boot0","level":"high"})", "boot0 high"},
        Case{"boot0 low", R"({"cmd":"boot0","level":"low"})", "boot0 low"},
        Case{"write-protection 5 on", R"({"cmd":"write-protection","sector":5,"active":true})",
             "write-protection 5 on"},
        Case{"write-protection 0 off", R"({"cmd":"write-protection","sector":0,"active":false})",
             "write-protection 0 off"},
        Case{"read-protection on", R"({"cmd":"read-protection","active":true})", "read-protection on"},
        Case{"eeprom absent", R"({"cmd":"eeprom","state":"absent"})", "eeprom absent"},
        Case{"eeprom fail", R"({"cmd":"eeprom","state":"fail"})", "eeprom fail"},
        Case{"eeprom ok", R"({"cmd":"eeprom","state":"ok"})", "eeprom ok"},
        Case{"power-cycle", R"({"cmd":"power-cycle"})", "power-cycle"},
        Case{"reset", R"({"cmd":"reset"})", "reset"},
        Case{"show", R"({"cmd":"show"})", "show"}));

class SimBoardControlJsonRefuses : public testing::TestWithParam<const char*> {};

TEST_P(SimBoardControlJsonRefuses, WithAClearErrorAndNoChange) {
    RecordingBoard board;
    BoardControl control(board);
    nlohmann::ordered_json const reply = control.handleJsonLine(GetParam());
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    // The check for the member must come first and stop the test: reply is const, and reading a
    // missing key from a const JSON object is undefined.
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    // A line has to be checked completely before the board is touched. The line with "extra" holds
    // a valid host command, yet nothing may happen.
    EXPECT_TRUE(board.actions.empty());
}

// The lines go from text that is no JSON object, through a missing, mistyped or unknown command,
// to wrong parameters. Numbers sit just outside their range: host 3, ports 0 and 7, sectors -1 and
// 8. A host given as the string "2" is refused, although an input may be a string. The button line
// followed by two stray bytes is an ordinary literal because a raw one would not turn \x01 and
// \xff into bytes.
INSTANTIATE_TEST_SUITE_P(
    Lines, SimBoardControlJsonRefuses,
    testing::Values("", "{", "not json", "[1,2]", "42", "\"host\"", "{}", R"({"cmd":5})",
                    R"({"cmd":"fly"})", R"({"cmd":"host","host":3,"present":true})",
                    R"({"cmd":"host","host":"2","present":true})",
                    R"({"cmd":"host","host":2})", R"({"cmd":"host","host":2,"present":"no"})",
                    R"({"cmd":"host","host":2,"present":false,"extra":1})",
                    R"({"cmd":"overcurrent","port":0,"active":true})",
                    R"({"cmd":"overcurrent","port":7,"active":true})",
                    R"({"cmd":"overcurrent","port":2.5,"active":true})",
                    R"({"cmd":"input","input":"7","level":"low"})",
                    R"({"cmd":"input","input":"3","level":"middle"})",
                    R"({"cmd":"input","input":null,"level":"low"})",
                    R"({"cmd":"eeprom","state":"broken"})", R"({"cmd":"vbus","present":1})",
                    R"({"cmd":"quit"})", "{\"cmd\":\"button\"}\x01\xff",
                    R"({"cmd":"button","action":"push"})", R"({"cmd":"button","action":1})",
                    R"({"cmd":"button","hold":true})", R"({"cmd":"boot0","level":true})",
                    R"({"cmd":"boot0"})", R"({"cmd":"write-protection","sector":8,"active":true})",
                    R"({"cmd":"write-protection","sector":-1,"active":true})",
                    R"({"cmd":"write-protection","sector":2})",
                    R"({"cmd":"read-protection","active":"on"})"));

TEST(SimBoardControl, ConsoleRefusesBadWordsWithUsage) {
    // Covers missing words, values out of range, unknown words and words too many. The last kind
    // matters because "host 1 on extra" and "button hold now" begin with a valid command.
    for (const char* line : {"host", "host 3 on", "host 2 maybe", "host two on", "overcurrent 9 on",
                             "input 3", "input 9 low", "vbus", "eeprom", "button now", "xyzzy",
                             "host 1 on extra", "button hold now", "boot0", "boot0 up",
                             "write-protection 8 on", "write-protection 1", "read-protection",
                             "read-protection maybe"}) {
        // A new board for each line keeps an action from being blamed on a later line.
        RecordingBoard board;
        BoardControl control(board);
        bool quit = false;
        nlohmann::ordered_json const reply = control.handleConsoleLine(line, quit);
        EXPECT_EQ(reply["ok"], false) << line;
        EXPECT_TRUE(board.actions.empty()) << line;
    }
}

TEST(SimBoardControl, IdIsEchoedOnSuccessAndFailure) {
    RecordingBoard board;
    BoardControl control(board);
    // The id comes back with its own type, here the number 17 and below the string "a". It is
    // present in an error reply too, so a sender can match each reply to its request.
    EXPECT_EQ(control.handleJsonLine(R"({"cmd":"button","id":17})")["id"], 17);
    EXPECT_EQ(control.handleJsonLine(R"({"cmd":"fly","id":"a"})")["id"], "a");
}

TEST(SimBoardControl, QuitOnlyFromTheConsole) {
    RecordingBoard board;
    BoardControl control(board);
    // Starts as false, the opposite of the command table test, so the true below must come from
    // the handler. The JSON form of quit is among the refused lines above.
    bool quit = false;
    EXPECT_EQ(control.handleConsoleLine("quit", quit)["ok"], true);
    EXPECT_TRUE(quit);
}

TEST(SimBoardControl, HelpListsEveryCommandInBothForms) {
    RecordingBoard board;
    BoardControl control(board);
    nlohmann::ordered_json const reply = control.handleJsonLine(R"({"cmd":"help"})");
    ASSERT_EQ(reply["ok"], true);
    // consoleText is static and works from the reply alone, so the help fetched by a JSON line can
    // be rendered as console text as well.
    std::string const text = BoardControl::consoleText(reply);
    // The words are searched for one by one, so the order and layout of the help are free to
    // change.
    for (const char* word : {"host <1|2> <on|off>", "overcurrent", "input", "vbus",
                             "button [hold|release]", "eeprom", "power-cycle", "reset",
                             "boot0 <high|low>", "write-protection <0-7> <on|off>",
                             "read-protection <on|off>", "led", "show", "quit"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(SimBoardControl, ShowOnTheConsoleIsATable) {
    RecordingBoard board;
    BoardControl control(board);
    bool quit = false;
    std::string const text = BoardControl::consoleText(control.handleConsoleLine("show", quit));
    // The row for port 3 with power and data both on, as RecordingBoard reports it. The spaces are
    // part of the expected column layout.
    EXPECT_NE(text.find("  3   on    on"), std::string::npos) << text;
    EXPECT_NE(text.find("host mux: host 2"), std::string::npos) << text;
    // RecordingBoard's state has no "flash" member, and the line must then be left out, not
    // printed empty.
    EXPECT_EQ(text.find("flash:"), std::string::npos) << "a board without a flash report";
}

TEST(SimBoardControl, ShowOnTheConsoleNamesTheFlashImageAndWhyItDoesNotStart) {
    // The reply is written by hand because RecordingBoard reports no flash. The adjacent raw
    // literals join into one JSON text.
    nlohmann::ordered_json reply = nlohmann::ordered_json::parse(
        R"({"ok":true,"ports":[],"host":{"selected":1,"present":[true,true]},"vbus":true,)"
        R"("led":{},"usb":{"connected":false},"resets":{"dark":true},)"
        R"("flash":{"version":"1.4.0","usb":"1209:0001","length":98304,"crc":"0x0badf00d",)"
        R"("ownBuild":false,"why":"another build"},"boot":{"boot0":"high","button":"held"},)"
        R"("protection":{"read":false,"sectors":[0,5]}})");
    std::string const text = BoardControl::consoleText(reply);
    // With "ownBuild" false the line ends in "not started" and the reason from "why"; version, USB
    // id, length and CRC come from their own members.
    EXPECT_NE(text.find("flash: TESSARIN 1.4.0 (USB 1209:0001), 98304 bytes, CRC 0x0badf00d: "
                        "not started (another build)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("boot0: high; button: held\n"), std::string::npos) << text;
    EXPECT_NE(text.find("protection: read off; write-protected sectors [0,5]\n"), std::string::npos)
        << text;
    // Only the flash member is replaced. With every detail null, the line must shrink to the
    // reason alone instead of showing empty fields.
    reply["flash"] = nlohmann::ordered_json::parse(
        R"({"version":null,"usb":null,"length":null,"crc":null,"ownBuild":false,)"
        R"("why":"no sound vector table"})");
    EXPECT_NE(BoardControl::consoleText(reply).find("flash: not started (no sound vector table)\n"),
              std::string::npos);
}

TEST(SimBoardControl, LedReportsTheCompareValues) {
    RecordingBoard board;
    BoardControl control(board);
    nlohmann::ordered_json const reply = control.handleJsonLine(R"({"cmd":"led"})");
    // The middle value is the one that is not zero in RecordingBoard's answer, so a shifted or
    // reversed list of the wrong kind would show here.
    EXPECT_EQ(reply["led"]["compare"][1], 5);
}

}  // namespace
