// The simulated chip's smaller peripherals: clock controller and resets, watchdog, RTC backup
// registers, interrupt controller, tick, timers and the trace UART.
#include "chip/Chip.h"

#include <algorithm>

// Answers the firmware's HAL calls for these peripherals from the state shared with the board,
// sim::state(), and from board time in nanoseconds. Timer events, the watchdog deadline and the
// TIM5 count are worked out from stored times rather than counted. updateTimerEvents turns elapsed
// time into pending interrupts; when the handler runs, HAL_TIM_IRQHandler takes the update flag
// and calls the firmware's callback. The watchdog and the timers store their times before the flag
// that marks them running, so that order must stay.
struct IWDG_TypeDef {
    int index;
};
struct RTC_TypeDef {
    int index;
};
struct TIM_TypeDef {
    int index;
};
struct USART_TypeDef {
    int index;
};

// Handles are recognised by comparing their Instance pointer with the addresses of these objects,
// so a copy of one would not match.
IWDG_TypeDef HalIwdg{0};
RTC_TypeDef HalRtc{0};
TIM_TypeDef HalTim3{3};
TIM_TypeDef HalTim4{4};
USART_TypeDef HalUsart3{3};

// Holds 144 MHz until HAL_RCC_ClockConfig changes it. The interrupt timing of TIM3 and TIM4
// follows it, while TIM5 uses kTim5CountsPerSecond.
uint32_t SystemCoreClock = 144'000'000u;

namespace {

constexpr uint64_t kMs = 1'000'000;
// TIM5 runs at the rate the firmware's timebase assumes (unless the board's timebase fault
// says otherwise).
constexpr uint64_t kTim5CountsPerSecond = 144'000'000;

// Gives null for a null handle or an instance other than TIM3 and TIM4; the HAL calls below answer
// that with HAL_ERROR, the interrupt handler by doing nothing.
sim::TimerState* timerOf(TIM_HandleTypeDef* htim) {
    if (htim == nullptr) return nullptr;
    if (htim->Instance == &HalTim3) return &sim::state().tim3;
    if (htim->Instance == &HalTim4) return &sim::state().tim4;
    return nullptr;
}

}  // namespace

namespace sim {

// Marks a timer's interrupt pending when at least one more period has ended since the last call,
// whether or not that interrupt is enabled.
void updateTimerEvents() {
    SharedState& s = state();
    struct Entry {
        TimerState* timer;
        IRQn_Type irq;
    };
    for (Entry e : {Entry{&s.tim3, TIM3_IRQn}, Entry{&s.tim4, TIM4_IRQn}}) {
        if (!e.timer->itRunning.load()) continue;
        // Update events at core clock / (prescaler + 1) / (period + 1).
        uint64_t countsPerEvent = (uint64_t{e.timer->prescaler.load()} + 1) *
                                  (uint64_t{e.timer->period.load()} + 1);
        uint64_t elapsed = nowNs() - e.timer->itStartNs.load();
        // With prescaler 143 and period 999 an event takes 144 * 1000 = 144,000 counts. After
        // 2,500,000 ns that is 2,500 us * 144 = 360,000 counts, so 2 events. Going to microseconds
        // first keeps the product within 64 bits; in nanoseconds it would overflow after about 128
        // s at 144 MHz.
        uint64_t events = elapsed / 1000 * SystemCoreClock / 1'000'000 / countsPerEvent;
        if (events > e.timer->itEventsSeen.load()) {
            // The whole total is stored, so periods missed between two calls give one interrupt
            // together and are not delivered later one by one.
            e.timer->itEventsSeen = events;
            e.timer->updateFlag = 1;
            setIrqBit(s.irqPending, e.irq, true);
        }
    }
}

// Board time of the earliest coming update event, or UINT64_MAX when neither timer runs or the
// clock is zero. It counts on from itEventsSeen, so a period that updateTimerEvents has not yet
// taken in gives a time already past.
uint64_t nextTimerEventNs() {
    SharedState& s = state();
    uint64_t next = UINT64_MAX;
    if (SystemCoreClock == 0) return next;
    for (TimerState* t : {&s.tim3, &s.tim4}) {
        if (!t->itRunning.load()) continue;
        uint64_t countsPerEvent = (uint64_t{t->prescaler.load()} + 1) * (uint64_t{t->period.load()} + 1);
        // 144,000 counts at 144 MHz give 1,000,000 ns; with 2 events seen, the next falls
        // 3,000,000 ns after the start.
        uint64_t periodNs = countsPerEvent * 1'000'000'000 / SystemCoreClock;
        next = std::min(next, t->itStartNs.load() + (t->itEventsSeen.load() + 1) * periodNs);
    }
    return next;
}

}  // namespace sim

