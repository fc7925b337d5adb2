// Inside of the simulated chip: the state it shares with its board (and with a supervisor in
// another process), time, and interrupt delivery. Only Platform/Native includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "board/SimBoard.h"
#include "chip/CoreYield.h"

namespace sim {

// Everything a reset keeps or a supervisor must see lives here, in memory that a supervisor
// shares with its firmware child. Only lock-free atomics and plain bytes: no pointers.
struct PortState {
    std::atomic<uint16_t> odr{0};        // output register as written by the firmware
    std::atomic<uint16_t> extDriven{0};  // pins the board drives from outside
    std::atomic<uint16_t> extLevel{0};   // and their levels
    std::atomic<uint8_t> mode[16]{};     // PinMode
    std::atomic<uint8_t> pull[16]{};     // Pull
    std::atomic<uint8_t> alternate[16]{};
};

struct TimerState {
    std::atomic<uint32_t> prescaler{0};
    std::atomic<uint32_t> period{0xFFFF};
    std::atomic<uint32_t> compare[4]{};
    std::atomic<uint32_t> pwmRunning{0};   // bit per channel
    std::atomic<uint32_t> itRunning{0};    // update interrupt started
    std::atomic<uint64_t> itStartNs{0};
    std::atomic<uint64_t> itEventsSeen{0}; // update events already flagged
    std::atomic<uint32_t> updateFlag{0};
};

struct SharedState {
    static constexpr uint32_t kMagic = 0x5E55A21Fu;
    uint32_t magic = kMagic;
    uint32_t size = sizeof(SharedState);

    // Time. Board time in ns; in real time it is the monotonic clock minus realOffsetNs.
    std::atomic<uint64_t> nowNs{0};
    std::atomic<uint32_t> realTime{0};
    std::atomic<int64_t> realOffsetNs{0};
    std::atomic<uint64_t> chipEpochNs{0};  // board time of the last chip reset (tick 0)
    // Lockstep (supervised virtual time): the child does not run past horizonNs.
    std::atomic<uint64_t> horizonNs{UINT64_MAX};
    std::atomic<uint32_t> horizonSeq{0};  // futex: bumped when the horizon moves
    std::atomic<uint32_t> childSeq{0};    // futex: bumped when the child blocks or exits
    std::atomic<uint32_t> childBlocked{0};
    std::atomic<uint32_t> wakeSeq{0};     // futex: wakes a waiting firmware
    std::atomic<uint32_t> usbHostSeq{0};  // bumped when the USB host end sent something
    // futex: bumped when the chip's pin outputs or the board's resets change; the writer calls
    // the futex only while someone waits (changeWaiters), so a pin write stays a store or two.
    std::atomic<uint32_t> changeSeq{0};
    std::atomic<uint32_t> changeWaiters{0};

    PortState ports[kPortCount];

    std::atomic<uint32_t> resetFlags{kPowerOnResetFlags};
    std::atomic<uint32_t> uid[3]{};

    std::atomic<uint32_t> backup[RTC_BKP_NUMBER]{};
    std::atomic<uint32_t> backupAccess{0};

    std::atomic<uint32_t> iwdgRunning{0};
    std::atomic<uint64_t> iwdgPeriodNs{0};
    std::atomic<uint64_t> iwdgDeadlineNs{0};

    // Interrupt controller: bit (irq + 1), so that SysTick (-1) is bit 0.
    std::atomic<uint64_t> irqEnabled[2]{};
    std::atomic<uint64_t> irqPending[2]{};
    std::atomic<uint32_t> sysTickRunning{0};
    std::atomic<uint64_t> sysTickLastMs{0};

