// Board time, the watchdog, resets and the chip's persistent registers.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "Hal/Hal.h"
#include "board/SimBoard.h"

namespace {

using sim::board;
using testing::ExitedWithCode;

// The board is one object shared by the whole process, so each test starts by resetting it. The
// helpers build a new HAL handle per call and keep nothing in the fixture.
class NativeTime : public testing::Test {
protected:
    void SetUp() override { board().reset(); }

    static void startWatchdog() {
        IWDG_HandleTypeDef h;
        h.Instance = IWDG;
        h.Init.Prescaler = IWDG_PRESCALER_128;
        // The counter takes 4095 + 1 = 4096 steps of 128 LSI periods each, 524,288 periods in all:
        // 16.384 s at 32 kHz.
        h.Init.Reload = 4095;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(HAL_IWDG_Init(&h), HAL_OK);
    }

    static void refreshWatchdog() {
        // Only the instance is filled in. A refresh needs none of the Init values, as the running
        // watchdog belongs to the board and not to a handle.
        IWDG_HandleTypeDef h;
        h.Instance = IWDG;
        HAL_IWDG_Refresh(&h);
    }

    static void trace(const char* text) {
        UART_HandleTypeDef h;
        h.Instance = USART3;
        HAL_UART_Transmit(&h, reinterpret_cast<const uint8_t*>(text), strlen(text), 100);
    }
};

TEST_F(NativeTime, DelayAdvancesTheTickByExactlyItsLength) {
    uint32_t before = HAL_GetTick();
    HAL_Delay(250);
    // The unsigned difference stays right even if the tick wraps between the two reads.
    EXPECT_EQ(HAL_GetTick() - before, 250u);
    board().advance(1000);
    EXPECT_EQ(HAL_GetTick() - before, 1250u);
}

TEST_F(NativeTime, SpinningOnTheTickStillSeesItMove) {
    uint32_t start = HAL_GetTick();
    // The loop body is empty, so it ends only because reading the tick itself lets board time go
    // on.
    while (HAL_GetTick() - start < 8) {
    }
    EXPECT_EQ(HAL_GetTick() - start, 8u);
}

TEST_F(NativeTime, Tim5CountsAt144MHzAndWrapsAt32Bits) {
    HAL_TIM5_StartFreeRunning(0);
    uint32_t first = HAL_TIM5_GetCounter();
    HAL_Delay(100);
    uint32_t second = HAL_TIM5_GetCounter();
    double expected = 0.1 * 144e6;
    // The tolerance of 1e-4 is 1440 of the 14,400,000 expected counts, or 10 us.
    EXPECT_LT(std::abs((second - first) - expected) / expected, 1e-4);

    // 2^32 counts are 29.826 s: 30 s later the counter has wrapped once.
    uint64_t secondUs = board().nowUs();
    board().advance(30'000);
    uint32_t third = HAL_TIM5_GetCounter();
    uint64_t counts = (board().nowUs() - secondUs) * 144;
    ASSERT_GT(counts, uint64_t{1} << 32);
    // The cast keeps the sum modulo 2^32. 30 s are 4,320,000,000 counts, 25,032,704 more than
    // 2^32, so the third reading lies about that far above the second.
    EXPECT_EQ(third, static_cast<uint32_t>(second + counts));
}

TEST_F(NativeTime, RealTimeDelayMeasuresItsOwnLengthOnTheCounter) {
    board().setRealTime(true);
    HAL_TIM5_StartFreeRunning(0);
    uint32_t tick = HAL_GetTick();
    uint32_t first = HAL_TIM5_GetCounter();
    HAL_Delay(20);
    uint32_t second = HAL_TIM5_GetCounter();
    // The overshoot of the sleep is given back, as the start-up timer test needs.
    EXPECT_EQ(HAL_GetTick() - tick, 20u);
    double expected = 0.02 * 144e6;
    // Only the upper side is bounded: at most 1 % of 2,880,000 counts, 28,800 counts or 0.2 ms,
    // may come on top.
    EXPECT_LT(((second - first) - expected) / expected, 0.01);
    // Real time is a setting of the shared board, so it is switched off again for the tests that
    // follow.
    board().setRealTime(false);
}

TEST_F(NativeTime, RefreshedWatchdogKeepsTheChipRunning) {
    startWatchdog();
    EXPECT_TRUE(board().watchdogRunning());
    // 40 s in steps of 1 s is more than twice the 16.384 s period, so the run survives only if the
    // refreshes restart the count.
    for (int i = 0; i < 40; ++i) {
        board().advance(1000);
        refreshWatchdog();
    }
    EXPECT_GT(board().watchdogRemainingUs(), 16'000'000u);
}

TEST_F(NativeTime, WatchdogRunsOutAfter4096Times128LsiPeriods) {
    startWatchdog();
    // 16,383 of 16,384 ms have passed, which leaves at most 1 ms. The 2 ms step below then crosses
    // the end.
    board().advance(16'383);
    EXPECT_LE(board().watchdogRemainingUs(), 1'000u);
    // EXPECT_EXIT runs its statement in a child process, so the test process itself outlives the
    // reset.
    EXPECT_EXIT(board().advance(2), ExitedWithCode(sim::kExitWatchdogReset), "watchdog reset");
}

// The datasheet's LSI range, 17 to 47 kHz: the same reload runs out between 30.8 and 11.2 s.
TEST_F(NativeTime, WatchdogPeriodFollowsTheLsiRate) {
    // Each period is 524,288 divided by the rate: 524,288 / 17,000 gives 30.840470 s, 524,288 /
    // 47,000 gives 11.155063 s.
    for (auto [hz, periodUs] : {std::pair{17'000u, 30'840'470ull}, std::pair{32'000u, 16'384'000ull},
                                std::pair{47'000u, 11'155'063ull}}) {
        // The rate is set before the watchdog is started, so that each start counts a full period
        // at the new rate.
        board().setLsiHz(hz);
        startWatchdog();
        EXPECT_NEAR(static_cast<double>(board().watchdogRemainingUs()), static_cast<double>(periodUs), 1.0) << hz;
    }
    board().setLsiHz(47'000);
    startWatchdog();
    // About 1.06 ms of the 11,155.063 ms remain after this step.
    board().advance(11'154);
    EXPECT_EXIT(board().advance(2), ExitedWithCode(sim::kExitWatchdogReset), "watchdog reset");
}

TEST_F(NativeTime, FirmwareWaitingForeverIsEndedByTheWatchdogWithItsLastTraceOnStderr) {
    startWatchdog();
    // Nothing in the loop refreshes the watchdog, so the waiting itself must bring board time to
    // its end. The pattern wants the trace line on stderr ahead of the reset message.
    EXPECT_EXIT(
        {
            trace("Assert: testTimer (112): Timer test FAILED\r\n");
            for (;;) HAL_WaitForInterrupt();
        },
        ExitedWithCode(sim::kExitWatchdogReset), "Assert: testTimer.*\n(.|\n)*watchdog reset");
}

TEST_F(NativeTime, StallWithTheWatchdogOffStillEndsATestProcess) {
    // The watchdog was not started here and interrupts are off, so nothing could end the wait. The
    // process still has to exit, and with the same code as for a watchdog reset.
    EXPECT_EXIT(
        {
            HAL_DisableInterrupts();
            for (;;) HAL_WaitForInterrupt();
        },
        ExitedWithCode(sim::kExitWatchdogReset), "watchdog reset");
}

TEST_F(NativeTime, SystemResetEndsTheProcess) {
    EXPECT_EXIT(HAL_NVIC_SystemReset(), ExitedWithCode(sim::kExitSystemReset), "system reset");
}

TEST_F(NativeTime, SystemResetWithPb9DrivenHighEntersTheBootloader) {
    GPIO_InitTypeDef init;
    init.Pin = GPIO_PIN_9;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_PULLUP;
    HAL_GPIO_Init(GPIOB, &init);
    // The pin must be an output and high at the moment of the reset. The same reset call without
    // this pin set-up gives kExitSystemReset in the test above.
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, GPIO_PIN_SET);
    EXPECT_EXIT(HAL_NVIC_SystemReset(), ExitedWithCode(sim::kExitBootloader), "bootloader");
}

TEST_F(NativeTime, ResetFlagsShowAPowerOnUntilCleared) {
    EXPECT_EQ(HAL_RCC_GetResetFlags(), sim::kPowerOnResetFlags);
    EXPECT_TRUE(HAL_RCC_GetResetFlags() & RCC_FLAG_PORRST);
    HAL_RCC_ClearResetFlags();
    EXPECT_EQ(HAL_RCC_GetResetFlags(), 0u);
    // This sets the flags directly, without a reset taking place.
    board().setResetFlags(sim::kWatchdogResetFlags);
    EXPECT_TRUE(HAL_RCC_GetResetFlags() & RCC_FLAG_IWDGRST);
}

TEST_F(NativeTime, BackupRegistersNeedWriteAccessAndDieWithThePower) {
    RTC_HandleTypeDef rtc;
    rtc.Instance = RTC;
    ASSERT_EQ(HAL_RTC_Init(&rtc), HAL_OK);
    // Write access is still off, so the write is dropped without an error and the register keeps
    // its 0.
    HAL_RTCEx_BKUPWrite(&rtc, 3, 0x1234);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rtc, 3), 0u);
    HAL_PWR_EnableBkUpAccess();
    HAL_RTCEx_BKUPWrite(&rtc, 3, 0x1234);
    HAL_RTCEx_BKUPWrite(&rtc, 19, 0xCAFE);
    HAL_RTCEx_BKUPWrite(&rtc, 20, 0xBAD);  // there is no register 20
    HAL_PWR_DisableBkUpAccess();
    // Access is off again, so register 3 must keep 0x1234.
    HAL_RTCEx_BKUPWrite(&rtc, 3, 0x9999);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rtc, 3), 0x1234u);
    EXPECT_EQ(board().backupRegister(19), 0xCAFEu);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rtc, 20), 0u);
    board().powerCycle();
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rtc, 3), 0u);
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&rtc, 19), 0u);
}

