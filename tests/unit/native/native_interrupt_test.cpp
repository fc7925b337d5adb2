// Interrupt delivery of the simulated chip: only at delivery points, only while enabled and
// unmasked, one at a time, on the firmware's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Hal/Hal.h"
#include "board/SimBoard.h"

namespace {

// Supplies the interrupt handlers that the simulated chip calls and has them leave a record in
// these globals: letters in order of running, the thread used, and counts of timer events and
// ticks. A test raises an interrupt or lets a timer run, passes a delivery point such as a HAL
// call or board().advance(), and then reads the record. An empty record right after a raise is as
// much a result as a letter, so the fixture clears the letters and counts, along with the board,
// before each test.
std::string g_order;
std::thread::id g_handlerThread;
int g_tim4Events = 0;
int g_sysTicks = 0;
TIM_HandleTypeDef g_tim4;

}  // namespace

// Writes U on entry and, if it is the first handler to run, raises USART3 and passes a delivery
// point before it writes u. An S between the two letters would mean that handlers nest.
extern "C" void OTG_FS_IRQHandler(void) {
    g_order += 'U';
    g_handlerThread = std::this_thread::get_id();
    // A handler never gets interrupted, not even by what it raises itself.
    if (g_order.size() == 1) {
        sim::raiseIrq(USART3_IRQn);
        HAL_GetTick();
        g_order += 'u';
    }
}

extern "C" void USART3_IRQHandler(void) { g_order += 'S'; }
extern "C" void TIM4_IRQHandler(void) { HAL_TIM_IRQHandler(&g_tim4); }
extern "C" void SysTick_Handler(void) { ++g_sysTicks; }
// The HAL calls this one function for its timers in common, so the handle tells which of them it
// was.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim == &g_tim4) ++g_tim4Events;
}

namespace {

using sim::board;

class NativeInterrupt : public testing::Test {
protected:
    void SetUp() override {
        board().reset();
        g_order.clear();
        g_tim4Events = 0;
        g_sysTicks = 0;
    }
};

TEST_F(NativeInterrupt, PendingInterruptWaitsUntilEnabled) {
    board().raiseIrq(OTG_FS_IRQn);
    HAL_GetTick();
    EXPECT_EQ(g_order, "");
    EXPECT_TRUE(board().irqPending(OTG_FS_IRQn));
    // Enabling is a delivery point itself: the handler has run when the call returns. It writes u
    // as well, hence the look at the first letter alone.
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    EXPECT_EQ(g_order.substr(0, 1), "U");
    EXPECT_FALSE(board().irqPending(OTG_FS_IRQn));
}

TEST_F(NativeInterrupt, MaskedInterruptsAreDeliveredWhenUnmasked) {
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    HAL_DisableInterrupts();
    EXPECT_TRUE(board().interruptsMasked());
    board().raiseIrq(USART3_IRQn);
    HAL_Delay(5);
    board().deliverInterrupts();
    EXPECT_EQ(g_order, "");
    // Unmasking delivers at once what was raised meanwhile, with no further call needed.
    HAL_EnableInterrupts();
    EXPECT_EQ(g_order, "S");
}

TEST_F(NativeInterrupt, DisabledInterruptIsNotDelivered) {
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    EXPECT_EQ(HAL_NVIC_GetEnableIRQ(USART3_IRQn), 1u);
    HAL_NVIC_DisableIRQ(USART3_IRQn);
    EXPECT_EQ(HAL_NVIC_GetEnableIRQ(USART3_IRQn), 0u);
    board().raiseIrq(USART3_IRQn);
    board().advance(10);
    EXPECT_EQ(g_order, "");
}

TEST_F(NativeInterrupt, HandlersDoNotNest) {
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    board().raiseIrq(OTG_FS_IRQn);
    board().deliverInterrupts();
    EXPECT_EQ(g_order, "UuS");
}

TEST_F(NativeInterrupt, InterruptRaisedOnAnotherThreadRunsOnTheFirmwareThread) {
    HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
    std::thread raiser([] { sim::raiseIrq(OTG_FS_IRQn); });
    // After the join the raise is complete, so an empty record below cannot be a matter of timing.
    raiser.join();
    EXPECT_EQ(g_order, "");  // nothing happens between delivery points
    HAL_WaitForInterrupt();
    EXPECT_EQ(g_order.substr(0, 1), "U");
    EXPECT_EQ(g_handlerThread, std::this_thread::get_id());
}

TEST_F(NativeInterrupt, PollHookCanRaiseItsInterruptAtEveryDeliveryPoint) {
    int polls = 0;
    struct Ctx {
        int* polls;
    } ctx{&polls};
    // Without captures the lambda converts to a plain function pointer, so its state has to travel
    // through the void pointer.
    auto hook = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (++*c->polls == 3) sim::raiseIrq(USART3_IRQn);
    };
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    sim::addPollHook(hook, &ctx);
    while (g_order.empty() && polls < 10) HAL_GetTick();
    // ctx lives on this test's stack, so the hook must be gone before the test returns.
    sim::removePollHook(hook, &ctx);
    EXPECT_EQ(g_order, "S");
    EXPECT_EQ(polls, 3);
}