    // EEPROM chip and bus.
    std::atomic<uint32_t> eepromPresent{1};
    std::atomic<uint32_t> eepromPowered{1};
    std::atomic<uint64_t> eepromBusyUntilNs{0};
    std::atomic<uint32_t> eepromWriteCycleNs{5'000'000};
    std::atomic<uint32_t> failSkip{0};
    std::atomic<uint32_t> failCount{0};
    std::atomic<uint32_t> cutArmed{0};
    std::atomic<uint32_t> cutSkip{0};
    std::atomic<uint32_t> cutBytes{0};
    std::atomic<uint32_t> busStuck{0};
    std::atomic<uint32_t> sdaHeldClocks{0};  // SCL rises until the EEPROM lets SDA go (0: free)
    std::atomic<uint32_t> i2cByteTimeNs{0};
    // The LSI that clocks the watchdog: 32 kHz nominal, 17 to 47 kHz by the datasheet.
    std::atomic<uint32_t> lsiHz{32'000};

    TimerState tim3;
    TimerState tim4;
    std::atomic<uint32_t> tim5Running{0};
    std::atomic<uint32_t> tim5Prescaler{0};
    std::atomic<uint64_t> tim5StartNs{0};
    // Board fault: TIM5's counting rate in millionths of the nominal one and the board time it
    // was set at (the board's setting), and what the running counter applies: tim5BaseCounts at
    // tim5StartNs, tim5AppliedPpm since then. Only the firmware's thread writes those three, so
    // a rate set from another thread or by a supervisor is taken over at the next counter read,
    // as from the time it was set.
    // Board fault: the crystal (HSE) never becomes ready; kept by chip resets.
    std::atomic<uint32_t> crystalFails{0};
    // Board fault: one byte of the flash's firmware image flipped; kept by chip resets.
    std::atomic<uint32_t> imageDamaged{0};
    // The chip's BOOT0 line held high by the board's jumper or a lab's wire: every start runs
    // the system bootloader. Kept by resets and power cycles.
    std::atomic<uint32_t> boot0High{0};
    // The option bytes' flash protection the bootloader finds: write-protected sectors (bit n:
    // sector n) and read protection (level 1). Kept by resets and power cycles.
    std::atomic<uint32_t> writeProtectedSectors{0};
    std::atomic<uint32_t> readProtected{0};
    std::atomic<uint64_t> tim5RateSinceNs{0};
    std::atomic<uint32_t> tim5RatePpm{1'000'000};
    std::atomic<uint32_t> tim5AppliedPpm{1'000'000};
    std::atomic<uint64_t> tim5BaseCounts{0};

    // Supervision.
    std::atomic<uint32_t> heartbeat{0};  // bumped at every HAL call of the child
    // 1: the restart button was pressed and is let go at the next reset (a held button drives
    // PB9 without it and stays until released).
    std::atomic<uint32_t> restartButtonHeld{0};
};

// Fresh board at power-on (everything) / a chip reset (peripherals only, board kept).
void initBoardState(SharedState& s);
void resetChipPeripherals(SharedState& s);
void defaultUniqueId(SharedState& s);

// The chip of this process.
struct Chip {
    SharedState* state = nullptr;
    uint8_t* eeprom = nullptr;
    uint8_t* flash = nullptr;  // kFlashSize bytes (the bootloader writes it); nullptr: synthetic
    SimBoard* board = nullptr;  // the view that board() returns
    bool supervised = false;  // runs as a supervisor's child
    int uartFd = -1;          // supervised: where transmitted bytes go

    // Process-local core state.
    bool primask = false;
    bool inHandler = false;
    bool inPollHooks = false;
    uint64_t stallNs = 0;        // consecutive HAL_WaitForInterrupt time (in-process backstop)
    uint32_t idlePolls = 0;      // real time: polls since the last activity
    uint64_t lastActivityNs = 0;
    SpinGate spinGate;           // real time: the loop's spin after activity

    mutable std::mutex uartMutex;
    std::string uartCapture;
    bool uartEcho = false;

    mutable std::mutex i2cLogMutex;
    std::vector<I2cTransfer> i2cLog;

