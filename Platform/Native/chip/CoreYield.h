// Spins that look for the next message without sleeping give the core away between looks, and
// end as soon as the core turns out to be wanted by somebody else.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace sim {

// Longer than a yield that found nobody else to run (about 1 us), shorter than one that ran
// another thread (two switches and that thread's work).
inline constexpr int64_t kBusyCoreYieldNs = 20'000;

// Yields the core to whoever waits for it. True when another thread ran meanwhile: the core is
// busy, and a spin on it only takes time from other work (the other simulated devices of a
// fleet), so the spinner should sleep instead.
inline bool yieldFoundCoreBusy() {
    timespec before;
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &after);
    int64_t const ns = (after.tv_sec - before.tv_sec) * 1'000'000'000 + (after.tv_nsec - before.tv_nsec);
    return ns > kBusyCoreYieldNs;
}

}  // namespace sim
