// The simulated board around the simulated STM32F446: what a test or the simulator's control
// interface can see and do from outside the firmware.
//
// In-process (unit tests): `sim::board()` is the board of the chip that runs inside the test
// process. Virtual time by default: time passes only when the firmware waits (HAL_Delay,
// HAL_WaitForInterrupt, I2C timeouts, a tiny amount per HAL_GetTick/TIM5 read) or when the test
// calls `advance`. A watchdog expiry or a system reset ends the process with one of the exit
// codes below and a line on stderr ("watchdog reset", "system reset"), preceded by the tail of
// the captured UART output, so death tests can match trace lines:
//     EXPECT_EXIT(f(), testing::ExitedWithCode(sim::kExitWatchdogReset), "Assert:");
// Interrupts are delivered on the calling thread at HAL calls and at `deliverInterrupts`,
// never while masked. With the watchdog never started (as in most unit tests), 16.4 s of
// nothing but HAL_WaitForInterrupt ends the process as a watchdog reset too, so a fatal stop
// cannot hang a test.
//
// Model notes: one board clock feeds HAL_GetTick, HAL_Delay and TIM5 (144 000 000 counts/s,
// unless `setTimebaseRate` makes it run fast or slow); HAL_IncTick adds nothing. UART and I2C
// data transfers take no board time; an unanswered I2C probe costs 1 ms. Backup registers
// ignore writes unless HAL_PWR_EnableBkUpAccess was called.
//
// Supervised (board tests, simulator): see Supervisor.h. The same class then views the board
// of a firmware that runs in a child process; every reset starts that child afresh.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "BoardPins.h"
#include "Hal/Hal.h"

namespace sim {

// Exit status of a process whose simulated chip reset or stopped.
inline constexpr int kExitSystemReset = 81;    // HAL_NVIC_SystemReset
inline constexpr int kExitWatchdogReset = 82;  // the independent watchdog ran out
inline constexpr int kExitBootloader = 83;     // system reset with PB9 high: bootloader entry
inline constexpr int kExitHalted = 84;         // a board entry function returned
inline constexpr int kExitStopped = 85;        // asleep, interrupts off, no watchdog: for good

// The board's pins as the board map names them (Platform/Board/BoardPins.h).
using Port = BoardPins::Port;
using Pin = BoardPins::Pin;
inline constexpr int kPortCount = BoardPins::PortCount;

// Pin from the firmware's form: a port address and a single-pin mask (GPIOB, GPIO_PIN_9).
Pin pinOf(GPIO_TypeDef* port, uint16_t mask);
// "PB9" etc.
std::string pinName(Pin pin);

enum class PinMode : uint8_t {
    Input,
    Output,           // push-pull
    OutputOpenDrain,
    Alternate,        // push-pull, owned by a peripheral
    AlternateOpenDrain,
    Analog,
};
enum class Pull : uint8_t { None, Up, Down };

enum class Timer : uint8_t { Tim3, Tim4 };

// One I2C transaction as the bus saw it.
struct I2cTransfer {
    enum Kind : uint8_t { Probe, Write, Read } kind;
    uint16_t device;   // 8-bit bus address
    uint16_t address;  // memory address (Write, Read)
    uint16_t length;   // bytes requested
    HAL_StatusTypeDef result;
};

inline constexpr uint32_t kEepromSize = 32 * 1024;
inline constexpr uint32_t kEepromPageSize = 64;
inline constexpr uint16_t kEepromBusAddress = 0xA0;
// The chip's flash, as a file or memory shared by the supervisor and its children.
inline constexpr uint32_t kFlashSize = HAL_FLASH_SIZE;
// Fills `bytes` (kFlashSize of them) with the content of a new simulated chip's flash: a
// firmware image of 96 KiB (vector table, code-like bytes), then erased flash.
void fillSyntheticFlash(uint8_t* bytes);
// The byte the board fault setImageDamaged flips (inside the synthetic image).
inline constexpr uint32_t kDamagedFlashOffset = 48 * 1024;

// Reset-cause flags the chip shows after each kind of reset (flags add up until cleared).
inline constexpr uint32_t kPowerOnResetFlags = RCC_FLAG_BORRST | RCC_FLAG_PORRST | RCC_FLAG_PINRST;
inline constexpr uint32_t kSoftwareResetFlags = RCC_FLAG_SFTRST | RCC_FLAG_PINRST;
inline constexpr uint32_t kWatchdogResetFlags = RCC_FLAG_IWDGRST | RCC_FLAG_PINRST;
inline constexpr uint32_t kPinResetFlags = RCC_FLAG_PINRST;

struct SharedState;
class Supervisor;

class SimBoard {
public:
    // ---- whole board ----
    // A brand-new board at power-on: pins released, chip peripherals in reset state, EEPROM
    // erased (0xFF) and answering, backup registers 0, reset flags of a power-on, default
    // unique ID, virtual time 0, UART capture empty, no fault scripted. In-process: call it in
    // a fixture's SetUp; the firmware's own static objects are not touched. Supervised: only
    // while no firmware runs.
    void reset();
    // Power lost and back: backup registers cleared, reset flags of a power-on, chip
    // peripherals in reset state; EEPROM, pins driven from outside and unique ID are kept.
    // Supervised: the firmware starts afresh.
    void powerCycle();

