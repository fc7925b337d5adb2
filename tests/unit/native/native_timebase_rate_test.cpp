// The board's timebase fault in this process: TIM5 running fast or slow against board time, and
// the firmware's start-up timer self-test that it makes fail.
#include <gtest/gtest.h>

#include <cstdint>

#include "Clock.h"
#include "Hal/Hal.h"
#include "board/SimBoard.h"
#include "Start.h"

namespace {

using sim::board;
using testing::ExitedWithCode;

class TimebaseRate : public testing::Test {
protected:
    void SetUp() override { board().reset(); }

    // TIM5 counts over a delay of `ms` on the tick.
    static uint32_t countsOver(uint32_t ms) {
        uint32_t const first = HAL_TIM5_GetCounter();
        HAL_Delay(ms);
        return HAL_TIM5_GetCounter() - first;
    }
};

// One look at the counter costs 1 us of board time, 144 counts at the nominal rate.
constexpr double kLookSlack = 300;

TEST_F(TimebaseRate, ExactByDefaultAndAgainAfterABoardReset) {
    EXPECT_EQ(board().timebaseRate(), 1.0);
    HAL_TIM5_StartFreeRunning(0);
    EXPECT_NEAR(countsOver(100), 14'400'000, kLookSlack);
    board().setTimebaseRate(1.5);
    board().reset();
    EXPECT_EQ(board().timebaseRate(), 1.0);
}

TEST_F(TimebaseRate, CounterRunsAtTheRateWhileTickAndDelayKeepBoardTime) {
    for (double const rate : {1.02, 0.98, 0.5, 2.0}) {
        board().setTimebaseRate(rate);
        HAL_TIM5_StartFreeRunning(0);
        uint32_t const tick = HAL_GetTick();
        EXPECT_NEAR(countsOver(100), 14'400'000 * rate, kLookSlack * rate) << rate;
        EXPECT_EQ(HAL_GetTick() - tick, 100u) << rate;
    }
}

TEST_F(TimebaseRate, ChangeWhileCountingGoesOnFromTheCurrentCount) {
    HAL_TIM5_StartFreeRunning(0);
    uint32_t const start = HAL_TIM5_GetCounter();
    HAL_Delay(100);
    board().setTimebaseRate(2.0);
    HAL_Delay(100);
    // 100 ms at 144 MHz, then 100 ms at 288 MHz: no jump at the change.
    EXPECT_NEAR(HAL_TIM5_GetCounter() - start, 14'400'000 + 28'800'000, 2 * kLookSlack);
}

// The start-up's self-test fails on a timebase 2 % fast: assertion line, then the stop that only
// the watchdog ends.
TEST_F(TimebaseRate, FastTimebaseFailsTheStartUpTimerTest) {
    board().setTimebaseRate(1.02);
    EXPECT_EXIT(
        {
            clockInit();
            Start();
        },
        ExitedWithCode(sim::kExitWatchdogReset),
        "Assert: testTimer \\(112\\): Timer test FAILED[^\n]*\r\n[^\n]*Error_Handler \\(0x000b\\)");
}

}  // namespace
