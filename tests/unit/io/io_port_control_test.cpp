// Port power, data lines and host multiplexer on the board, driven by commands through the
// observers and update functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "DeviceFixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Power and data line levels of ports 1-6, as the board shows them.
struct PortPins {
    // Index 0 is port 1. The braces start every line off, so a default PortPins describes a board
    // with nothing on.
    std::array<bool, 6> power{};
    std::array<bool, 6> data{};
    friend bool operator==(const PortPins&, const PortPins&) = default;
};

// Comparing text makes a failure show both sets of levels, such as "power 101000 data 100000",
// where the ports that differ stand out.
std::string describe(const PortPins& p) {
    std::string s = "power ";
    for (bool b : p.power) s += b ? '1' : '0';
    s += " data ";
    for (bool b : p.data) s += b ? '1' : '0';
    return s;
}

// "101000" gives ports 1 and 3 on, power and data alike.
PortPins ports(const char* on) {
    PortPins p;
    // Reads six characters, so the string must have at least that many.
    for (int i = 0; i < 6; ++i) p.power[i] = p.data[i] = on[i] == '1';
    return p;
}

// Sends commands to the device and compares the levels on the board's pins with an expected
// PortPins, so the path from command to pin is checked and not just the stored value. The port and
// host answers are asked for separately where both must agree. No host is plugged in here, so a
// test that selects one must plug it first.
class PortControl : public DeviceFixture {
protected:
    PortPins pins() {
        PortPins p;
        for (int i = 0; i < 6; ++i) {
            p.power[i] = board().portPower(i + 1);
            p.data[i] = board().portData(i + 1);
        }
        return p;
    }
    void expectPins(const PortPins& expected) {
        EXPECT_EQ(describe(pins()), describe(expected));
    }
    // High connects host 2, low connects host 1.
    bool hostMux() { return board().level(BoardPins::HostMux); }
};

TEST_F(PortControl, EveryPortSwitchesItsOwnPowerAndDataPinsOnly) {
    const char* alone[6] = {"100000", "010000", "001000", "000100", "000010", "000001"};
    for (int port = 1; port <= 6; ++port) {
        SCOPED_TRACE(port);
        std::string n = std::to_string(port);
        EXPECT_EQ(send("PORT" + n + " ON"), "");
        expectPins(ports(alone[port - 1]));
        // Off again before the next port, so each round starts from an empty board and a wrong pin
        // cannot hide behind an earlier port.
        EXPECT_EQ(send("PORT" + n + " OFF"), "");
        expectPins(ports("000000"));
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PortControl, Port3OnInArbitraryModeKeepsTheOtherPorts) {
    ASSERT_EQ(send("PORT1 ON;PORT6 ON"), "");
    trace();
    EXPECT_EQ(send("PORT3 ON"), "");
    // Ports 1 and 6 were on before, and the new pattern carries them along with port 3. The trace
    // below lists the data lines in the same port order.
    expectPins(ports("101001"));
    EXPECT_TRUE(board().level(BoardPins::PortPower[2]));  // PC10
    EXPECT_TRUE(board().level(BoardPins::PortData[2]));   // PB5
    std::string lines = trace();
    EXPECT_THAT(lines, HasSubstr("setPortPattern"));
    EXPECT_THAT(lines, HasSubstr("PortDataState: ON OFF ON OFF OFF ON "));
}

TEST_F(PortControl, ExclusiveModeLeavesOnlyTheSwitchedPortOn) {
    ASSERT_EQ(send("PORT1 ON"), "");
    ASSERT_EQ(send("SWIT:BEH EXCL"), "");
    expectPins(ports("100000"));  // the behaviour alone changes no port
    EXPECT_EQ(send("PORT3 ON"), "");
    expectPins(ports("001000"));
    EXPECT_EQ(send("PORT5 ON"), "");
    expectPins(ports("000010"));
    // Switching any port off switches every port off.
    EXPECT_EQ(send("PORT2 OFF"), "");
    expectPins(ports("000000"));
    EXPECT_EQ(ask("PPAT?"), "0,0,0,0,0,0");
}

TEST_F(PortControl, DataLinesOffKeepPowerUntilTheNextPattern) {
    ASSERT_EQ(send("PORT3 ON"), "");
    EXPECT_EQ(send("PORT3:DATA OFF"), "");
    // Power and data differ for one port here, so the expected state starts from port 3 on and
    // then loses its data bit.
    PortPins expected = ports("001000");
    expected.data[2] = false;
    expectPins(expected);
    EXPECT_EQ(ask("PORT3?"), "1");
    EXPECT_EQ(ask("PORT3:DATA?"), "0");
    EXPECT_THAT(trace(), HasSubstr("PortDataState: OFF OFF OFF OFF OFF OFF "));
    // Any pattern brings the data lines back to the power state, also one for another port.
    EXPECT_EQ(send("PORT1 ON"), "");
    // Port 3 was not named in the command, but its data line is on again because the pattern sets
    // data equal to power.
    expectPins(ports("101000"));
}

TEST_F(PortControl, DataLinesOnWithoutPower) {
    EXPECT_EQ(send("PORT4:DATA ON"), "");
    // Starts with everything off. The data line can be on alone, and the power query still answers
    // 0.
    PortPins expected;
    expected.data[3] = true;
    expectPins(expected);
    EXPECT_EQ(ask("PORT4?"), "0");
}

TEST_F(PortControl, PatternsAndTogglesDriveThePins) {
    EXPECT_EQ(send("PPAT 1,1,0,0,1,0"), "");
    expectPins(ports("110010"));
    EXPECT_EQ(send("PORT2:TOGG"), "");
    expectPins(ports("100010"));
    // T flips a port, X keeps it, and 0 or 1 sets it. From 100010, port 1 flips off, port 2 stays
    // off, port 3 flips on, port 4 stays off, port 5 goes off and port 6 on, which gives 001001.
    EXPECT_EQ(send("PPAT T,X,T,X,0,1"), "");
    expectPins(ports("001001"));
}

// One row gives the hosts present, the host asked for, and the selection and error that must
// follow. The error text may be just a part of the full message.
struct HostCase {
    const char* name;
    bool host1;
    bool host2;
    const char* request;
    const char* expectedSelection;
    const char* expectedError;  // nullptr: none
};

class HostSelection : public PortControl, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostSelection, AcceptsOnlyAPresentHost) {
    const HostCase& c = GetParam();
    board().plugHost(1, c.host1);
    board().plugHost(2, c.host2);
    // A refused request still gives an empty reply. The refusal shows only in the error queue and
    // in the unchanged selection.
    EXPECT_EQ(send(std::string("USB:HOST:CONN ") + c.request), "");
    EXPECT_EQ(ask("USB:HOST:CONN?"), c.expectedSelection);
    EXPECT_EQ(board().selectedHost(), std::string(c.expectedSelection) == "HST2" ? 2 : 1);
    if (c.expectedError == nullptr) {
        EXPECT_THAT(errors(), IsEmpty());
    } else {
        EXPECT_THAT(errors(), ElementsAre(HasSubstr(c.expectedError)));
    }
}