    // ---- pins ----
    // Drive an input from outside / stop driving it (it then reads its pull, or low when none).
    void drive(Pin pin, bool high);
    void release(Pin pin);
    bool isDriven(Pin pin) const;
    // The level on the wire: an output's written level, else the outside drive or the pull.
    bool level(Pin pin) const;
    bool level(GPIO_TypeDef* port, uint16_t mask) const { return level(pinOf(port, mask)); }
    PinMode mode(Pin pin) const;
    Pull pull(Pin pin) const;
    bool isOutput(Pin pin) const;  // push-pull or open-drain output
    // The level the firmware last wrote to the pin's output register.
    bool outputLatch(Pin pin) const;

    // Named board signals (port and host numbers as printed on the board: 1-6, 1-2).
    void plugHost(int host, bool present);       // drives PB2 (host 1) / PB1 (host 2)
    void setOvercurrent(int port, bool active);  // active: signal driven low; else released
    void setVbus(bool present);                  // drives PA9
    void setExternalInput(int port, bool high);  // port 1-6 inputs; drives the pin
    void pressRestartButton();    // PB9 driven high; released again at the next reset
    void holdRestartButton();     // PB9 driven high through resets and power cycles
    void releaseRestartButton();
    enum class Button : uint8_t { Released, Pressed, Held };
    Button restartButton() const;
    // The chip's BOOT0 line (the board's jumper): high, every start runs the system bootloader
    // (a board with the chip's ROM: Supervisor.h). Kept by resets and power cycles.
    void setBoot0(bool high);
    bool boot0() const;
    // The option bytes' flash protection, as the system bootloader finds it: a write-protected
    // sector (0-7) refuses erase and write; read protection refuses everything but read
    // unprotect, which clears it (and the flash). Kept by resets and power cycles.
    void setWriteProtected(int sector, bool on);
    uint32_t writeProtectedSectors() const;  // bit n: sector n
    void setReadProtected(bool on);
    bool readProtected() const;
    bool portPower(int port) const;
    bool portData(int port) const;
    int selectedHost() const;     // 1 or 2, from the multiplexer output PC0

    // ---- time ----
    // Lets `ms` of board time pass: interrupts are delivered each millisecond and the watchdog
    // is checked (in-process it may end the process). Supervised: only in lockstep mode.
    void advance(uint32_t ms);
    void advanceUs(uint64_t us);
    uint64_t nowUs() const;        // board time since the board was created or reset
    uint32_t tick() const;         // what HAL_GetTick would return now
    // In-process: real time instead of virtual time (waits sleep, the tick follows the clock).
    void setRealTime(bool on);
    bool realTime() const;

    // ---- EEPROM (AT24C256 at 0xA0) ----
    std::span<uint8_t> eeprom();
    void fillEeprom(uint8_t value);
    // In-process: keep the EEPROM contents in this file from now on (created erased when new;
    // reset() erases it too). False when the file cannot be used.
    bool useEepromFile(const std::string& path);
    // Absent: the chip never acknowledges (persistent until set present again).
    void setEepromPresent(bool present);
    bool eepromPresent() const;
    // The n-th data transfer from now (1 = the next HAL_I2C_Mem_Write/Mem_Read) and the
    // `count - 1` after it are not acknowledged. Probes (IsDeviceReady) do not count.
    void failEepromTransfer(uint32_t nth, uint32_t count = 1);
    // During the n-th write transfer from now only the first `bytesLanding` bytes of the page
    // land; then the chip loses power and stops answering until `restoreEepromPower` (or a
    // board power cycle).
    void cutEepromPowerDuringWrite(uint32_t nthWrite, uint32_t bytesLanding);
    void restoreEepromPower();
    bool eepromPowered() const;
    // Bus held low: every transfer waits out its whole timeout and reports HAL_TIMEOUT.
    void setI2cBusStuck(bool stuck);
    // The EEPROM left mid-read by a chip reset: it drives SDA (PB7) low, so the bus is held as
    // by setI2cBusStuck, until SCL (PB8) has risen `clocks` times (the rest of its byte; 0 lets
    // go at once). Kept by chip resets; a power cycle or board reset ends it.
    void holdEepromSda(uint32_t clocks);
    bool eepromHoldsSda() const;
    // Wire time of one byte with its acknowledge (default 0: transfers take no board time). A
    // transfer whose bytes (addresses included) take longer than its timeout waits out the
    // timeout and reports HAL_TIMEOUT.
    void setI2cByteTimeUs(uint32_t us);
    // Length of the internal write cycle (no acknowledge meanwhile); default 5 ms.
    void setEepromWriteCycleUs(uint32_t us);
    // In-process: the last transfers (at most 4096), oldest first; cleared by clearI2cLog.
    std::vector<I2cTransfer> i2cLog() const;
    void clearI2cLog();

