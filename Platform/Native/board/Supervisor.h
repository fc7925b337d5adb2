// The board's supervisor: runs a firmware entry function in a child process started afresh for
// every reset (fork + exec of this same program), while the board state (pins driven from
// outside, EEPROM, backup registers, reset-cause flags, unique ID) lives in memory shared with
// the child and survives. The child's end becomes the next start's reset cause:
//   HAL_NVIC_SystemReset          -> software reset    (SFTRST | PINRST)
//   ... with PB9 high on the wire -> bootloader entry: counted; the next start runs
//                                    `bootloaderEntry` (the chip's ROM; tessarin-sim gives
//                                    the system bootloader); a board without one (test
//                                    programs) starts the firmware again as after a
//                                    software reset
//
// A board with the chip's ROM (`bootloaderEntry` given, as tessarin-sim does) starts as the chip
// does: the ROM when the boot request line is high at the reset (a bootloader entry, BOOT0 held
// high by setBoot0, or PB9 held high from outside: the restart button held through the reset);
// else the flash decides (chip/FlashImage.h): no sound vector table, the chip runs nothing; an
// image of another build, nothing either, with one trace line naming its version (the simulator
// runs only its own build's firmware); else `entry` runs, and its own start-up check decides
// about a bad record: a firmware that stops its core for good (interrupts off before any
// watchdog runs) ends its process, and the board is dark as well. A board that started nothing
// is dark (stats().dark) and off the bus until the next pin reset or power-on. A board without
// the ROM (test programs) always runs `entry`.
//   watchdog ran out              -> watchdog reset    (IWDGRST | PINRST)
//   pressReset()                  -> pin reset         (PINRST)
//   powerOn() / first start       -> power-on reset    (BORRST | PORRST | PINRST)
//   entry returned                -> halted, not restarted
//   crash (signal, other status)  -> crashed, not restarted
//
// A program that supervises must let its children run: call `sim::runBoardChildIfRequested()`
// first thing in main(). The test programs' main (tests/support) does.
//
// Board entries are plain functions registered by name:
//     TESSARIN_BOARD_ENTRY(resetsItself) { HAL_Init(); ...; HAL_NVIC_SystemReset(); }
//     sim::Supervisor sup({.entry = "resetsItself"});
//     sup.start();
//     ASSERT_TRUE(sup.waitForStarts(3, 5000));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/BoardChild.h"
#include "board/ResetCause.h"
#include "board/SimBoard.h"
#include "board/UartCapture.h"
#include "board/WatchdogBackstop.h"
#include "chip/FlashImage.h"
#include "usb/UsbHostPort.h"

namespace sim {

class UsbHostEnd;

struct SupervisorOptions {
    std::string entry;           // registered entry to run
    // Registered entry run instead after a reset into the bootloader (PB9 high), until it
    // resets the chip itself; "": a board without a bootloader, `entry` runs again at once.
    // Given, every start is the chip's (above): the boot request line, then the flash.
    std::string bootloaderEntry;
    bool realTime = false;       // board time follows the clock (the simulator for users)
    bool lockstep = false;       // virtual time passes only through board().advance()
    std::string eepromFile;      // EEPROM contents kept in this file (created 0xFF); "" = memory
    // An open image file of kEepromSize bytes the caller has checked (and locked), used instead
    // of eepromFile; the supervisor takes it over.
    int eepromFd = -1;
    // An open flash image of kFlashSize bytes, taken over as eepromFd is; -1: the supervisor's
    // own, in memory, with the content of a new chip (fillSyntheticFlash).
    int flashFd = -1;
    // stop(): how long an EEPROM write under way (a save of several pages) may take to finish
    // before the firmware is ended; 0: at once, as a power cut would.
    uint32_t stopSaveWaitMs = 0;
    UartSink uart = UartSink::Capture;
    std::string uartFile;
    uint32_t maxStarts = 10000;  // after this many starts the board halts (0: no limit)
    // Virtual time: a child that makes no HAL call for this long (real ms) while its watchdog
    // runs is treated as having let the watchdog run out (it spins without waiting).
    uint32_t spinTimeoutMs = 3000;
};

struct BoardStats {
    uint32_t starts = 0;
    uint32_t powerOns = 0;
    uint32_t softwareResets = 0;
    uint32_t bootloaderEntries = 0;
    uint32_t watchdogResets = 0;
    uint32_t pinResets = 0;
    bool running = false;   // a firmware child is alive
    bool halted = false;    // halted or crashed: nothing runs until powerOn()/pressReset()
    bool dark = false;      // the chip found nothing to start: nothing runs until then either
    bool powered = false;
    int lastExitStatus = 0; // raw waitpid status of the last child
    std::vector<ResetCause> history;  // every end/start cause in order
};

class Supervisor {
public:
    explicit Supervisor(SupervisorOptions options);
    ~Supervisor();  // stop()
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Powers the board on and starts the firmware.
    void start();
    // Ends the firmware and the supervision; board state is kept until destruction.
    void stop();

