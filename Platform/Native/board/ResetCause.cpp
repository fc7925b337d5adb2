/*
 * Classifies how a firmware run ended and derives the reset flags for the next start. resetCauseOf
 * checks the supervisor's own request first, then the exit status, then the signal; its result
 * goes to resetFlagsOf.
 */
#include "board/ResetCause.h"

#include <signal.h>
#include <sys/wait.h>

#include "board/SimBoard.h"

namespace sim {

const char* resetCauseName(ResetCause cause) {
    switch (cause) {
    case ResetCause::PowerOn: return "power-on";
    case ResetCause::Software: return "software reset";
    case ResetCause::Bootloader: return "bootloader";
    case ResetCause::Watchdog: return "watchdog reset";
    case ResetCause::PinReset: return "pin reset";
    case ResetCause::PowerOff: return "power off";
    case ResetCause::Halted: return "halted";
    case ResetCause::Crashed: return "crashed";
    }
    return "?";
}

ResetCause resetCauseOf(const ChildEnd& end) {
    if (end.request == EndRequest::PinReset) return ResetCause::PinReset;
    if (end.request == EndRequest::PowerOff || end.request == EndRequest::Stop)
        return ResetCause::PowerOff;
    int const status = end.waitStatus;
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        // The PB9 level decides here, not which of the two codes came: status 81 with
        // bootloaderRequested set gives Bootloader, 83 without it gives Software.
        case kExitSystemReset:
        case kExitBootloader:
            return end.bootloaderRequested ? ResetCause::Bootloader : ResetCause::Software;
        case kExitWatchdogReset: return ResetCause::Watchdog;
        case kExitHalted: return ResetCause::Halted;
        default: return ResetCause::Crashed;
        }
    }
    // SIGKILL by itself counts as a crash; killedByBackstop marks the kill that stands in for the
    // watchdog.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && end.killedByBackstop)
        return ResetCause::Watchdog;
    return ResetCause::Crashed;
}

uint32_t resetFlagsOf(ResetCause cause) {
    switch (cause) {
    case ResetCause::Software:
    case ResetCause::Bootloader: return kSoftwareResetFlags;
    case ResetCause::Watchdog: return kWatchdogResetFlags;
    case ResetCause::PinReset: return kPinResetFlags;
    default: return 0;
    }
}

}  // namespace sim
