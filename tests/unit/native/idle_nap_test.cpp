// The simulated chip's idle nap in real time: it never carries the firmware past its next due
// event, so a loop stepping its LED every 8 ms keeps that pace while the chip sleeps.
#include <gtest/gtest.h>

#include <cstdint>

#include "chip/Chip.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kNone = UINT64_MAX;

struct NapCase {
    const char* what;
    uint64_t epoch;
    uint64_t now;
    uint64_t nextTimer;
    uint64_t end;
};

TEST(IdleNap, EndsAtTheNextEightMsStepOfTheTickOrAnEarlierTimerEvent) {
    const NapCase cases[] = {
        {"just after a step, no timer", 0, 1, kNone, 8 * kMs},
        {"mid-way, no timer", 0, 13 * kMs + 500, kNone, 16 * kMs},
        {"on a step: the next one", 0, 16 * kMs, kNone, 24 * kMs},
        {"steps count from the chip's epoch", 3 * kMs, 4 * kMs, kNone, 11 * kMs},
        {"a timer event before the step", 0, 1 * kMs, 5 * kMs, 5 * kMs},
        {"a timer event after the step", 0, 1 * kMs, 30 * kMs, 8 * kMs},
    };
    for (const NapCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::idleNapEndNs(c.now, c.epoch, c.nextTimer), c.end);
    }
}

// A loop pass that looks at the tick many times, napping at each look, gives the tick more than
// one step per pass: the nap's end is always within one step of where it was taken.
TEST(IdleNap, NeverLastsLongerThanOneStep) {
    for (uint64_t now = 0; now < 40 * kMs; now += 333'333) {
        uint64_t const end = sim::idleNapEndNs(now, 0, kNone);
        EXPECT_GT(end, now);
        EXPECT_LE(end - now, 8 * kMs);
    }
}

}  // namespace
