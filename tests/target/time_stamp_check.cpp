// The trace's fixed-point time stamps against newlib-nano's own "%9.2f"/"%8.2f" (the text the
// trace gave while it formatted with printf), on the Cortex-M4F: a small image of its own with
// the firmware's start-up code, linked with newlib-nano's floating-point printf, run in qemu.
// It reports over semihosting and ends with exit code 0 only when every text was the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Hal/Nvic.h"
#include "Hal/Tick.h"
#include "TraceTimeStamp.h"

namespace {

constexpr uint64_t CountsPerMs = 144'000;
constexpr double MaxDeltaMs = 9999.999;

// ARM semihosting, as qemu's -semihosting offers it.
int semihost(int operation, const void* argument) {
    register int r0 asm("r0") = operation;
    register const void* r1 asm("r1") = argument;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void say(const char* text) { semihost(0x04, text); }  // SYS_WRITE0

[[noreturn]] void leave(bool passed) {
    // SYS_EXIT: ADP_Stopped_ApplicationExit ends qemu with 0, anything else with 1.
    semihost(0x18, reinterpret_cast<const void*>(passed ? 0x20026 : 0x20023));
    for (;;) {
    }
}

uint32_t compared = 0;
uint32_t differing = 0;

void compare(double value) {
    for (int width : {8, 9}) {
        char theirs[40];
        char mine[40];
        std::snprintf(theirs, sizeof theirs, "%*.2f", width, value);
        traceTimeStamp::formatHundredths(mine, sizeof mine, value, static_cast<size_t>(width));
        ++compared;
        if (std::strcmp(theirs, mine) != 0 && ++differing <= 10) {
            char line[120];
            std::snprintf(line, sizeof line, "differs: printf [%s] mine [%s]\n", theirs, mine);
            say(line);
        }
    }
}

// Milliseconds as the timebase gives them (Clock.cpp): scaled before dividing.
double millisecondsOf(uint64_t counts) {
    return static_cast<double>(counts) * 1000.0 / 144'000'000.0;
}

void compareCounts(uint64_t counts) {
    compare(millisecondsOf(counts));
    compare(std::min(millisecondsOf(counts), MaxDeltaMs));
}

}  // namespace

int main() {
    const uint64_t table[] = {
        0, 1, 719, 720, 721, 1439, 1440, 1441, 18'000, 54'000, 90'000,
        CountsPerMs - 1, CountsPerMs, CountsPerMs + 720, CountsPerMs * 1000 - 720,
        CountsPerMs * 1000, CountsPerMs * 9'999'999 / 1000, CountsPerMs * 999'999 + 142'560,
        CountsPerMs * 999'999 + 143'280, CountsPerMs * 1'000'000, uint64_t{1} << 32,
        (uint64_t{1} << 32) - 1, uint64_t{1} << 53, (uint64_t{1} << 53) + 720,
        CountsPerMs * 86'400'000, CountsPerMs * 86'400'000 * 365 + 720, UINT64_MAX / 2,
        UINT64_MAX,
    };
    for (uint64_t c : table) compareCounts(c);
    // Every half hundredth of the first 200 ms and its neighbours, where rounding shows.
    for (uint64_t c = 720; c < CountsPerMs * 200; c += 1440) {
        compareCounts(c - 1);
        compareCounts(c);
        compareCounts(c + 1);
    }
    // The same fixed pseudo-random walk over 64-bit counts as the native test.
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20'000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        compareCounts(state >> (state % 64));
    }
    const double others[] = {0.0, -0.0, 0.005, 0.015, 0.125, 2.675, 1.005, 0.995, 9.995,
                             99.995, 9999.994, 9999.995, -0.001, -0.005, -12345.675, 1e-300};
    for (double v : others) compare(v);

    char summary[80];
    std::snprintf(summary, sizeof summary, "time stamps compared: %lu, differing: %lu\n",
                  static_cast<unsigned long>(compared), static_cast<unsigned long>(differing));
    say(summary);
    leave(differing == 0 && compared > 0);
}

// What the start-up code and the system calls expect of the platform, without peripherals.
void HAL_IncTick(void) {}
// A fault ends the check as a failure.
void HAL_FatalFault(uint32_t) { leave(false); }
uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type) { return 0; }
void HAL_NVIC_EnableIRQ(IRQn_Type) {}
void HAL_NVIC_DisableIRQ(IRQn_Type) {}
void HAL_DisableInterrupts(void) { asm volatile("cpsid i" ::: "memory"); }
