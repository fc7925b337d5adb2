// The settings text: one shared buffer, appended to when writing, read through a position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Blob {
public:
    Blob& operator<<(long value);
    Blob& operator<<(unsigned int value);
    Blob& operator<<(const std::string& text);  // appends text as it is (separators, strings)
    Blob& operator<<(const char* text);
    // One numeric field (up to TAB or LF; at most 10 digits after an optional '-'). The field and
    // its terminator are consumed in any case. Returns false when the field is empty, not a
    // number, too long, out of range or cut off by the end; the value is then left unchanged.
    bool operator>>(int& value);
    bool operator>>(long& value);
    // One key field (at most 10 characters), consumed like a numeric field.
    bool operator>>(std::string& key);
    // `length` is the buffer size: copies at most length - 1 characters until TAB, LF or the
    // end, consumes that terminator and always stores the closing zero. Returns the count copied.
    unsigned getline(char* buffer, unsigned length);
    // A string value: up to TAB or LF, at most 256 characters.
    bool readString(std::string& value);
    // Two hexadecimal characters; nothing is consumed when they are not.
    bool readHexByte(uint8_t& value);
    // Consumes one LF when it stands at the read position.
    bool skipLineFeed();
    bool atEnd() const { return m_pos < 0 || static_cast<std::size_t>(m_pos) >= m_data.size(); }
    // Gives up on the rest of the text: every later read finds the end.
    void stop() { m_pos = static_cast<int32_t>(m_data.size()); }

    static std::string m_data;
    int32_t m_pos = 0;

private:
    // The characters up to the next TAB or LF, which is consumed. A field that runs into the end
    // of the text is refused (the text was cut) and ends the reading.
    bool readField(std::string_view& field);
};
