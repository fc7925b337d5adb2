// Spins that look for the next message without sleeping (the simulated chip's loop after
// activity, the host end's I/O thread, the SCPI bridge, a synchronous transfer's caller) give
// the core away between looks, and stop spinning for a while once the core turns out busy: on a
// machine shared by many simulated devices a spin only delays the others and gains nothing.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace sim {

// A yield that found nobody else to run takes about 1 us, and one that ran a thread of the same
// device (its share of a message) some 10 to 50 us; a yield that took longer waited for other
// work: the core is busy.
inline constexpr int64_t kBusyCoreYieldNs = 200'000;
// How long a thread does not spin after a spin found its core busy; then its next spin looks
// again.
inline constexpr int64_t kBusyCoreBackoffNs = 5'000'000;

inline int64_t coreClockNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One thread's permission to spin.
class SpinGate {
public:
    // Whether the thread may spin now.
    bool isOpen() const { return m_closedUntilNs == 0 || coreClockNs() >= m_closedUntilNs; }

    // Between two looks of a spin: yields the core, so that a thread woken on it runs first.
    // False when the spin has to end, its core being busy; the gate then stays closed for a
    // while.
    bool yieldBetweenLooks() {
        int64_t const before = coreClockNs();
        sched_yield();
        int64_t const after = coreClockNs();
        if (after - before <= kBusyCoreYieldNs) return true;
        m_closedUntilNs = after + kBusyCoreBackoffNs;
        return false;
    }

private:
    int64_t m_closedUntilNs = 0;
};

}  // namespace sim
