// 64-bit timebase over the free-running 32-bit TIM5 counter.
#include "Clock.h"

#include "Hal/CriticalSection.h"
#include "Hal/Tim.h"

namespace {

constexpr double CountsPerSecond = 144'000'000.0;
constexpr uint64_t WrapStep = uint64_t{1} << 32;

uint64_t m_cNow = 0;   // extended count at the last update
uint64_t m_cWrap = 0;  // 2^32 per wrap-around seen

}  // namespace

void clockInit() {
    HAL_TIM5_StartFreeRunning(0);
    clockUpdate();
}

void clockUpdate() {
    // Trace lines from the USB interrupt update the timebase too; an update that interrupted
    // this one between reading the counter and storing would count a wrap twice.
    CriticalSection guard;
    uint64_t now = m_cWrap + HAL_TIM5_GetCounter();
    if (now < m_cNow) {
        now += WrapStep;
        m_cWrap += WrapStep;
    }
    m_cNow = now;
}

uint64_t clockGetCurrentTime() {
    CriticalSection guard;
    clockUpdate();
    return m_cNow;
}

uint64_t clockDeltaClock(uint64_t a, uint64_t b) { return a - b; }

double clockGetDifftimeMs(uint64_t a, uint64_t b) {
    // Scaling before dividing keeps whole milliseconds exact.
    return static_cast<double>(a - b) * 1000.0 / CountsPerSecond;
}

uint64_t clockSecondsToTimerClocks(double seconds) {
    double counts = seconds * CountsPerSecond;
    // Negative, NaN and out-of-range inputs have no count; converting them would be undefined.
    if (!(counts > 0.0)) return 0;
    if (counts >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(counts);
}