TEST_F(NativeTime, UniqueIdComesFromTheBoard) {
    board().setUniqueId(1, 2, 0x40);
    // 1, 2 and 0x40 share no bits, so their XOR is 0x43 only if all three words arrive, in
    // whatever order.
    EXPECT_EQ(HAL_GetUIDw0() ^ HAL_GetUIDw1() ^ HAL_GetUIDw2(), 0x43u);
}

TEST_F(NativeTime, PwmChannelsAreObservable) {
    TIM_HandleTypeDef tim;
    tim.Instance = TIM3;
    // The timer divides its clock by the prescaler value plus one, hence the minus 1.
    tim.Init.Prescaler = SystemCoreClock / 30'000'000 - 1;
    ASSERT_EQ(HAL_TIM_PWM_Init(&tim), HAL_OK);
    TIM_OC_InitTypeDef oc;
    oc.Pulse = 4058;
    ASSERT_EQ(HAL_TIM_PWM_ConfigChannel(&tim, &oc, TIM_CHANNEL_2), HAL_OK);
    ASSERT_EQ(HAL_TIM_PWM_Start(&tim, TIM_CHANNEL_2), HAL_OK);
    EXPECT_EQ(board().pwmCompare(sim::Timer::Tim3, TIM_CHANNEL_2), 4058u);
    EXPECT_TRUE(board().pwmRunning(sim::Timer::Tim3, TIM_CHANNEL_2));
    EXPECT_FALSE(board().pwmRunning(sim::Timer::Tim3, TIM_CHANNEL_1));
    ASSERT_EQ(HAL_TIM_PWM_Stop(&tim, TIM_CHANNEL_2), HAL_OK);
    EXPECT_FALSE(board().pwmRunning(sim::Timer::Tim3, TIM_CHANNEL_2));
    EXPECT_EQ(HAL_TIM_PWM_ConfigChannel(&tim, &oc, 4), HAL_ERROR);
}

TEST_F(NativeTime, UartBytesAreCapturedUntilTaken) {
    trace("hello ");
    trace("board");
    EXPECT_EQ(board().uart(), "hello board");
    // uart() only looks at the captured bytes, while takeUart() also empties the capture; the
    // order of these three checks matters.
    EXPECT_EQ(board().takeUart(), "hello board");
    EXPECT_EQ(board().uart(), "");
    UART_HandleTypeDef wrong;
    EXPECT_EQ(HAL_UART_Transmit(&wrong, reinterpret_cast<const uint8_t*>("x"), 1, 100), HAL_ERROR);
}

}  // namespace
