// The status LED: brightness table, PWM channels of TIM3, and blinking timed by TIM4.
#include <gtest/gtest.h>

#include <cmath>

#include "Hal/Hal.h"
#include "Led.h"
#include "PeripheralHandles.h"
#include "board/SimBoard.h"

namespace {

using sim::board;
using sim::Timer;

// The same index picks the red, green or blue part of a colour, so compare(0) reads what
// SetColor() made of its first argument.
constexpr uint32_t kChannels[3] = {TIM_CHANNEL_1, TIM_CHANNEL_2, TIM_CHANNEL_3};

TEST(LedTable, FixedEntriesDarkBottomAndMonotonic) {
    struct Entry {
        int index;
        uint16_t value;
    } fixed[] = {{0, 0}, {8, 0}, {9, 1}, {50, 235}, {128, 4058}, {200, 15693}, {255, 32767}};
    for (const Entry& e : fixed) EXPECT_EQ(LED::pwmTable[e.index], e.value) << e.index;
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(LED::pwmTable[i], 0) << i;
    for (int i = 1; i < 256; ++i) EXPECT_LE(LED::pwmTable[i - 1], LED::pwmTable[i]) << i;
    for (int i = 0; i < 256; ++i) {
        // Entries outside this set follow a cube law within 2 counts. The ones left out are pinned
        // exactly above because some depart from it: at 50 the cube gives about 247 while the
        // table holds 235.
        bool const calibrated = i <= 9 || i == 50 || i == 128 || i == 200 || i == 255;
        if (!calibrated)
            EXPECT_NEAR(LED::pwmTable[i], 32767.0 * std::pow(i / 255.0, 3), 2.0) << i;
    }
    // Full intensity is a duty of one half of the 65536-count period.
    EXPECT_EQ(LED::pwmTable[255], 0xFFFF / 2);
}

class Led : public testing::Test {
protected:
    // The LED members are static and outlive a test, while board().reset() puts the simulated
    // hardware back to its start. They are therefore put back as well, before LedInit() runs; a
    // pulse count left over from another test would keep SetColor() from reaching the channels.
    void SetUp() override {
        board().reset();
        LED::m_nPulseCycles = 0;
        LED::m_bOnState = true;
        LED::m_bBlinkTimerSetUp = false;
        LedInit();
    }

    static uint32_t compare(int i) { return board().pwmCompare(Timer::Tim3, kChannels[i]); }
    static bool running(int i) { return board().pwmRunning(Timer::Tim3, kChannels[i]); }
    static bool allRunning() { return running(0) && running(1) && running(2); }
    // Not the negation of allRunning(): with only one or two channels running both are false, so a
    // half-switched LED fails either check.
    static bool noneRunning() { return !running(0) && !running(1) && !running(2); }
};

TEST_F(Led, InitSetsUpThePwmTimerAndADimSteadyLight) {
    EXPECT_EQ(htim3.Instance, TIM3);
    // In whole numbers 144 / 30 is 4, and the timer divides by the prescaler plus one, hence 3.
    EXPECT_EQ(htim3.Init.Prescaler, 3u);  // 144 MHz / 30 MHz - 1
    EXPECT_EQ(htim3.Init.Period, 0xFFFFu);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(compare(i), LED::pwmTable[10]) << i;
        EXPECT_TRUE(running(i)) << i;
    }
    EXPECT_TRUE(board().irqEnabled(TIM4_IRQn));
    EXPECT_FALSE(board().timerInterruptRunning(Timer::Tim4));
    EXPECT_EQ(LED::m_State.frequency, 0.0f);
    EXPECT_EQ(LED::m_State.duty, 50);
}

TEST_F(Led, ColoursMapThroughTheTableOntoChannelsOneToThree) {
    struct Case {
        uint8_t r, g, b;
    } cases[] = {{0, 0, 0}, {255, 255, 255}, {1, 8, 9}, {50, 128, 200}, {200, 0, 255}};
    for (const Case& c : cases) {
        LED::SetColor(c.r, c.g, c.b);
        EXPECT_EQ(compare(0), LED::pwmTable[c.r]);
        EXPECT_EQ(compare(1), LED::pwmTable[c.g]);
        EXPECT_EQ(compare(2), LED::pwmTable[c.b]);
        EXPECT_TRUE(allRunning());
    }
    LED::SetColor(255, 255, 255);
    EXPECT_EQ(compare(1), 32767u);
    LED::SetColor(0, 0, 0);
    EXPECT_EQ(compare(1), 0u);
}