    std::mutex hookMutex;
    std::vector<std::pair<PollHook, void*>> hooks;
    // Bumped under hookMutex at every change of hooks. The firmware's thread runs its own copy
    // of the list and takes it again only when the version moved: a delivery point neither locks
    // nor copies.
    std::atomic<uint32_t> hookVersion{0};
    uint32_t hookCopyVersion = 0;
    std::vector<std::pair<PollHook, void*>> hookCopy;
};
Chip& chip();
inline SharedState& state() { return *chip().state; }

// Attaches this process's chip to a supervisor's shared board (child start-up); `usbFd` is the
// device end of the USB bus's channel (-1: no bus); `flash` the board's flash (kFlashSize).
void attachSupervised(SharedState* s, uint8_t* eeprom, uint8_t* flash, int uartFd, int usbFd);

// ---- time ----
uint64_t monotonicNs();
uint64_t nowNs();
uint32_t tickMs();
// Lets time pass on the firmware's thread: virtual time advances (the watchdog may fire, the
// lockstep horizon may block); in real time the thread sleeps.
void passTimeNs(uint64_t ns);
// Waits `ns` of board time, delivering interrupts at least every millisecond.
void waitNs(uint64_t ns);
void setRealTime(SharedState& s, bool on);

// ---- interrupts ----
inline int irqBit(IRQn_Type irq) { return static_cast<int>(irq) + 1; }
bool irqBitSet(const std::atomic<uint64_t>* words, IRQn_Type irq);
void setIrqBit(std::atomic<uint64_t>* words, IRQn_Type irq, bool on);
// A delivery point of a HAL call: delivers what is pending. `activity`: the call changes
// something outside the core (an output, a transfer), which keeps a real-time chip from napping.
void halPoint(bool activity = true);
// Same, for calls that only look (tick, counter, pin reads): also the real-time idle pause.
void halPoll();
void deliverPending();
// HAL_WaitForInterrupt: time passes (1 ms, or a nap in real time), then pending interrupts.
void waitForInterrupt();
// Marks a change of the board's outputs or resets and wakes whoever waits on changeSeq.
void signalChange(SharedState& s);
// Waits until changeSeq differs from `seen` (or the time-out passed).
void waitForChange(SharedState& s, uint32_t seen, uint64_t timeoutNs);
// Wakes a firmware waiting on wakeSeq.
void wake(SharedState& s);

// ---- watchdog and resets ----
void checkWatchdog();
[[noreturn]] void resetExit(int code, const char* message);
bool bootloaderRequested(const SharedState& s);  // PB9 high on the wire

// ---- HAL call points, inline for the pin write's path ----
// Every HAL call: the supervisor sees the firmware alive, a stall ends, an overdue real-time
// watchdog fires.
inline void halCall(Chip& c, SharedState& s) {
    s.heartbeat.fetch_add(1, std::memory_order_relaxed);
    if (!c.inHandler) c.stallNs = 0;
    if (s.realTime.load()) checkWatchdog();
}
// The delivery point of a pin write. In virtual time a pin write lets no time pass, so a delivery
// could only find what a poll hook or another thread raised: without either waiting it is a HAL
// call without delivery (the supervisor sees it alive, a stall ends). In real time it is
// halPoint().
inline void pinWritePoint(Chip& c) {
    SharedState& s = *c.state;
    bool const hooks = c.hookVersion.load(std::memory_order_acquire) != c.hookCopyVersion ||
                       !c.hookCopy.empty();
    bool const raised = ((s.irqPending[0].load() & s.irqEnabled[0].load()) |
                         (s.irqPending[1].load() & s.irqEnabled[1].load())) != 0;
    if (hooks || raised || s.realTime.load()) {
        halPoint();
        return;
    }
    halCall(c, s);
}

// ---- pins ----
bool wireLevel(const SharedState& s, int port, int pin);
// I2C1's lines (BoardPins::I2cSda, I2cScl): pulled up on the board; the EEPROM may hold SDA low.
bool isI2cLine(int port, int pin);
bool eepromHoldsSda(const SharedState& s, int port, int pin);
// After the firmware wrote SCL's output latch: a rise (low before) clocks the EEPROM.
void clockEepromScl(bool sclWasHigh);
int portIndex(GPIO_TypeDef* port);  // -1 for an unknown port
GPIO_TypeDef* portAddress(int index);

// ---- timers ----
void updateTimerEvents();
// Board time of the next update event of a timer with its interrupt running; UINT64_MAX if none.
uint64_t nextTimerEventNs();

// ---- idle nap (real time) ----
// Board time at which an idle nap taken at `now` ends: the next timer event or the next 8 ms
// step of the tick (counted from `epoch`), whichever comes first; never past either.
uint64_t idleNapEndNs(uint64_t now, uint64_t epoch, uint64_t nextTimerEvent);

// ---- futex ----
void futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t timeoutNs);
void futexWakeAll(std::atomic<uint32_t>& word);

// ---- UART capture (in-process) ----
void uartWrite(const uint8_t* data, size_t size);

}  // namespace sim
