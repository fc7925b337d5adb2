// The supervisor's backstop for a firmware that stopped making HAL calls: on the chip its
// watchdog would still have run out, but a simulated watchdog only runs out inside HAL calls.
#pragma once

#include <cstdint>

namespace sim {

struct SharedState;

class WatchdogBackstop {
public:
    // Virtual time: a child that makes no HAL call for `spinTimeoutMs` of real time while its
    // watchdog runs counts as spinning.
    explicit WatchdogBackstop(uint32_t spinTimeoutMs) : m_spinTimeoutMs(spinTimeoutMs) {}

    // A new child started.
    void childStarted(const SharedState& s);
    // How long the monitor may sleep before it must look again; -1: until something happens.
    int waitMs(const SharedState& s) const;
    // True once, when the child must be ended as by its watchdog.
    bool due(const SharedState& s);
    // The running child was (or is being) ended by the backstop.
    bool fired() const { return m_bFired; }

private:
    uint32_t m_spinTimeoutMs;
    uint32_t m_lastHeartbeat = 0;
    uint64_t m_heartbeatSeenNs = 0;
    bool m_bFired = false;
};

}  // namespace sim
