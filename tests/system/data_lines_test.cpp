// Port data lines on the whole firmware: what a restart brings back after *SAV, and which
// switching commands set a port's data lines back to its power state.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Hal/Rcc.h"
#include "board/SimBoard.h"
#include "board/Supervisor.h"
#include "SystemFixture.h"

namespace {

// The first loop pass reports the control-input pin.
const std::string kReady = "VBUS_DET_CTRL_Pin = ";

// The twelve port pins as the board shows them: power of ports 1-6, then their data lines.
std::string pins(const sim::SimBoard& board) {
    std::string text;
    for (int port = 1; port <= 6; ++port) text += board.portPower(port) ? '1' : '0';
    text += ' ';
    for (int port = 1; port <= 6; ++port) text += board.portData(port) ? '1' : '0';
    return text;
}

class DataLines : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace(kReady));
    }
    std::string ask(std::string_view query) { return usbtmc().query(query); }
    // Waits for the firmware's next start and the first report of its external inputs, which
    // comes 100 ms after the start.
    void waitForNextStart() {
        ASSERT_TRUE(waitForRestart());
        ASSERT_TRUE(waitForTrace("ExtPin Port6 = "));
    }
};

// ---- a restart brings back what *RCL brings back, data lines included ----

struct RestartKind {
    const char* name;
    std::function<void(DataLines&, sim::Supervisor&, testhost::Usbtmc&)> restart;
};

class DataLinesAfterRestart : public DataLines,
                              public ::testing::WithParamInterface<RestartKind> {};

TEST_P(DataLinesAfterRestart, SavedDataLinesComeBack) {
    usbtmc().write("PORT1 ON;:PORT4:DATA ON;:PORT1:DATA OFF\n");
    ASSERT_EQ(ask("PORT1:DATA?;:PORT4:DATA?\n"), "0,1\n");
    ASSERT_EQ(pins(board()), "100000 000100");
    usbtmc().write("*SAV\n");
    ASSERT_EQ(ask("*OPC?\n"), "1\n");

    supervisor().clearUart();
    GetParam().restart(*this, supervisor(), usbtmc());
    waitForNextStart();

    EXPECT_EQ(pins(board()), "100000 000100") << trace();
    EXPECT_EQ(trace().find("Falling back to default settings"), std::string::npos);
    EXPECT_EQ(trace().find("Watchdog reset") != std::string::npos,
              std::string_view(GetParam().name) == "Watchdog");
    EXPECT_EQ(ask("PPAT?\n"), "1,0,0,0,0,0\n");
    EXPECT_EQ(ask("PORT1:DATA?;:PORT4:DATA?\n"), "0,1\n");
    // And exactly what *RCL gives.
    usbtmc().write("*RCL\n");
    EXPECT_EQ(pins(board()), "100000 000100");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DataLinesAfterRestart,
    ::testing::Values(
        RestartKind{"Software",
                    [](DataLines&, sim::Supervisor&, testhost::Usbtmc& tmc) {
                        tmc.write("SYST:REST\n");
                    }},
        RestartKind{"PinReset",
                    [](DataLines&, sim::Supervisor& sup, testhost::Usbtmc&) { sup.pressReset(); }},
        RestartKind{"PowerCycle",
                    [](DataLines&, sim::Supervisor& sup, testhost::Usbtmc&) { sup.powerCycle(); }},
        RestartKind{"RestartButton",
                    [](DataLines&, sim::Supervisor& sup, testhost::Usbtmc&) {
                        sup.board().pressRestartButton();
                    }},
        // A start whose timer self-test fails stops until the watchdog restarts the chip.
        RestartKind{"Watchdog",
                    [](DataLines&, sim::Supervisor& sup, testhost::Usbtmc&) {
                        sup.board().setTimebaseRate(1.02);
                        sup.pressReset();
                        ASSERT_TRUE(sup.waitForUart("Assert:", systemtest::kBootTimeoutMs));
                        sup.board().setTimebaseRate(1.0);
                    }}),
    [](const ::testing::TestParamInfo<RestartKind>& info) { return std::string(info.param.name); });

// ---- which switching sets the data lines back to the power state ----

// One step of a switching session: a command line, or "input N low|high" for an external
// input pin; then the twelve pins it leaves.
struct Step {
    const char* action;
    const char* pins;
};

// Every port-pattern command (PORTn, PORTn:TOGG, PPAT) applies a pattern that holds every port:
// a plain entry sets the port's power and data lines to it, a keep entry (X, arbitrary
// switching only) leaves the port and its data lines alone. The data commands touch one port's
// data lines and nothing else.
const Step kSwitchingSession[] = {
    {"PORT1 ON", "100000 100000"},
    {"PORT4:DATA ON", "100000 100100"},
    {"PORT1:DATA OFF", "100000 000100"},
    // Another port: every port's data lines follow its power again.
    {"PORT2 ON", "110000 110000"},
    {"PORT2:DATA OFF;:PORT5:DATA ON", "110000 100010"},
    // Switching a port off that is off already does it too.
    {"PORT6 OFF", "110000 110000"},
    {"PORT1:DATA OFF", "110000 010000"},
    {"PORT3:TOGG", "111000 111000"},
    {"PORT1:DATA OFF;:PORT4:DATA ON", "111000 011100"},
    // Keep entries leave a port's data lines; plain and toggle entries set them.
    {"PPAT X,X,X,X,1,X", "111010 011110"},
    {"PPAT 1,X,T,X,X,X", "110010 110110"},
    {"PORT2:DATA OFF", "110010 100110"},
    // An external input that switches a port is a pattern of every port's power.
    {"input 6 low", "110011 110011"},
    {"PORT1:DATA OFF", "110011 010011"},
    // Its release switches nothing (toggle action), so nothing else changes.
    {"input 6 high", "110011 010011"},
    // Exclusive switching: every entry is plain, keep entries switch their port off.
    {"SWIT:BEH EXCL", "110011 010011"},
    {"PPAT X,1,X,X,X,X", "010000 010000"},
    {"PORT3:DATA ON", "010000 011000"},
    {"PORT5 ON", "000010 000010"},
    {"PORT5:DATA OFF;:PORT1:DATA ON", "000010 100000"},
    {"PORT5:TOGG", "000000 000000"},
    {"PORT2:DATA ON", "000000 010000"},
    {"*RST", "000000 000000"},
};

TEST_F(DataLines, SwitchingPathsSetDataLinesAsDocumented) {
    // The start's first input pass found no host plugged.
    board().plugHost(1, true);
    usbtmc().write("*CLS\n");
    for (Step const& step : kSwitchingSession) {
        SCOPED_TRACE(step.action);
        std::string_view const action = step.action;
        if (action.starts_with("input ")) {
            int const port = action[6] - '0';
            bool const high = action.ends_with("high");
            supervisor().clearUart();
            board().setExternalInput(port, high);
            ASSERT_TRUE(waitForTrace("ExtPin Port" + std::to_string(port) + " = " +
                                     (high ? "1" : "0")));
        } else {
            usbtmc().write(std::string(action) + "\n");
        }
        // Served after the step's loop pass.
        ASSERT_EQ(ask("SYST:ERR:COUN?\n"), "0\n");
        EXPECT_EQ(pins(board()), step.pins);
    }
}

}  // namespace
