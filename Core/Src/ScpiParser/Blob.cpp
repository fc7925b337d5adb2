/*
 * Appends values to one static text and reads them back field by field. Every Blob shares that
 * text, but the read position belongs to the object, so a new Blob starts reading at the beginning
 * of whatever was written last. The write operators add no TAB or LF, so the writer has to supply
 * the terminators that readField() looks for. Number, key and string readers take their field
 * through readField() before checking it, so a refused value is still passed over.
 */
#include "ScpiParser/Blob.h"

#include <cstdio>
#include <limits>

std::string Blob::m_data;

namespace {

// Ten digits are enough for every 32-bit value, up to 4294967295.
constexpr std::size_t MaxNumberDigits = 10;
constexpr std::size_t MaxKeyLength = 10;
constexpr std::size_t MaxStringLength = 256;

// Signed decimal field; int64_t holds every 10-digit magnitude.
bool parseNumber(std::string_view field, int64_t& value) {
    // Only a minus sign is accepted; a plus sign or a blank fails the digit test, and a lone "-"
    // fails as empty.
    bool const negative = !field.empty() && field.front() == '-';
    if (negative) field.remove_prefix(1);
    if (field.empty() || field.size() > MaxNumberDigits) return false;
    int64_t magnitude = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + (c - '0');
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// Checks the range before narrowing: "3000000000" parses, but is refused for a 32-bit int instead
// of turning negative.
template <typename T>
bool readNumber(std::string_view field, T& value) {
    int64_t number = 0;
    if (!parseNumber(field, number)) return false;
    if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        number > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    value = static_cast<T>(number);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Blob& Blob::operator<<(long value) {
    // Room for the longest 64-bit value, 20 characters with its sign, and the closing zero.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    m_data += text;
    return *this;
}

Blob& Blob::operator<<(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    m_data += text;
    return *this;
}

Blob& Blob::operator<<(const std::string& text) {
    m_data += text;
    return *this;
}

Blob& Blob::operator<<(const char* text) {
    if (text) m_data += text;
    return *this;
}

// With "12", TAB, "7", LF, the first call yields "12" and moves to position 3, the second yields
// "7" and reaches the end. Two terminators in a row give an empty field and still succeed. The
// view points into m_data, so it must be used before the text changes.
bool Blob::readField(std::string_view& field) {
    field = std::string_view();
    if (atEnd()) return false;
    std::size_t const start = static_cast<std::size_t>(m_pos);
    std::size_t end = start;
    while (end < m_data.size() && m_data[end] != '\t' && m_data[end] != '\n') ++end;
    if (end >= m_data.size()) {
        // A text cut inside a field: whatever stands there is not trusted.
        stop();
        return false;
    }
    field = std::string_view(m_data.data() + start, end - start);
    m_pos = static_cast<int32_t>(end + 1);
    return true;
}

bool Blob::operator>>(int& value) {
    std::string_view field;
    return readField(field) && readNumber(field, value);
}

bool Blob::operator>>(long& value) {
    std::string_view field;
    return readField(field) && readNumber(field, value);
}

bool Blob::operator>>(std::string& key) {
    std::string_view field;
    if (!readField(field) || field.empty() || field.size() > MaxKeyLength) return false;
    key.assign(field);
    return true;
}

// Unlike readField(), this accepts text that ends without a terminator. With length 4 and "abcdef"
// it stores "abc", returns 3 and leaves "def" for the next read.
unsigned Blob::getline(char* buffer, unsigned length) {
    if (buffer == nullptr || length == 0) return 0;
    unsigned copied = 0;
    while (!atEnd() && copied + 1 < length) {
        char const c = m_data[static_cast<std::size_t>(m_pos)];
        ++m_pos;
        if (c == '\t' || c == '\n') break;
        buffer[copied++] = c;
    }
    buffer[copied] = '\0';
    return copied;
}

// An empty field is a valid string here, while a key must not be empty.
bool Blob::readString(std::string& value) {
    std::string_view field;
    if (!readField(field) || field.size() > MaxStringLength) return false;
    value.assign(field);
    return true;
}

// Needs no terminator, so pairs can follow each other directly; "3F" gives 3 * 16 + 15 = 63.
bool Blob::readHexByte(uint8_t& value) {
    if (m_pos < 0 || static_cast<std::size_t>(m_pos) + 2 > m_data.size()) return false;
    int const high = hexDigit(m_data[static_cast<std::size_t>(m_pos)]);
    int const low = hexDigit(m_data[static_cast<std::size_t>(m_pos) + 1]);
    if (high < 0 || low < 0) return false;
    value = static_cast<uint8_t>(high * 16 + low);
    m_pos += 2;
    return true;
}

bool Blob::skipLineFeed() {
    if (atEnd() || m_data[static_cast<std::size_t>(m_pos)] != '\n') return false;
    ++m_pos;
    return true;
}
