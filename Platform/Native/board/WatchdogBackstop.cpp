#include "board/WatchdogBackstop.h"

#include <algorithm>

#include "chip/Chip.h"

namespace sim {

namespace {

constexpr uint64_t kMs = 1'000'000;
// Real time: how far past its deadline a watchdog may be before the supervisor acts itself.
constexpr uint64_t kWatchdogGraceNs = 250 * kMs;
// The monitor looks at a watchdog that is not running (yet) this often, as it cannot see one
// start.
constexpr int kWatchdogLookMs = 250;
constexpr uint64_t kLongestWaitMs = 60'000;

}  // namespace

void WatchdogBackstop::childStarted(const SharedState& s) {
    m_lastHeartbeat = s.heartbeat.load();
    m_heartbeatSeenNs = monotonicNs();
    m_bFired = false;
}

int WatchdogBackstop::waitMs(const SharedState& s) const {
    if (m_bFired) return -1;
    if (!s.iwdgRunning.load()) return kWatchdogLookMs;
    if (!s.realTime.load()) {
        // A child counts as spinning when it made no HAL call between two looks spinTimeoutMs
        // apart at most; looking eight times as often catches it within 1/8 of that late.
        return static_cast<int>(std::max<uint32_t>(1, m_spinTimeoutMs / 8));
    }
    uint64_t const boardNow = monotonicNs() - static_cast<uint64_t>(s.realOffsetNs.load());
    uint64_t const due = s.iwdgDeadlineNs.load() + kWatchdogGraceNs;
    if (due <= boardNow) return 1;
    // Feeding only moves the deadline later, so nothing can be due before this one.
    return static_cast<int>(std::min<uint64_t>((due - boardNow) / kMs + 1, kLongestWaitMs));
}

bool WatchdogBackstop::due(const SharedState& s) {
    if (!s.iwdgRunning.load() || m_bFired) return false;
    uint64_t now = monotonicNs();
    uint32_t beat = s.heartbeat.load();
    if (beat != m_lastHeartbeat || s.childBlocked.load()) {
        m_lastHeartbeat = beat;
        m_heartbeatSeenNs = now;
        return false;
    }
    bool expired = false;
    if (s.realTime.load()) {
        uint64_t boardNow = now - static_cast<uint64_t>(s.realOffsetNs.load());
        expired = boardNow > s.iwdgDeadlineNs.load() + kWatchdogGraceNs;
    } else {
        expired = now - m_heartbeatSeenNs > uint64_t{m_spinTimeoutMs} * kMs;
    }
    m_bFired = expired;
    return expired;
}

}  // namespace sim