// ---------------------------------------------------------------- clocks and resets

void HAL_PWR_EnableClock(void) {}
void HAL_PWR_SetVoltageScaling(uint32_t) {}
HAL_StatusTypeDef HAL_PWR_WaitVoltageScaling(void) { return HAL_OK; }

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
    if (osc == nullptr) return HAL_ERROR;
    // The chip waits 100 ms for a ready flag that never comes.
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) && sim::state().crystalFails.load()) {
        // The delay passes in board time, so the firmware's own timeouts and the watchdog see the
        // 100 ms go by.
        HAL_Delay(100);
        return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t) {
    if (clk == nullptr) return HAL_ERROR;
    // Any source other than HSI counts as 144 MHz; no divider or PLL setting is looked at.
    SystemCoreClock = clk->SYSCLKSource == RCC_SYSCLKSOURCE_HSI ? 16'000'000u : 144'000'000u;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph) {
    return periph ? HAL_OK : HAL_ERROR;
}

uint32_t HAL_RCC_GetResetFlags(void) { return sim::state().resetFlags.load(); }
void HAL_RCC_ClearResetFlags(void) { sim::state().resetFlags = 0; }

void HAL_NVIC_SystemReset(void) {
    // The request is tested first because it selects a different exit code from that of a plain
    // reset.
    if (sim::bootloaderRequested(sim::state())) {
        sim::resetExit(sim::kExitBootloader, "system reset into the bootloader");
    }
    sim::resetExit(sim::kExitSystemReset, "system reset");
}

uint32_t HAL_GetUIDw0(void) { return sim::state().uid[0].load(); }
uint32_t HAL_GetUIDw1(void) { return sim::state().uid[1].load(); }
uint32_t HAL_GetUIDw2(void) { return sim::state().uid[2].load(); }

// ---------------------------------------------------------------- independent watchdog

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
    // The prescaler is a shift count further down, so it must be bounded here; the reload value is
    // limited to 12 bits.
    if (hiwdg == nullptr || hiwdg->Instance != &HalIwdg || hiwdg->Init.Prescaler > IWDG_PRESCALER_256 ||
        hiwdg->Init.Reload > 0xFFF) {
        return HAL_ERROR;
    }
    sim::halPoint();
    sim::SharedState& s = sim::state();
    uint64_t divider = uint64_t{4} << hiwdg->Init.Prescaler;
    // Prescaler code 3 gives a divider of 4 << 3 = 32. With reload 999 and a 32,000 Hz LSI the
    // period is 1000 * 32 / 32,000 s, or 1,000,000,000 ns.
    uint64_t period = (uint64_t{hiwdg->Init.Reload} + 1) * divider * 1'000'000'000 / s.lsiHz.load();
    s.iwdgPeriodNs = period;
    s.iwdgDeadlineNs = sim::nowNs() + period;
    s.iwdgRunning = 1;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance != &HalIwdg) return HAL_ERROR;
    sim::halPoint(false);
    sim::SharedState& s = sim::state();
    // Before HAL_IWDG_Init there is no period to add, so an early refresh succeeds without setting
    // a deadline.
    if (s.iwdgRunning.load()) s.iwdgDeadlineNs = sim::nowNs() + s.iwdgPeriodNs.load();
    return HAL_OK;
}

void HAL_DBGMCU_FreezeIWDG(void) {}