// The device starts on host 1, so in the Host1Absent row the selection is the same either way and
// the error alone tells the refusal. The name of a row becomes part of the test name, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Presence, HostSelection,
    ::testing::Values(
        HostCase{"Host2Absent", true, false, "HST2", "HST1",
                 "-200,\"Execution error;Host2 not connected\""},
        HostCase{"Host2Present", false, true, "HST2", "HST2", nullptr},
        HostCase{"Host1Absent", false, true, "HST1", "HST1",
                 "-200,\"Execution error;Host1 not connected\""},
        HostCase{"Host1Present", true, false, "HST1", "HST1", nullptr},
        HostCase{"NoHost", false, false, "HST2", "HST1", "Host2 not connected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortControl, MissingHostKeepsThePreviousSelectionAndMux) {
    board().plugHost(2, true);
    ASSERT_EQ(send("USB:HOST:CONN HST2"), "");
    ASSERT_TRUE(hostMux());
    // Host 1 is not plugged: the switch back is refused, host 2 stays connected.
    EXPECT_EQ(send("USB:HOST:CONN HST1"), "");
    // Reading the codes also empties the queue, which the check for no errors at the end depends
    // on.
    EXPECT_THAT(errorCodes(), ElementsAre(-200));
    EXPECT_TRUE(hostMux());
    EXPECT_EQ(ask("USB:HOST:CONN?"), "HST2");
    board().plugHost(1, true);
    EXPECT_EQ(send("USB:HOST:CONN HST1"), "");
    EXPECT_FALSE(hostMux());
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PortControl, ResetSwitchesEveryPortOffAndConnectsHost1) {
    // Host 1 stays unplugged on purpose: the reset connects it without checking that it is present
    // and queues no error.
    board().plugHost(2, true);
    ASSERT_EQ(send("PPAT 1,1,1,1,1,1;:USB:HOST:CONN HST2;:PORT2:DATA OFF"), "");
    ASSERT_TRUE(hostMux());
    EXPECT_EQ(send("*RST"), "");
    expectPins(ports("000000"));
    EXPECT_FALSE(hostMux());
    EXPECT_EQ(ask("PPAT?"), "0,0,0,0,0,0");
    EXPECT_EQ(ask("USB:HOST:CONN?"), "HST1");
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PortControl, RecallDrivesThePinsToTheStoredStates) {
    board().plugHost(1, true);
    board().plugHost(2, true);
    ASSERT_EQ(send("PPAT 0,1,0,0,1,0;:PORT5:DATA OFF;:USB:HOST:CONN HST2;*SAV"), "");
    // Moves ports and host away from the saved state, so that the recall has something to change
    // back.
    ASSERT_EQ(send("PPAT 1,0,0,0,0,0;:USB:HOST:CONN HST1"), "");
    expectPins(ports("100000"));
    EXPECT_EQ(send("*RCL"), "");
    PortPins expected = ports("010010");
    // Port 5 returns with power but no data. A pattern alone would switch its data line on, so the
    // stored data state has to win over it.
    expected.data[4] = false;
    expectPins(expected);
    EXPECT_TRUE(hostMux());
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PortControl, RestartComesUpWithTheStoredStates) {
    ASSERT_EQ(send("PPAT 0,0,1,0,0,1;*SAV"), "");
    // The ports come back without a recall command, and the mux rests on host 1, the selection
    // that was saved.
    restart();
    expectPins(ports("001001"));
    EXPECT_FALSE(hostMux());
}

}  // namespace
