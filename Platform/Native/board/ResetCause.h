// Why a firmware run ended or began, and what the next start's reset-cause flags get from it:
// a pure function of what the supervisor saw, so every case can be tested without a child.
#pragma once

#include <cstdint>

namespace sim {

enum class ResetCause : uint8_t {
    PowerOn,
    Software,
    Bootloader,
    Watchdog,
    PinReset,
    PowerOff,  // the board lost power (not a start)
    Halted,    // the entry returned
    Crashed,   // killed by a signal or an unexpected exit status
};
const char* resetCauseName(ResetCause cause);

// What the supervisor itself asked of the child before it ended, if anything.
enum class EndRequest : uint8_t { None, PinReset, PowerOff, Stop };

// How a firmware child ended.
struct ChildEnd {
    EndRequest request = EndRequest::None;
    int waitStatus = 0;              // as waitpid gave it
    bool bootloaderRequested = false;  // PB9 high on the wire as it ended
    bool killedByBackstop = false;   // the supervisor ended it for its watchdog
};

ResetCause resetCauseOf(const ChildEnd& end);

// The reset-cause flags a cause adds for the next start (0: none, the board does not restart
// by itself or the cause has flags of its own elsewhere).
uint32_t resetFlagsOf(ResetCause cause);

}  // namespace sim