// ---------------------------------------------------------------- RTC backup registers

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
    return hrtc != nullptr && hrtc->Instance == &HalRtc ? HAL_OK : HAL_ERROR;
}

uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef*, uint32_t reg) {
    // Reading works with the write protection on; a register number out of range reads as 0.
    return reg < RTC_BKP_NUMBER ? sim::state().backup[reg].load() : 0;
}

void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef*, uint32_t reg, uint32_t data) {
    sim::SharedState& s = sim::state();
    // The backup domain ignores writes while its write protection is on.
    if (reg < RTC_BKP_NUMBER && s.backupAccess.load()) s.backup[reg] = data;
}

void HAL_PWR_EnableBkUpAccess(void) { sim::state().backupAccess = 1; }
void HAL_PWR_DisableBkUpAccess(void) { sim::state().backupAccess = 0; }

// ---------------------------------------------------------------- interrupt controller

void HAL_NVIC_SetPriorityGrouping(uint32_t) {}
void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}

void HAL_NVIC_EnableIRQ(IRQn_Type irq) {
    sim::setIrqBit(sim::state().irqEnabled, irq, true);
    // A delivery point, not activity: the loop masks and unmasks the USB interrupt on every
    // pass, and an idle loop must still nap.
    sim::halPoint(false);
}

// A pending bit stays set, so an interrupt that came up while disabled is still there when it is
// enabled again.
void HAL_NVIC_DisableIRQ(IRQn_Type irq) { sim::setIrqBit(sim::state().irqEnabled, irq, false); }

// The dispatcher's own flag: set while it runs a handler.
bool HAL_InInterruptContext(void) { return sim::chip().inHandler; }

uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type irq) {
    return sim::irqBitSet(sim::state().irqEnabled, irq) ? 1 : 0;
}

void HAL_DisableInterrupts(void) { sim::chip().primask = true; }

void HAL_EnableInterrupts(void) {
    // The mask must be off before the HAL point, or interrupts held back by it could not be
    // delivered there.
    sim::chip().primask = false;
    sim::halPoint();
}

// ---------------------------------------------------------------- tick

HAL_StatusTypeDef HAL_Init(void) {
    sim::SharedState& s = sim::state();
    // Ticks are measured from this moment, set before the SysTick interrupt is enabled.
    s.sysTickLastMs = sim::tickMs();
    sim::setIrqBit(s.irqEnabled, SysTick_IRQn, true);
    return HAL_OK;
}

uint32_t HAL_GetTick(void) {
    // Polling comes first, so the tick returned includes any board time that passes in the poll.
    sim::halPoll();
    return sim::tickMs();
}

// The product needs 64 bits: 5,000 ms is already 5,000,000,000 ns, more than 32 bits hold.
void HAL_Delay(uint32_t ms) { sim::waitNs(uint64_t{ms} * kMs); }

// The tick is derived from board time; counting interrupts adds nothing.
void HAL_IncTick(void) {}

void HAL_WaitForInterrupt(void) { sim::waitForInterrupt(); }

