// The settings text: one shared buffer, appended to when writing, read through a position.
#pragma once

#include <cstdint>
#include <string>

class Blob {
public:
    Blob& operator<<(long value);
    Blob& operator<<(unsigned int value);
    Blob& operator<<(const std::string& text);  // appends text as it is (separators, strings)
    // One numeric field (up to TAB, LF or the end, at most 10 characters). Returns false when the
    // field is empty, not a number or out of range; the value is then left unchanged.
    bool operator>>(int& value);
    bool operator>>(long& value);
    // One key field (at most 10 characters).
    bool operator>>(std::string& key);
    // Copies up to `length` characters until TAB, LF or the end; the terminator is consumed.
    unsigned getline(char* buffer, unsigned length);
    // A string value: up to TAB or LF, at most 256 characters.
    bool readString(std::string& value);
    // Two hexadecimal characters.
    bool readHexByte(uint8_t& value);
    // Consumes one LF when it stands at the read position.
    bool skipLineFeed();
    bool atEnd() const { return m_pos < 0 || static_cast<std::size_t>(m_pos) >= m_data.size(); }

    static std::string m_data;
    int32_t m_pos = 0;
};
