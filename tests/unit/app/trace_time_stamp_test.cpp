// The trace's time stamps: the fixed-point text must be the very text that "%9.2f" / "%8.2f"
// gave, for every value the timebase can produce (ties to the even hundredth, widths, cuts).
// The C library's own formatting is the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Clock.h"
#include "STMTrace.h"
#include "board/SimBoard.h"
#include "TraceTimeStamp.h"

namespace {

using sim::board;

constexpr uint64_t CountsPerMs = 144'000;  // the timebase counts at the 144 MHz core clock
constexpr double MaxDeltaMs = 9999.999;    // the trace's cap of the delta

std::string reference(double value, int width) {
    char text[64];
    std::snprintf(text, sizeof text, "%*.2f", width, value);
    return text;
}

std::string formatted(double value, size_t width) {
    char text[64];
    size_t length = traceTimeStamp::formatHundredths(text, sizeof text, value, width);
    EXPECT_EQ(length, std::strlen(text));
    return text;
}

// Both widths the trace uses, and none.
void expectSameText(double value, const std::string& what) {
    for (int width : {0, 8, 9}) {
        ASSERT_EQ(formatted(value, static_cast<size_t>(width)), reference(value, width))
            << what << " width " << width;
    }
}

// Milliseconds exactly as the trace computes them from a timebase difference.
double millisecondsOf(uint64_t counts) { return clockGetDifftimeMs(counts, 0); }

TEST(TraceTimeStamp, TableOfTimebaseDifferencesReadsAsPrintfDid) {
    const uint64_t counts[] = {
        0, 1, 719, 720, 721, 1439, 1440, 1441,         // around the first hundredth and its half
        18'000, 54'000, 90'000,                        // 0.125, 0.375, 0.625 ms: exact binary ties
        CountsPerMs - 1, CountsPerMs, CountsPerMs + 720,
        CountsPerMs * 1000 - 720, CountsPerMs * 1000,  // a second, just below and at
        CountsPerMs * 9'999'999 / 1000,                // the delta cap itself
        CountsPerMs * 999'999 + 142'560,               // 999999.99 ms: the total's width is full
        CountsPerMs * 999'999 + 143'280,               // 999999.995 ms: rounds up into 7 digits
        CountsPerMs * 1'000'000,                       // 1e6 ms: wider than 9 characters
        uint64_t{1} << 32, (uint64_t{1} << 32) - 1,    // the 32-bit counter's wrap
        uint64_t{1} << 53, (uint64_t{1} << 53) + 720,  // counts no longer exact in a double
        CountsPerMs * 86'400'000,                      // a day
        CountsPerMs * 86'400'000 * 365 + 720,          // a year, on a half hundredth
        UINT64_MAX / 2, UINT64_MAX,                    // the timebase's end
    };
    for (uint64_t c : counts) expectSameText(millisecondsOf(c), "counts " + std::to_string(c));
}

TEST(TraceTimeStamp, EveryHalfHundredthOfTheFirstSecondsReadsAsPrintfDid) {
    // Halves are where a wrong rounding shows; their neighbours one count away too.
    for (uint64_t c = 720; c < CountsPerMs * 3000; c += 1440) {
        for (uint64_t n : {c - 1, c, c + 1}) {
            expectSameText(millisecondsOf(n), "counts " + std::to_string(n));
        }
    }
}

TEST(TraceTimeStamp, ScatteredDifferencesOverTheWholeTimebaseReadAsPrintfDid) {
    // A fixed pseudo-random walk over 64-bit counts of every magnitude (no seed from outside).
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 200'000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        uint64_t c = state >> (state % 64);
        expectSameText(millisecondsOf(c), "counts " + std::to_string(c));
        expectSameText(std::min(millisecondsOf(c), MaxDeltaMs), "capped " + std::to_string(c));
    }
}

