// How the end of a firmware child becomes the next start's reset cause and flags, case by case,
// without a child: what the supervisor asked for wins over how the process ended.
#include <gtest/gtest.h>

#include <signal.h>

#include "board/ResetCause.h"
#include "board/SimBoard.h"

namespace {

using sim::ChildEnd;
using sim::EndRequest;
using sim::ResetCause;

constexpr int exited(int code) { return (code & 0xFF) << 8; }  // as waitpid reports an exit
constexpr int killedBy(int signal) { return signal & 0x7F; }

struct Case {
    const char* name;
    ChildEnd end;
    ResetCause cause;
    uint32_t flags;
};

const Case kCases[] = {
    {"SystemReset", {EndRequest::None, exited(sim::kExitSystemReset)}, ResetCause::Software,
     sim::kSoftwareResetFlags},
    {"SystemResetWithBootRequest", {EndRequest::None, exited(sim::kExitSystemReset), true},
     ResetCause::Bootloader, sim::kSoftwareResetFlags},
    {"BootloaderExitWithoutBootRequest", {EndRequest::None, exited(sim::kExitBootloader)},
     ResetCause::Software, sim::kSoftwareResetFlags},
    {"WatchdogRanOut", {EndRequest::None, exited(sim::kExitWatchdogReset)}, ResetCause::Watchdog,
     sim::kWatchdogResetFlags},
    {"EntryReturned", {EndRequest::None, exited(sim::kExitHalted)}, ResetCause::Halted, 0},
    {"OtherExitStatus", {EndRequest::None, exited(2)}, ResetCause::Crashed, 0},
    {"KilledBySomeoneElse", {EndRequest::None, killedBy(SIGKILL)}, ResetCause::Crashed, 0},
    {"Segfault", {EndRequest::None, killedBy(SIGSEGV)}, ResetCause::Crashed, 0},
    {"KilledByTheBackstop", {EndRequest::None, killedBy(SIGKILL), false, true},
     ResetCause::Watchdog, sim::kWatchdogResetFlags},
    {"BackstopButAnotherSignal", {EndRequest::None, killedBy(SIGSEGV), false, true},
     ResetCause::Crashed, 0},
    {"PinResetAsked", {EndRequest::PinReset, killedBy(SIGKILL)}, ResetCause::PinReset,
     sim::kPinResetFlags},
    {"PinResetWhileItResetItself", {EndRequest::PinReset, exited(sim::kExitSystemReset), true},
     ResetCause::PinReset, sim::kPinResetFlags},
    {"PowerOffAsked", {EndRequest::PowerOff, killedBy(SIGKILL)}, ResetCause::PowerOff, 0},
    {"StopAsked", {EndRequest::Stop, exited(sim::kExitWatchdogReset)}, ResetCause::PowerOff, 0},
};

class BoardResetCause : public ::testing::TestWithParam<Case> {};

TEST_P(BoardResetCause, FollowsFromTheChildsEnd) {
    Case const& c = GetParam();
    ResetCause const cause = sim::resetCauseOf(c.end);
    EXPECT_EQ(cause, c.cause) << sim::resetCauseName(cause);
    EXPECT_EQ(sim::resetFlagsOf(cause), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Ends, BoardResetCause, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