// ---------------------------------------------------------------- timers

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    sim::TimerState* t = timerOf(htim);
    if (t == nullptr) return HAL_ERROR;
    // Both values are stored as the registers hold them, one less than the divisor; the event
    // calculations add the one back.
    t->prescaler = htim->Init.Prescaler;
    t->period = htim->Init.Period;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* cfg) {
    return timerOf(htim) != nullptr && cfg != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* cfg) {
    return timerOf(htim) != nullptr && cfg != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return HAL_TIM_Base_Init(htim); }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* cfg,
                                            uint32_t channel) {
    sim::TimerState* t = timerOf(htim);
    // The channel serves as an array index here and as a bit number in the start and stop calls,
    // so the upper bound protects both uses.
    if (t == nullptr || cfg == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    t->compare[channel] = cfg->Pulse;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel) {
    sim::TimerState* t = timerOf(htim);
    if (t == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    // Channel value 2 sets mask 0x4; the atomic OR leaves the other channels' bits as they are.
    t->pwmRunning.fetch_or(1u << channel);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t channel) {
    sim::TimerState* t = timerOf(htim);
    if (t == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    t->pwmRunning.fetch_and(~(1u << channel));
    return HAL_OK;
}

// Starting again begins a new count from now and drops an update flag not yet handled. itRunning
// goes last because updateTimerEvents skips the timer until then.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    sim::TimerState* t = timerOf(htim);
    if (t == nullptr) return HAL_ERROR;
    t->itStartNs = sim::nowNs();
    t->itEventsSeen = 0;
    t->updateFlag = 0;
    t->itRunning = 1;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim) {
    sim::TimerState* t = timerOf(htim);
    if (t == nullptr) return HAL_ERROR;
    // An update flag or pending interrupt already raised stays, so one more callback can follow
    // the stop.
    t->itRunning = 0;
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    sim::TimerState* t = timerOf(htim);
    // The exchange reads and clears the flag in one step, so an update leads to one callback even
    // if the handler runs again.
    if (t != nullptr && t->updateFlag.exchange(0)) HAL_TIM_PeriodElapsedCallback(htim);
}

namespace {

// Undivided TIM5 counts at board time `now`, at the rate applied since the counter's base.
uint64_t tim5CountsAt(const sim::SharedState& s, uint64_t now) {
    // One second at the nominal 1,000,000 ppm makes 10^9 * 144,000,000 * 10^6, about 1.4 * 10^23,
    // far beyond 64 bits. The divisions bring it back to 144,000,000 counts. `now` must not be
    // before tim5StartNs, or the difference wraps.
    unsigned __int128 const elapsed = now - s.tim5StartNs.load();
    unsigned __int128 const counts =
        elapsed * kTim5CountsPerSecond * s.tim5AppliedPpm.load() / 1'000'000 / 1'000'000'000;
    return s.tim5BaseCounts.load() + static_cast<uint64_t>(counts);
}

}  // namespace

// Restarts the count at zero and takes the board's present rate as the applied one, so the first
// read finds no rate change to work in.
void HAL_TIM5_StartFreeRunning(uint32_t prescaler) {
    sim::SharedState& s = sim::state();
    s.tim5Prescaler = prescaler;
    s.tim5StartNs = sim::nowNs();
    s.tim5BaseCounts = 0;
    s.tim5AppliedPpm = s.tim5RatePpm.load();
    s.tim5Running = 1;
}

uint32_t HAL_TIM5_GetCounter(void) {
    sim::halPoll();
    sim::SharedState& s = sim::state();
    if (!s.tim5Running.load()) return 0;
    uint64_t const now = sim::nowNs();
    // Read once, so the rate compared is also the rate stored below, even if the board changes it
    // meanwhile.
    uint32_t const rate = s.tim5RatePpm.load();
    if (rate != s.tim5AppliedPpm.load()) {
        // The board's rate changed: the count goes on from the time of the change at the new rate.
        uint64_t const since = std::clamp(s.tim5RateSinceNs.load(), s.tim5StartNs.load(), now);
        // The base must be computed before the start time and rate are replaced, since it needs
        // the old ones. From 1,000,000 to 1,010,000 ppm at 1 s, the base is 144,000,000; a read at
        // 2 s adds 145,440,000.
        s.tim5BaseCounts = tim5CountsAt(s, since);
        s.tim5StartNs = since;
        s.tim5AppliedPpm = rate;
    }
    // The prescaler divides the full sum, so no fraction is lost at a rate change: 289,440,000 /
    // 144 = 2,010,000. The cast wraps the result at 32 bits, as the counter does.
    return static_cast<uint32_t>(tim5CountsAt(s, now) / (uint64_t{s.tim5Prescaler.load()} + 1));
}

// ---------------------------------------------------------------- UART

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    return huart != nullptr && huart->Instance == &HalUsart3 ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t) {
    // An empty transmission is an error too; the timeout argument has no effect.
    if (huart == nullptr || huart->Instance != &HalUsart3 || data == nullptr || size == 0) {
        return HAL_ERROR;
    }
    sim::halPoint();
    sim::uartWrite(data, size);
    return HAL_OK;
}