TEST(TraceTimeStamp, OtherDoublesReadAsPrintfDid) {
    const double values[] = {
        0.0, -0.0, 0.005, 0.015, 0.125, 2.675, 1.005, 0.994999, 0.995, 9.995, 99.995,
        MaxDeltaMs, 9999.994, 9999.995, -0.001, -0.005, -1.5, -12345.675,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::epsilon(), 1e-300, 0.5e-2, 1e15 + 0.125, 1.5e16,
        9.007199254740993e15, 1.8e17,
    };
    for (double v : values) {
        char what[40];
        std::snprintf(what, sizeof what, "%a", v);
        expectSameText(v, what);
    }
}

TEST(TraceTimeStamp, CutTextsAndLengthsMatchSnprintf) {
    const double values[] = {0.0, 3.14159, 1234567.891, -2.5};
    for (double v : values) {
        for (size_t width : {0u, 9u, 14u}) {
            for (size_t size = 0; size <= 16; ++size) {
                char mine[17];
                char theirs[17];
                std::memset(mine, '#', sizeof mine);
                std::memset(theirs, '#', sizeof theirs);
                size_t length = traceTimeStamp::formatHundredths(mine, size, v, width);
                int expected = std::snprintf(theirs, size, "%*.2f", static_cast<int>(width), v);
                EXPECT_EQ(length, static_cast<size_t>(expected)) << v << " size " << size;
                EXPECT_EQ(std::string(mine, sizeof mine), std::string(theirs, sizeof theirs))
                    << v << " width " << width << " size " << size;
            }
        }
    }
}

TEST(TraceTimeStamp, NonFiniteAndOutOfRangeValuesAreNamed) {
    EXPECT_EQ(formatted(std::numeric_limits<double>::infinity(), 5), "  inf");
    EXPECT_EQ(formatted(-std::numeric_limits<double>::infinity(), 0), "-inf");
    EXPECT_EQ(formatted(std::numeric_limits<double>::quiet_NaN(), 0), "nan");
    EXPECT_EQ(formatted(1e20, 9), " overflow");
}

// A whole trace line: its head is the old "%9.2f ms (%8.2f ms)  " layout. Reading the simulated
// timebase lets a little board time pass, so the counts the trace read are known only between
// two readings around it; the stamps must lie in that bracket.
TEST(TraceTimeStamp, TraceLineHeadIsThePrintfHead) {
    board().reset();
    clockInit();
    uint64_t startLow = clockGetCurrentTime();
    TraceInit();
    TraceSetLevel(5);
    uint64_t startHigh = clockGetCurrentTime();
    uint64_t lastLow = startLow;
    uint64_t lastHigh = startHigh;
    const uint64_t stepsUs[] = {5, 1'005, 125, 999'995, 20'000'000, 3'333, 0, 7'777'777};
    for (uint64_t us : stepsUs) {
        board().advanceUs(us);
        board().clearUart();
        uint64_t nowLow = clockGetCurrentTime();
        TraceTrace(5, "step");
        uint64_t nowHigh = clockGetCurrentTime();
        std::string line = board().takeUart();

        double total = -1;
        double delta = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf ms (%lf ms)", &total, &delta), 2) << line;
        char head[96];
        std::snprintf(head, sizeof head, "%9.2f ms (%8.2f ms)  step\r\n", total, delta);
        EXPECT_EQ(line, head);
        EXPECT_GE(total, std::floor(clockGetDifftimeMs(nowLow, startHigh) * 100) / 100) << line;
        EXPECT_LE(total, std::ceil(clockGetDifftimeMs(nowHigh, startLow) * 100) / 100) << line;
        double deltaLow = std::min(clockGetDifftimeMs(nowLow, lastHigh), MaxDeltaMs);
        double deltaHigh = std::min(clockGetDifftimeMs(nowHigh, lastLow), MaxDeltaMs);
        EXPECT_GE(delta, std::floor(deltaLow * 100) / 100) << line;
        EXPECT_LE(delta, std::ceil(deltaHigh * 100) / 100 + 0.001) << line;
        lastLow = nowLow;
        lastHigh = nowHigh;
    }
}

}  // namespace