TEST_F(Led, BreathingPassesDarkAtTheBottom) {
    for (uint8_t v = 1; v <= 8; ++v) {
        LED::SetColor(v, v, v);
        EXPECT_EQ(board().pwmCompare(Timer::Tim3, TIM_CHANNEL_2), 0u) << int{v};
    }
    LED::SetColor(9, 9, 9);
    EXPECT_EQ(board().pwmCompare(Timer::Tim3, TIM_CHANNEL_2), 1u);
}

TEST_F(Led, ColourDuringAPulseSequenceWaitsInTheCache) {
    LED::SetColor(100, 100, 100);
    // A count above zero marks a running sequence: SetColor() then leaves the compare values
    // alone, so channel 0 still shows the 100 set before.
    LED::m_nPulseCycles = 3;
    LED::SetColor(7, 8, 9);
    EXPECT_EQ(compare(0), LED::pwmTable[100]);
    EXPECT_EQ(LED::m_CachedState.red, 7);
    EXPECT_EQ(LED::m_CachedState.blue, 9);
    LED::m_nPulseCycles = 0;
}

TEST_F(Led, BlinkAlternatesOnAndOffPhasesByTheDuty) {
    LED::SetColor(255, 255, 255);
    LED::SetFrequency(1.0f, 50);  // 1 Hz: 500 ms on, 500 ms off
    EXPECT_TRUE(board().timerInterruptRunning(Timer::Tim4));
    struct Sample {
        uint32_t atMs;
        bool lit;
    } samples[] = {{250, true}, {750, false}, {1250, true}, {1750, false}, {2250, true}};
    uint32_t now = 0;
    for (const Sample& s : samples) {
        // advance() takes a span, not a point in time. The samples sit in the middle of the 500 ms
        // phases, 250 ms from the nearest switch.
        board().advance(s.atMs - now);
        now = s.atMs;
        EXPECT_EQ(allRunning(), s.lit) << s.atMs;
        if (!s.lit) EXPECT_TRUE(noneRunning()) << s.atMs;
    }
    // A colour change in the off phase does not light the LED.
    board().advance(500);  // 2750: off
    LED::SetColor(10, 20, 30);
    EXPECT_TRUE(noneRunning());
    EXPECT_EQ(compare(2), LED::pwmTable[30]);
    // Steady again: lit at once, timer stopped.
    LED::SetFrequency(0.0f, 50);
    EXPECT_TRUE(allRunning());
    EXPECT_FALSE(board().timerInterruptRunning(Timer::Tim4));
    board().advance(2000);
    EXPECT_TRUE(allRunning());
}

TEST_F(Led, ShortDutyAndFastRequestsAreBounded) {
    LED::SetFrequency(50.0f, 5);  // limited to 1 Hz; on phase at least one tenth
    // A cycle is ten timer interrupts, 100 ms each at 1 Hz. A duty of 5 percent would be half an
    // interrupt and is raised to one, so the LED is lit at 50 ms and dark at 550 ms.
    EXPECT_EQ(LED::m_nOnIRQs, 1);
    EXPECT_EQ(LED::m_nOffIRQs, 9);
    board().advance(50);
    EXPECT_TRUE(allRunning());
    board().advance(500);
    EXPECT_TRUE(noneRunning());
    LED::SetFrequency(0.5f, 255);
    // A duty beyond 100 is held so that one interrupt of the ten stays dark.
    EXPECT_EQ(LED::m_nOnIRQs, 9);
    EXPECT_EQ(LED::m_nOffIRQs, 1);
    LED::SetFrequency(0.0f, 0);
}

TEST_F(Led, PwmFailureIsFatalWithItsChannelCode) {
    TIM_HandleTypeDef broken{};
    // EXPECT_EXIT runs its statement in a child process, so the swapped handle does not reach
    // later tests.
    EXPECT_EXIT(
        {
            LED::m_TimPwmHandle = &broken;  // no timer behind it: every operation fails
            LED::SetColor(1, 2, 3);
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "Error_Handler \\(0x0010\\)");
}

}  // namespace