    // ---- backup registers, reset cause, identity, watchdog ----
    // The LSI rate the watchdog runs on from its next start (default 32 kHz; the chip's range is
    // 17 to 47 kHz, where the firmware's reload gives 30.8 to 11.2 s). Kept by chip resets.
    void setLsiHz(uint32_t hz);
    uint32_t backupRegister(uint32_t index) const;
    void setBackupRegister(uint32_t index, uint32_t value);
    uint32_t resetFlags() const;
    void setResetFlags(uint32_t flags);  // as if the last reset had this cause
    void setUniqueId(uint32_t w0, uint32_t w1, uint32_t w2);
    bool watchdogRunning() const;
    uint64_t watchdogRemainingUs() const;  // 0 when not running

    // ---- UART (USART3 transmit) ----
    std::string uart() const;  // everything captured since the last clear
    std::string takeUart();    // and clear
    void clearUart();
    // In-process: also copy every transmitted byte to stderr (default: on when the environment
    // variable TESSARIN_UART_STDERR is set).
    void setUartEcho(bool on);

    // ---- timers ----
    // Board fault of the timebase: TIM5 counts at `rate` times its nominal 144 MHz of board
    // time (1.0 = exact, the default; 1.02 = 2 % fast, 0.98 = 2 % slow), while the tick,
    // HAL_Delay, the watchdog and the other timers keep board time, so the firmware's timer
    // self-test sees the difference. Kept by chip resets and power cycles until set again or
    // the board is reset; a running counter goes on from its current count at the new rate
    // from the time of the call. Rates from 0 to 4000; in-process and supervised alike.
    void setTimebaseRate(double rate);
    // Board fault of the crystal: the HSE never becomes ready (the clock set-up's first step
    // fails). Kept by chip resets until set again or the board is reset.
    void setCrystalFails(bool fails);
    // Board fault of the flash: one byte of the firmware image flipped, so that its image
    // record's CRC no longer matches (the firmware's start-up check). Kept by chip resets.
    void setImageDamaged(bool damaged);
    double timebaseRate() const;
    uint32_t pwmCompare(Timer timer, uint32_t channel) const;  // channel TIM_CHANNEL_1..4
    bool pwmRunning(Timer timer, uint32_t channel) const;
    bool timerInterruptRunning(Timer timer) const;

    // ---- interrupts ----
    // Marks the interrupt pending; it is delivered at the firmware's next delivery point while
    // enabled and unmasked. Safe from any thread, and from a supervisor.
    void raiseIrq(IRQn_Type irq);
    bool irqEnabled(IRQn_Type irq) const;
    bool irqPending(IRQn_Type irq) const;
    bool interruptsMasked() const;  // in-process only (false for a supervisor)
    // In-process: delivers what is pending now (a delivery point the test controls).
    void deliverInterrupts();

    // Views of a board; use `board()` or `Supervisor::board()` rather than making one.
    SimBoard(SharedState* state, uint8_t* eeprom, Supervisor* supervisor)
        : m_pState(state), m_pEeprom(eeprom), m_pSupervisor(supervisor) {}

private:
    uint64_t nowNs() const;

    SharedState* m_pState;
    uint8_t* m_pEeprom;
    Supervisor* m_pSupervisor;  // null in-process
};

// The board of the chip in this process.
SimBoard& board();

// ---- hooks for other simulated peripherals of the chip (e.g. the USB controller) ----
// Marks an interrupt pending and wakes a waiting firmware; any thread of the chip's process.
void raiseIrq(IRQn_Type irq);
// Called on the firmware's thread at every delivery point, before pending interrupts are
// delivered, so a peripheral can raise its interrupt for work that arrived meanwhile. Nothing
// is delivered while a hook runs.
using PollHook = void (*)(void* context);
void addPollHook(PollHook hook, void* context);
void removePollHook(PollHook hook, void* context);
// Wakes a firmware that waits in HAL_WaitForInterrupt or idles in real time.
void wakeChip();

}  // namespace sim
