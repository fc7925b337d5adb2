// Fixed-point text of a double: the double is taken apart into its integer significand and
// binary exponent, so the rounding to hundredths works on the exact value, with integers only.
#include "TraceTimeStamp.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace traceTimeStamp {

namespace {

constexpr int FractionBits = 52;
constexpr int ExponentBias = 1075;  // 1023 + the 52 fraction bits: value = significand * 2^(e - 1075)
constexpr uint64_t Hundredths = 100;

// Copies text[0, length) into out, cut to size - 1 characters and terminated.
void emit(char* out, size_t size, const char* text, size_t length) {
    if (size == 0) return;
    size_t kept = length < size ? length : size - 1;
    std::memcpy(out, text, kept);
    out[kept] = '\0';
}

// Rounds significand * 100 * 2^exponent to the nearest integer, a tie to the even one; false
// when the result does not fit 64 bits.
bool roundedHundredths(uint64_t significand, int exponent, uint64_t& result) {
    uint64_t scaled = significand * Hundredths;  // below 2^53 * 100 < 2^60
    if (exponent >= 0) {
        if (exponent > 63 || scaled > (UINT64_MAX >> exponent)) return false;
        result = scaled << exponent;
        return true;
    }
    int shift = -exponent;
    if (shift > 63) {  // below a quarter of a hundredth
        result = 0;
        return true;
    }
    uint64_t whole = scaled >> shift;
    uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
    result = whole;
    return true;
}

}  // namespace

size_t formatHundredths(char* out, size_t size, double value, size_t width) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    bool negative = (bits >> 63) != 0;
    int biased = static_cast<int>((bits >> FractionBits) & 0x7FF);
    uint64_t fraction = bits & ((uint64_t{1} << FractionBits) - 1);

    // Sign, digits and point are composed from the right end of text.
    char text[32];
    char* const end = text + sizeof text;
    char* at = end;
    auto prepend = [&at](const char* piece) {
        size_t n = std::strlen(piece);
        at -= n;
        std::memcpy(at, piece, n);
    };

    uint64_t hundredths = 0;
    if (biased == 0x7FF) {
        prepend(fraction != 0 ? "nan" : "inf");
    } else if (biased == 0 ? !roundedHundredths(fraction, 1 - ExponentBias, hundredths)
                           : !roundedHundredths(fraction | (uint64_t{1} << FractionBits),
                                                biased - ExponentBias, hundredths)) {
        negative = false;
        prepend("overflow");
    } else {
        uint64_t whole = hundredths / Hundredths;
        unsigned cents = static_cast<unsigned>(hundredths % Hundredths);
        *--at = static_cast<char>('0' + cents % 10);
        *--at = static_cast<char>('0' + cents / 10);
        *--at = '.';
        do {
            *--at = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
    }
    if (negative) *--at = '-';

    size_t length = static_cast<size_t>(end - at);
    size_t padding = width > length ? width - length : 0;
    // The blanks go straight into out; the text follows as far as it fits.
    size_t blanks = size == 0 ? 0 : (padding < size - 1 ? padding : size - 1);
    std::memset(out, ' ', blanks);
    emit(out + blanks, size - blanks, at, length);
    return padding + length;
}

}  // namespace traceTimeStamp
