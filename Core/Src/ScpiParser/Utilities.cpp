/*
 * Recognises, converts and rewrites short ASCII texts, with no locale and no state kept between
 * calls. Number works on a raw character range and advances the caller's position, whereas the
 * other tests judge a whole text and accept no partial match. Case is folded through a single
 * toUpper, so iequals, isMinMaxDef and str_toupper agree on which letters are equal. strip copies
 * what stripped returns; the view from stripped points into the caller's text and is valid only as
 * long as that text.
 */
#include "ScpiParser/Utilities.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlnum(char c) { return isDigit(c) || isUpper(c) || isLower(c); }
// Characters outside a to z, including bytes above 127, come back unchanged.
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool Number(const char*& position, const char* end, int32_t* out) {
    if (out) *out = 0;
    if (position == nullptr || position >= end || !isDigit(*position)) return false;
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    while (position < end && isDigit(*position)) {
        // Once saturated the rest of the run is still consumed.
        if (value < limit) value = value * 10 + (*position - '0');
        // Before the step value is at most 2147483646, so it can reach 21474836469, which 64 bits
        // hold, before it is cut to the limit.
        if (value > limit) value = limit;
        ++position;
    }
    if (out) *out = static_cast<int32_t>(value);
    return true;
}

bool isInteger(std::string_view text, int32_t* out, bool* overflow) {
    if (overflow) *overflow = false;
    std::size_t pos = 0;
    bool const negative = !text.empty() && text[0] == '-';
    if (negative) pos = 1;
    // An empty text and a lone '-' hold no digit. On a false result out keeps its old value,
    // unlike in Number, which zeroes it.
    if (pos >= text.size()) return false;
    // Magnitude limit: 2147483648 is representable only with the minus sign.
    uint64_t const limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t magnitude = 0;
    bool tooLarge = false;
    for (; pos < text.size(); ++pos) {
        char const c = text[pos];
        if (!isDigit(c)) return false;
        // Past the limit the magnitude stops growing, so long input cannot wrap it, but the scan
        // goes on: 99999999999x is still rejected, with overflow left false.
        if (!tooLarge) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
            if (magnitude > limit) tooLarge = true;
        }
    }
    if (tooLarge) {
        magnitude = limit;
        if (overflow) *overflow = true;
    }
    // The sign is applied in 64 bits because the magnitude 2147483648 does not fit int32_t until
    // it is negated.
    if (out) {
        *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                        : static_cast<int32_t>(magnitude);
    }
    return true;
}

bool isHexNumber(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isHexDigit(c)) return false;
    return true;
}

bool isBinNumber(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c != '0' && c != '1') return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toUpper(a[i]) != toUpper(b[i])) return false;
    return true;
}

std::string toString(ByteView view) { return std::string(view.data(), view.size()); }

std::string str_toupper(std::string text) {
    for (char& c : text) c = toUpper(c);
    return text;
}

std::string strip(const std::string& text, char c) { return std::string(stripped(text, c)); }

std::string_view stripped(std::string_view text, char c) {
    std::size_t const first = text.find_first_not_of(c);
    // The text is empty or holds nothing but c; substr would throw on npos.
    if (first == std::string_view::npos) return std::string_view();
    std::size_t const last = text.find_last_not_of(c);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t const colon = text.find(':', start);
        if (colon == std::string::npos) {
            // The piece after the last ':' always counts, even when empty.
            pieces.emplace_back(text, start);
            return pieces;
        }
        // ":A::B" gives A and B, "A:" gives A and an empty piece, and an empty text gives one
        // empty piece.
        if (colon > start) pieces.emplace_back(text, start, colon - start);
        start = colon + 1;
    }
}

std::string replace(std::string text, const std::string& search, const std::string& replacement) {
    // An empty search string is found at every position, so the loop below would not end.
    if (search.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Inserted text is not searched again, so replacing "a" with "aa" terminates.
        pos += replacement.size();
    }
    return text;
}

bool matchNameBlanksAllowed(const std::string& text) {
    if (text.empty()) return false;
    // A backslash only as the first of the pair \n (backslash, n); checked in place rather than
    // on a copy with each pair replaced.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size() || text[i + 1] != 'n') return false;
            ++i;
        } else if (!(isAlnum(c) || c == '-' || c == '_' || c == '$' || c == ' ')) {
            return false;
        }
    }
    return true;
}

bool isMinMaxDef(std::string_view text) {
    return iequals(text, "MIN") || iequals(text, "MAX") || iequals(text, "DEF");
}

void appendBlockHeader(std::vector<uint8_t>& out, uint32_t count) {
    // '#', the length digit, and up to ten digits for the largest uint32_t.
    char header[2 + 10];
    char* const end = std::to_chars(header + 2, header + sizeof header, count).ptr;
    header[0] = '#';
    // A count of 1234 has four digits and gives #41234.
    header[1] = static_cast<char>('0' + (end - (header + 2)));
    // resize and copy rather than a range insert, which would be inlined here in full.
    std::size_t const start = out.size();
    out.resize(start + static_cast<std::size_t>(end - header));
    std::copy(header, end, out.begin() + static_cast<std::ptrdiff_t>(start));
}
