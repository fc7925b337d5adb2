// The 64-bit timebase over TIM5 and its conversions.
#include <gtest/gtest.h>

#include <cmath>

#include "Clock.h"
#include "Hal/Hal.h"
#include "board/SimBoard.h"

namespace {

using sim::board;

// Checks the conversions on plain numbers first, then the running timebase on the simulated board,
// where advance() moves time on in milliseconds and clockGetCurrentTime() is read before and
// after. Counts run at 144 MHz, so one millisecond is 144,000 counts.
constexpr uint64_t kCountsPerSecond = 144'000'000;

TEST(ClockConversions, MillisecondsAndCounts) {
    EXPECT_EQ(clockGetDifftimeMs(144'000, 0), 1.0);
    EXPECT_EQ(clockGetDifftimeMs(1'144'000, 1'000'000), 1.0);
    EXPECT_EQ(clockGetDifftimeMs(5, 5), 0.0);
    EXPECT_DOUBLE_EQ(clockGetDifftimeMs(kCountsPerSecond * 3600, 0), 3'600'000.0);
    EXPECT_EQ(clockDeltaClock(10, 3), 7u);
    // Needs more than 32 bits, so a difference cut to the width of the counter would fail.
    EXPECT_EQ(clockDeltaClock(uint64_t{1} << 40, 1), (uint64_t{1} << 40) - 1);

    EXPECT_EQ(clockSecondsToTimerClocks(0.1), 14'400'000u);
    EXPECT_EQ(clockSecondsToTimerClocks(1.0), kCountsPerSecond);
    EXPECT_EQ(clockSecondsToTimerClocks(1e-9), 0u);  // truncated
    EXPECT_EQ(clockSecondsToTimerClocks(0.0), 0u);
    // Negative and NaN inputs give 0 and a huge one gives the largest value, since converting them
    // directly to an unsigned integer is undefined in C++.
    EXPECT_EQ(clockSecondsToTimerClocks(-1.0), 0u);
    EXPECT_EQ(clockSecondsToTimerClocks(std::nan("")), 0u);
    EXPECT_EQ(clockSecondsToTimerClocks(1e300), UINT64_MAX);
}

class Clock : public testing::Test {
protected:
    void SetUp() override {
        board().reset();
        clockInit();
    }
};

TEST_F(Clock, FollowsTheBoardClockAcrossCounterWraps) {
    // The 32-bit counter wraps about every 29.8 s; update well within each period.
    uint64_t start = clockGetCurrentTime();
    // Twelve steps of 10 s cover 120 s and so about four wraps.
    for (int step = 1; step <= 12; ++step) {
        board().advance(10'000);
        uint64_t now = clockGetCurrentTime();
        double elapsedMs = clockGetDifftimeMs(now, start);
        EXPECT_NEAR(elapsedMs, step * 10'000.0, 1.0) << "step " << step;
    }
}

TEST_F(Clock, NeverRunsBackwards) {
    uint64_t last = clockGetCurrentTime();
    for (int i = 0; i < 2000; ++i) {
        // 2000 steps of 31 ms make 62 s, enough for two wraps.
        board().advance(31);
        clockUpdate();
        uint64_t now = clockGetCurrentTime();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST_F(Clock, TimerSelfTestMeasuresTheDelay) {
    uint64_t expected = clockSecondsToTimerClocks(0.1);
    uint64_t before = clockGetCurrentTime();
    HAL_Delay(100);
    uint64_t measured = clockDeltaClock(clockGetCurrentTime(), before);
    // Both values become double before the subtraction, as an unsigned difference would wrap if
    // the measured time were short.
    double deviation = (static_cast<double>(measured) - static_cast<double>(expected)) /
                       static_cast<double>(expected);
    // One percent of 14,400,000 counts is 144,000, or one millisecond.
    EXPECT_LT(std::fabs(deviation), 0.01);
}

}  // namespace
