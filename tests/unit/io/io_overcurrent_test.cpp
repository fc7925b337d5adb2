// Overcurrent signals latch a per-port flag that PORT<n>:OCUR? reports and PORT<n>:OCUR:CLR
// clears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"
#include "ExternalInput.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Raises overcurrent signals on the board, lets the device sample them and reads the latched flags
// back by command. A low signal reported by its input sets the flag of its port, and the flag
// stays when the signal goes away. OCUR:CLR clears it and re-arms the input, while *RST clears it
// without re-arming, so the order of clearing, releasing and passing decides whether it latches
// again. The trace is emptied before a step whose messages are checked.
class Overcurrent : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        // The first report of the host input checks the selected host's presence.
        board().plugHost(1, true);
    }

    // Long enough for every input to report a level change once.
    void settle() { idleFor(100); }

    // Each answer is a single digit, so the joined string has port 1 first, and 010000 means port
    // 2.
    std::string flags() {
        std::string s;
        for (int port = 1; port <= 6; ++port)
            s += ask("PORT" + std::to_string(port) + ":OCUR?");
        return s;
    }
};

TEST_F(Overcurrent, EachSignalLatchesItsOwnPort) {
    const char* alone[6] = {"100000", "010000", "001000", "000100", "000010", "000001"};
    // Lets the first reports of the inactive levels pass, so that each signal below starts with a
    // falling edge.
    settle();
    for (int port = 1; port <= 6; ++port) {
        SCOPED_TRACE(port);
        board().setOvercurrent(port, true);
        settle();
        EXPECT_EQ(flags(), alone[port - 1]);
        EXPECT_THAT(trace(), HasSubstr("Over current on port " + std::to_string(port)));
        board().setOvercurrent(port, false);
        settle();
        // The signal is released before the clear. Clearing re-arms the input, and a signal still
        // low would latch once more and spoil the next round.
        ASSERT_EQ(send("PORT" + std::to_string(port) + ":OCUR:CLR"), "");
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(Overcurrent, Port3LatchesWithoutTouchingThePort) {
    ASSERT_EQ(send("PORT3 ON"), "");
    settle();
    trace();
    board().setOvercurrent(3, true);  // PA4 low
    // The signals are active low: an overcurrent shows as a low pin.
    ASSERT_FALSE(board().level(BoardPins::Overcurrent[2]));
    settle();
    EXPECT_EQ(ask("PORT3:OCUR?"), "1");
    std::string lines = trace();
    EXPECT_THAT(lines, HasSubstr("ExtPin NOCS2 = 0"));
    EXPECT_THAT(lines, HasSubstr("Over current on port 3"));
    // The report sets a flag only. Switching the port off is left to a command.
    EXPECT_TRUE(board().portPower(3));
    EXPECT_TRUE(board().portData(3));
    // The signal going away does not clear the flag.
    board().setOvercurrent(3, false);
    settle();
    EXPECT_EQ(ask("PORT3:OCUR?"), "1");
    EXPECT_THAT(trace(), Not(HasSubstr("Over current")));
}

TEST_F(Overcurrent, ClearWhileStillLowLatchesAgainAtTheNextPass) {
    board().setOvercurrent(3, true);
    settle();
    ASSERT_EQ(ask("PORT3:OCUR?"), "1");
    trace();
    EXPECT_EQ(send("PORT3:OCUR:CLR"), "");
    // Nothing has sampled the input since the clear, so the flag reads 0 until the next pass, even
    // with the signal still low.
    EXPECT_EQ(ask("PORT3:OCUR?"), "0");
    EXPECT_THAT(trace(), HasSubstr("Over current clear on port 3"));
    pass();
    EXPECT_EQ(ask("PORT3:OCUR?"), "1");
    EXPECT_THAT(trace(), HasSubstr("Over current on port 3"));
}

TEST_F(Overcurrent, ClearAfterTheSignalWentAwayStaysClear) {
    board().setOvercurrent(3, true);
    settle();
    board().setOvercurrent(3, false);
    settle();
    trace();
    EXPECT_EQ(send("PORT3:OCUR:CLR"), "");
    // The re-armed input may report its high level in this time, but only a low level latches a
    // flag.
    idleFor(500);
    EXPECT_EQ(ask("PORT3:OCUR?"), "0");
    EXPECT_THAT(trace(), Not(HasSubstr("Over current on port")));
}

TEST_F(Overcurrent, ResetClearsFlagsWithoutReArming) {
    board().setOvercurrent(2, true);
    settle();
    ASSERT_EQ(flags(), "010000");
    EXPECT_EQ(send("*RST"), "");
    EXPECT_EQ(flags(), "000000");
    // Far longer than the 100 ms block, so the silence is due to the unchanged level and not to
    // the block.
    idleFor(500);
    EXPECT_EQ(flags(), "000000") << "a still active signal is not reported again";
    // Only a new falling edge latches it again.
    board().setOvercurrent(2, false);
    settle();
    board().setOvercurrent(2, true);
    settle();
    EXPECT_EQ(flags(), "010000");
}

TEST_F(Overcurrent, SignalLowAtBootLatchesAtTheFirstCheck) {
    board().setOvercurrent(1, true);
    board().setOvercurrent(6, true);
    // Before the first 100 ms are over the inputs report nothing, so a signal low from the start
    // is not latched yet.
    EXPECT_EQ(flags(), "000000");
    settle();
    EXPECT_EQ(flags(), "100001");
}

TEST_F(Overcurrent, ClearOfAPortOutsideTheTableIsIgnored) {
    board().setOvercurrent(1, true);
    settle();
    trace();
    // The index counts from 0, so 6 is the first one past port 6. The call must leave the set flag
    // alone and write no trace line.
    resetOvercurrentInput(&database(), 6);
    EXPECT_EQ(flags(), "100000");
    EXPECT_THAT(trace(), Not(HasSubstr("Over current clear")));
    run("PORT7:OCUR:CLR");
    EXPECT_EQ(errorCodes(), std::vector<int>{-114});
}

}  // namespace