// A pin write lets no board time pass: it delivers what waits for it, a poll hook's work or an
// interrupt raised on another thread, and otherwise it is a store the board sees at once.
TEST_F(NativeInterrupt, PinWriteDeliversWhatWaitsAndTheBoardSeesTheLevel) {
    GPIO_InitTypeDef output{};
    output.Pin = GPIO_PIN_0;
    output.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(GPIOB, &output);
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    for (bool fromHook : {false, true}) {
        g_order.clear();
        int polls = 0;
        auto hook = [](void* p) { ++*static_cast<int*>(p); };
        if (fromHook) {
            sim::addPollHook(hook, &polls);
        } else {
            std::thread raiser([] { sim::raiseIrq(USART3_IRQn); });
            raiser.join();
        }
        EXPECT_EQ(g_order, "");
        // The passes write opposite levels, high first and then low, so the first write in each of
        // them changes the pin.
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_0, fromHook ? GPIO_PIN_RESET : GPIO_PIN_SET);
        EXPECT_EQ(board().level(GPIOB, GPIO_PIN_0), !fromHook);
        if (fromHook) {
            EXPECT_EQ(polls, 1);
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_0, GPIO_PIN_RESET);
            EXPECT_EQ(polls, 2) << "a write that changes nothing is a delivery point as well";
            sim::removePollHook(hook, &polls);
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_0, GPIO_PIN_SET);
            EXPECT_EQ(polls, 2) << "a removed hook runs no more";
        } else {
            EXPECT_EQ(g_order, "S");
        }
    }
}

TEST_F(NativeInterrupt, Tim4UpdateInterruptCallsBackAtItsRate) {
    g_tim4.Instance = TIM4;
    g_tim4.Init.Prescaler = 99;
    g_tim4.Init.Period = 35'999;  // 144 MHz / 100 / 36000 = 40 Hz
    ASSERT_EQ(HAL_TIM_Base_Init(&g_tim4), HAL_OK);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&g_tim4), HAL_OK);
    EXPECT_TRUE(board().timerInterruptRunning(sim::Timer::Tim4));
    // At 40 Hz, 1000 ms give 40 events; after the stop below the count stays there.
    board().advance(1000);
    EXPECT_EQ(g_tim4Events, 40);
    ASSERT_EQ(HAL_TIM_Base_Stop(&g_tim4), HAL_OK);
    board().advance(1000);
    EXPECT_EQ(g_tim4Events, 40);
}

TEST_F(NativeInterrupt, SysTickArrivesOncePerMillisecondAfterHalInit) {
    // The tick starts with HAL_Init, so these 5 ms must not be counted.
    board().advance(5);
    EXPECT_EQ(g_sysTicks, 0);
    ASSERT_EQ(HAL_Init(), HAL_OK);
    board().advance(10);
    EXPECT_EQ(g_sysTicks, 10);
}

}  // namespace