    // The board of the supervised firmware (pins, EEPROM, faults, backup registers, ...).
    SimBoard& board() { return m_board; }
    // The host end of the board's USB connector. It lives as long as the supervisor: every
    // firmware start gets a fresh channel to it, every end of a firmware unplugs the device.
    UsbHostPort& usb();

    void pressReset();
    void powerOff();  // backup registers lost, EEPROM kept
    void powerOn();
    void powerCycle();

    BoardStats stats() const;
    // The board's change mark: moves when a pin output, the reset history or `signalChange()`
    // changes; `waitForChange` blocks until it moved past `seen` (or the time-out passed).
    uint32_t changeSeq() const;
    void waitForChange(uint32_t seen, uint64_t timeoutNs);
    void signalChange();
    // Real-time waits of the test; false on timeout.
    bool waitForStarts(uint32_t starts, uint32_t timeoutMs);
    bool waitForHalt(uint32_t timeoutMs);
    bool waitForUart(std::string_view text, uint32_t timeoutMs);
    bool waitUntil(const std::function<bool()>& condition, uint32_t timeoutMs);

    // What the firmware transmitted so far (everything written before the call).
    std::string uart();
    std::string takeUart();
    void clearUart();

    // Lockstep: lets the firmware run `ns` more of virtual time and waits until it got there
    // (or it halted). False when the firmware did not get there within 30 s of real time.
    bool advanceNs(uint64_t ns);

    // Wipes the board to a brand-new one; only while stopped or halted.
    void wipeBoard();

    int childPid() const;

    // The flash as the chip reads it now (the board's damage included).
    FlashImage flashImage() const;
    // Called whenever a start finds nothing to run (the board goes dark); on the monitor
    // thread under the supervisor's lock: it must not block or call the supervisor.
    void setDarkListener(std::function<void()> listener);

private:
    void monitor();
    void wakeMonitor();
    void recordReset(ResetCause cause);  // under m_mutex
    void spawn();
    void reap(int status);
    void drainUart();
    bool killChild(EndRequest request);  // false: no child ran
    void letEepromWriteFinish();
    void openFlash();
    bool startsNothing();  // the chip's look at the flash, under m_mutex
    void goDark();         // nothing runs until a pin reset or power cycle; under m_mutex

    SupervisorOptions m_options;
    SharedState* m_pState = nullptr;
    uint8_t* m_pEeprom = nullptr;
    int m_stateFd = -1;
    int m_eepromFd = -1;
    int m_flashFd = -1;
    uint8_t* m_pFlash = nullptr;  // kFlashSize bytes, shared with the children
    int m_wakeFd = -1;  // eventfd: a command for the monitor thread
    UartCapture m_uart;
    SimBoard m_board;
    std::unique_ptr<UsbHostEnd> m_pUsb;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    bool m_bQuit = false;
    bool m_bStarted = false;
    bool m_bWantPower = false;
    EndRequest m_pending = EndRequest::None;
    bool m_bNextInBootloader = false;  // the next start runs the bootloader entry
    std::function<void()> m_darkListener;
    BoardChildProcess m_child;
    uint64_t m_nReaps = 0;
    BoardStats m_stats;
    WatchdogBackstop m_backstop;
};

}  // namespace sim
