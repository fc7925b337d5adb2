// Time stamps of the trace log as fixed-point text, without the C library's floating-point
// formatting (which would link its whole decimal conversion into the image).
#pragma once

#include <cstddef>

namespace traceTimeStamp {

// Writes `value` into out[0, size) exactly as snprintf(out, size, "%*.2f", width, value) does
// for every finite value with |value| * 100 below 2^64 (every time difference of the 64-bit
// timebase in milliseconds): the exact binary value rounded to two decimals, a tie to the even
// hundredth, "-" for a negative value (also "-0.00"), blanks on the left up to `width`.
// Infinities and NaNs come out as "inf" and "nan", larger values as "overflow". Returns the
// length of the whole text, as snprintf does, even when it was cut to fit.
size_t formatHundredths(char* out, size_t size, double value, size_t width);

}  // namespace traceTimeStamp
