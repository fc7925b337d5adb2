// The simulated chip's core: its shared state, board time, interrupt delivery and resets.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "chip/Chip.h"
#include "usb/UsbDeviceEnd.h"


namespace sim {

namespace {

constexpr uint64_t kMs = 1'000'000;
// What one look at the tick or the counter costs in virtual time, so that a loop spinning on
// the tick still sees it move.
constexpr uint64_t kPollCostNs = 1'000;
// The watchdog period the firmware uses; in-process it also bounds a stall with the watchdog off.
constexpr uint64_t kStallLimitNs = 4096ull * 128 * 1'000'000'000 / 32'000;
// Real time: after activity the loop spins for a short while, since the next message of a
// client in a hurry follows within microseconds and then costs no wake-up; after kIdlePolls
// polls and kSpinAfterActivityNs without activity the chip naps: until the next timer event or
// the next kNapStepMs boundary of the tick, whichever comes first, so that a loop stepping every
// 8 ms sees its step on time (every pin change or USB transfer wakes the chip at once). An idle
// loop pass looks at the tick, the counter and the pins about 30 times: kIdlePolls lets the work
// a wake brought take two passes, and after a nap nobody woke the loop gets kPassPolls looks
// (one whole pass, so the LED steps at every wake) before the next nap; napping on each look
// stretched a pass to many naps.
constexpr uint32_t kIdlePolls = 64;
constexpr uint32_t kPassPolls = 32;
constexpr uint64_t kSpinAfterActivityNs = 200'000;
// The spin yields the core every kSpinYieldPolls polls, so that a thread woken on it runs
// first; on a busy core it ends at once and the loop does not spin for a while (SpinGate).
constexpr uint32_t kSpinYieldPolls = 32;
constexpr uint64_t kNapStepMs = 8;
constexpr size_t kUartCaptureLimit = 8u << 20;
constexpr size_t kUartTailOnExit = 4096;

uint8_t g_inProcessEeprom[kEepromSize];
// wakeSeq when the firmware's thread last looked at everything that can wake it (the start of
// a delivery). A nap waits for a change from this value, not from the one at its own start: a
// wake that came after the last look (a USB message, a pin change) ends the nap at once
// instead of waiting for its time-out.
uint32_t g_lookedAtWakeSeq = 0;

void dispatch(IRQn_Type irq) {
    switch (irq) {
    case SysTick_IRQn: SysTick_Handler(); break;
    case TIM3_IRQn: TIM3_IRQHandler(); break;
    case TIM4_IRQn: TIM4_IRQHandler(); break;
    case USART3_IRQn: USART3_IRQHandler(); break;
    case RTC_Alarm_IRQn: RTC_Alarm_IRQHandler(); break;
    case OTG_FS_IRQn:
        // A test's own USB device runs on the controller without the firmware's handler.
        if (usbRunsOwnHandler()) {
            usbOwnHandler();
        } else {
            OTG_FS_IRQHandler();
        }
        break;
    default: break;  // no handler on this board: the pending bit is simply taken
    }
}

}  // namespace

void defaultUniqueId(SharedState& s) {
    s.uid[0] = 0x00390041u;
    s.uid[1] = 0x3438510Fu;
    s.uid[2] = 0x20313756u;
}

void initBoardState(SharedState& s) {
    // A thread may be waiting on the change word: it survives the wipe.
    uint32_t const changeSeq = s.changeSeq.load();
    uint32_t const changeWaiters = s.changeWaiters.load();
    s.~SharedState();
    new (&s) SharedState();
    s.changeSeq = changeSeq;
    s.changeWaiters = changeWaiters;
    defaultUniqueId(s);
    resetChipPeripherals(s);
}

void resetChipPeripherals(SharedState& s) {
    for (PortState& p : s.ports) {
        p.odr = 0;
        for (int i = 0; i < 16; ++i) {
            p.mode[i] = static_cast<uint8_t>(PinMode::Input);
            p.pull[i] = static_cast<uint8_t>(Pull::None);
            p.alternate[i] = 0;
        }
    }
    s.backupAccess = 0;
    s.iwdgRunning = 0;
    s.iwdgPeriodNs = 0;
    s.iwdgDeadlineNs = 0;
    for (int i = 0; i < 2; ++i) {
        s.irqEnabled[i] = 0;
        s.irqPending[i] = 0;
    }
    s.sysTickRunning = 0;
    s.sysTickLastMs = 0;
    for (TimerState* t : {&s.tim3, &s.tim4}) {
        t->prescaler = 0;
        t->period = 0xFFFF;
        for (auto& c : t->compare) c = 0;
        t->pwmRunning = 0;
        t->itRunning = 0;
        t->itStartNs = 0;
        t->itEventsSeen = 0;
        t->updateFlag = 0;
    }
    s.tim5Running = 0;
    s.tim5Prescaler = 0;
    s.tim5StartNs = 0;
    s.tim5AppliedPpm = s.tim5RatePpm.load();  // the rate is the board's: a reset keeps it
    s.tim5BaseCounts = 0;
    s.chipEpochNs = s.nowNs.load();
    SystemCoreClock = 144'000'000u;
    signalChange(s);
}

Chip& chip() {
    static Chip* c = [] {
        Chip* created = new Chip;
        created->state = new SharedState;
        created->eeprom = g_inProcessEeprom;
        initBoardState(*created->state);
        std::memset(created->eeprom, 0xFF, kEepromSize);
        created->board = new SimBoard(created->state, created->eeprom, nullptr);
        created->uartEcho = std::getenv("TESSARIN_UART_STDERR") != nullptr;
        return created;
    }();
    return *c;
}

void attachSupervised(SharedState* s, uint8_t* eeprom, uint8_t* flash, int uartFd, int usbFd) {
    Chip& c = chip();
    c.state = s;
    c.eeprom = eeprom;
    c.flash = flash;
    c.supervised = true;
    c.uartFd = uartFd;
    c.uartEcho = false;
    *c.board = SimBoard(s, eeprom, nullptr);
    attachUsbChannel(usbFd);
}

// ---------------------------------------------------------------- futex

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutNs) {
    timespec ts{static_cast<time_t>(timeoutNs / 1'000'000'000),
                static_cast<long>(timeoutNs % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr,
            nullptr, 0);
}

void signalChange(SharedState& s) {
    s.changeSeq.fetch_add(1);
    if (s.changeWaiters.load() != 0) futexWakeAll(s.changeSeq);
}

void waitForChange(SharedState& s, uint32_t seen, uint64_t timeoutNs) {
    // Counted as a waiter before the futex looks at the word: a change after `seen` either
    // shows in the word or sees the waiter and wakes it.
    s.changeWaiters.fetch_add(1);
    futexWait(s.changeSeq, seen, timeoutNs);
    s.changeWaiters.fetch_sub(1);
}

void wake(SharedState& s) {
    s.wakeSeq.fetch_add(1);
    futexWakeAll(s.wakeSeq);
}

// ---------------------------------------------------------------- time

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

uint64_t realNow(const SharedState& s) {
    return monotonicNs() - static_cast<uint64_t>(s.realOffsetNs.load());
}

// Real time: sleeps until board time reaches `target` or the chip is woken.
void napUntil(SharedState& s, uint64_t target) {
    uint64_t now = realNow(s);
    if (now >= target) return;
    uint32_t seq = s.wakeSeq.load();
    futexWait(s.wakeSeq, seq, target - now);
}

// Lockstep: hold the child at the horizon until the supervisor moves it past `target`.
void holdAtHorizon(SharedState& s, uint64_t target) {
    for (;;) {
        uint64_t horizon = s.horizonNs.load();
        if (target <= horizon) break;
        if (s.nowNs.load() < horizon) s.nowNs = horizon;
        uint32_t seq = s.horizonSeq.load();
        if (s.horizonNs.load() != horizon) continue;
        s.childBlocked = 1;
        s.childSeq.fetch_add(1);
        futexWakeAll(s.childSeq);
        futexWait(s.horizonSeq, seq, 100 * kMs);
    }
    if (s.childBlocked.exchange(0)) {
        s.childSeq.fetch_add(1);
        futexWakeAll(s.childSeq);
    }
}

}  // namespace

uint64_t nowNs() {
    SharedState& s = state();
    if (s.realTime.load()) {
        uint64_t t = realNow(s);
        s.nowNs = t;
        return t;
    }
    return s.nowNs.load();
}

uint32_t tickMs() {
    SharedState& s = state();
    return static_cast<uint32_t>((nowNs() - s.chipEpochNs.load()) / kMs);
}

void setRealTime(SharedState& s, bool on) {
    if (on == (s.realTime.load() != 0)) return;
    if (on) {
        s.realOffsetNs = static_cast<int64_t>(monotonicNs() - s.nowNs.load());
        s.realTime = 1;
    } else {
        s.nowNs = realNow(s);
        s.realTime = 0;
    }
}

void passTimeNs(uint64_t ns) {
    SharedState& s = state();
    if (s.realTime.load()) {
        uint64_t target = realNow(s) + ns;
        while (realNow(s) < target) {
            checkWatchdog();
            napUntil(s, target);
        }
        checkWatchdog();
        return;
    }
    uint64_t target = s.nowNs.load() + ns;
    if (s.iwdgRunning.load()) {
        uint64_t deadline = s.iwdgDeadlineNs.load();
        if (target >= deadline) {
            if (deadline > s.nowNs.load()) holdAtHorizon(s, deadline);
            if (deadline > s.nowNs.load()) s.nowNs = deadline;
            resetExit(kExitWatchdogReset, "watchdog reset");
        }
    }
    holdAtHorizon(s, target);
    s.nowNs = target;
}

void waitNs(uint64_t ns) {
    SharedState& s = state();
    Chip& c = chip();
    s.heartbeat.fetch_add(1, std::memory_order_relaxed);
    if (!c.inHandler) c.stallNs = 0;
    if (s.realTime.load()) {
        uint64_t target = realNow(s) + ns;
        for (;;) {
            uint64_t now = realNow(s);
            if (now >= target) {
                // Sleeping overshoots; let the board clock give the overshoot back so that a
                // wait of n ms measures n ms on the tick and the counter.
                s.realOffsetNs.fetch_add(static_cast<int64_t>(now - target));
                s.nowNs = target;
                checkWatchdog();
                deliverPending();
                return;
            }
            checkWatchdog();
            napUntil(s, std::min(target, now + kMs));
            if (realNow(s) < target) deliverPending();
        }
    }
    while (ns > 0) {
        uint64_t step = std::min(ns, kMs);
        passTimeNs(step);
        ns -= step;
        deliverPending();
    }
}

// ---------------------------------------------------------------- interrupts

bool irqBitSet(const std::atomic<uint64_t>* words, IRQn_Type irq) {
    int bit = irqBit(irq);
    if (bit < 0 || bit >= 128) return false;
    return (words[bit / 64].load() >> (bit % 64)) & 1u;
}

void setIrqBit(std::atomic<uint64_t>* words, IRQn_Type irq, bool on) {
    int bit = irqBit(irq);
    if (bit < 0 || bit >= 128) return;
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (on) {
        words[bit / 64].fetch_or(mask);
    } else {
        words[bit / 64].fetch_and(~mask);
    }
}

void deliverPending() {
    Chip& c = chip();
    // Poll hooks run at a delivery point like a handler: nothing is delivered inside them.
    if (c.inHandler || c.primask || c.inPollHooks) return;
    SharedState& s = *c.state;
    g_lookedAtWakeSeq = s.wakeSeq.load();
    if (c.hookVersion.load(std::memory_order_acquire) != c.hookCopyVersion) {
        std::lock_guard<std::mutex> lock(c.hookMutex);
        c.hookCopy = c.hooks;
        c.hookCopyVersion = c.hookVersion.load(std::memory_order_relaxed);
    }
    if (!c.hookCopy.empty()) {
        // Only this thread changes the copy, and not while the hooks run (no delivery inside).
        c.inPollHooks = true;
        for (auto& [hook, context] : c.hookCopy) hook(context);
        c.inPollHooks = false;
    }
    updateTimerEvents();
    if (irqBitSet(s.irqEnabled, SysTick_IRQn)) {
        uint64_t ms = (nowNs() - s.chipEpochNs.load()) / kMs;
        if (ms != s.sysTickLastMs.load()) {
            s.sysTickLastMs = ms;
            setIrqBit(s.irqPending, SysTick_IRQn, true);
        }
    }
    // All interrupts share one priority: none pre-empts another; ties go to the lower number.
    for (int guard = 0; guard < 256; ++guard) {
        int found = -1;
        for (int w = 0; w < 2 && found < 0; ++w) {
            uint64_t ready = s.irqPending[w].load() & s.irqEnabled[w].load();
            if (ready) found = w * 64 + __builtin_ctzll(ready);
        }
        if (found < 0) return;
        IRQn_Type irq = static_cast<IRQn_Type>(found - 1);
        setIrqBit(s.irqPending, irq, false);
        c.inHandler = true;
        dispatch(irq);
        c.inHandler = false;
        // The millisecond tick comes whether or not anything happens; it keeps no one awake.
        if (irq != SysTick_IRQn) c.lastActivityNs = nowNs();
        if (c.primask) return;
    }
}

void halPoint(bool activity) {
    Chip& c = chip();
    SharedState& s = *c.state;
    halCall(c, s);
    if (activity && s.realTime.load()) {
        c.idlePolls = 0;
        c.lastActivityNs = nowNs();
    }
    deliverPending();
}

uint64_t idleNapEndNs(uint64_t now, uint64_t epoch, uint64_t nextTimerEvent) {
    uint64_t const stepNs = kNapStepMs * kMs;
    uint64_t const nextStep = epoch + ((now - epoch) / stepNs + 1) * stepNs;
    return std::min(nextTimerEvent, nextStep);
}

void halPoll() {
    Chip& c = chip();
    SharedState& s = *c.state;
    halCall(c, s);
    if (s.realTime.load()) {
        uint64_t now = nowNs();
        bool const spins = now - c.lastActivityNs <= kSpinAfterActivityNs && c.spinGate.isOpen();
        if (++c.idlePolls > kIdlePolls && !spins && !c.inHandler) {
            // The loop polls and nothing happens: nap, but wake for any interrupt or pin change.
            // A nap that nobody woke leaves the chip idle: the next poll naps again at once.
            uint32_t const seq = g_lookedAtWakeSeq;
            g_lookedAtWakeSeq = s.wakeSeq.load();  // one wake ends one nap, looked at or not
            uint64_t const next = idleNapEndNs(now, s.chipEpochNs.load(), nextTimerEventNs());
            if (next > now) futexWait(s.wakeSeq, seq, next - now);
            if (s.wakeSeq.load() != seq) {
                c.idlePolls = 0;
                c.lastActivityNs = nowNs();
            } else {
                c.idlePolls = kIdlePolls - kPassPolls;
            }
        } else if (spins && c.idlePolls % kSpinYieldPolls == 0 && !c.inHandler) {
            // The gate closed on a busy core: the spin is over, the next poll naps.
            if (!c.spinGate.yieldBetweenLooks()) c.idlePolls = kIdlePolls;
        }
    } else {
        passTimeNs(kPollCostNs);
    }
    deliverPending();
}

void waitForInterrupt() {
    Chip& c = chip();
    SharedState& s = *c.state;
    s.heartbeat.fetch_add(1, std::memory_order_relaxed);
    if (c.supervised && c.primask && !s.iwdgRunning.load() && !c.inHandler) {
        // Nothing wakes this core again but a reset (the firmware's stop before its watchdog
        // runs, as after a failed image check): the board tells its supervisor and ends, so
        // that the board is seen dark and off the bus rather than as a device gone quiet.
        resetExit(kExitStopped, "the core stopped for good (interrupts off, no watchdog)");
    }
    if (s.realTime.load()) {
        checkWatchdog();
        // As the chip's WFI: an interrupt raised since the last delivery ends it at once.
        uint32_t const seq = g_lookedAtWakeSeq;
        g_lookedAtWakeSeq = s.wakeSeq.load();  // one wake ends one wait, looked at or not
        futexWait(s.wakeSeq, seq, kMs);
        checkWatchdog();
        deliverPending();
        return;
    }
    passTimeNs(kMs);
    deliverPending();
    if (!c.supervised && !s.iwdgRunning.load() && !c.inHandler) {
        // In a test process nothing started the watchdog that the firmware relies on; a
        // firmware that only waits from here on would hang the test, so end it the same way.
        c.stallNs += kMs;
        if (c.stallNs >= kStallLimitNs) {
            resetExit(kExitWatchdogReset,
                      "watchdog reset (the firmware stalled while the watchdog was off)");
        }
    }
}

// ---------------------------------------------------------------- resets

void checkWatchdog() {
    SharedState& s = state();
    if (s.iwdgRunning.load() && nowNs() >= s.iwdgDeadlineNs.load()) {
        resetExit(kExitWatchdogReset, "watchdog reset");
    }
}

bool bootloaderRequested(const SharedState& s) {
    constexpr Pin button = BoardPins::RestartButton;
    return wireLevel(s, static_cast<int>(button.port), button.number);
}

void resetExit(int code, const char* message) {
    Chip& c = chip();
    if (!c.supervised) {
        std::string tail;
        {
            std::lock_guard<std::mutex> lock(c.uartMutex);
            if (!c.uartEcho) {
                size_t n = std::min(c.uartCapture.size(), kUartTailOnExit);
                tail = c.uartCapture.substr(c.uartCapture.size() - n);
            }
        }
        if (!tail.empty()) {
            std::fprintf(stderr, "--- UART (last %zu bytes) ---\n%s\n--- end of UART ---\n",
                         tail.size(), tail.c_str());
        }
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
    }
    _exit(code);
}

// ---------------------------------------------------------------- UART capture

void uartWrite(const uint8_t* data, size_t size) {
    Chip& c = chip();
    if (c.supervised) {
        size_t done = 0;
        while (done < size && c.uartFd >= 0) {
            ssize_t n = ::write(c.uartFd, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(c.uartMutex);
    c.uartCapture.append(reinterpret_cast<const char*>(data), size);
    if (c.uartCapture.size() > kUartCaptureLimit) {
        c.uartCapture.erase(0, c.uartCapture.size() - kUartCaptureLimit / 2);
    }
    if (c.uartEcho) {
        ssize_t ignored = ::write(2, data, size);
        (void)ignored;
    }
}

// ---------------------------------------------------------------- hooks

void raiseIrq(IRQn_Type irq) {
    SharedState& s = state();
    setIrqBit(s.irqPending, irq, true);
    wake(s);
}

void addPollHook(PollHook hook, void* context) {
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.hookMutex);
    c.hooks.emplace_back(hook, context);
    c.hookVersion.fetch_add(1, std::memory_order_release);
}

void removePollHook(PollHook hook, void* context) {
    Chip& c = chip();
    std::lock_guard<std::mutex> lock(c.hookMutex);
    std::erase(c.hooks, std::pair<PollHook, void*>{hook, context});
    c.hookVersion.fetch_add(1, std::memory_order_release);
}

void wakeChip() { wake(state()); }

}  // namespace sim
