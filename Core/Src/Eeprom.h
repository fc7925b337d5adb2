// The settings image in the EEPROM: constants and one sequential stream.
#pragma once

#include <cstdint>

namespace EEPROM {

bool isConnected();
uint32_t computeUserStorageAddr();
uint32_t magicCode();
uint32_t invalidCode();
// Bytes the chip holds; no stream reaches past its end (the chip would wrap to address 0).
uint32_t capacity();

// The settings image at computeUserStorageAddr(): the magic (magicCode() valid, invalidCode()
// emptied), the text's length, both 4 bytes little-endian, then the settings text. A length
// above MaxTextLength is a damaged image: today's largest text is under 1 KiB, so 4 KiB leaves
// room for later versions while a recall stays a few seconds on the 10 kHz bus.
inline constexpr uint32_t MaxTextLength = 4096;

class Stream {
public:
    static bool OpenWrite(uint32_t address, uint32_t size, bool erase = false);
    static bool OpenRead(uint32_t address);
    static bool Write(const uint8_t* data, uint32_t length);
    static bool Read(uint8_t* data, uint32_t length);
    static bool Close();

    static uint32_t m_Address;
    static uint32_t m_processed;
    static uint32_t m_size;
    static bool m_open;
    static bool m_bWriting;  // the open stream is a write stream
};

}  // namespace EEPROM

// Marks the stored settings as empty (the invalid code over the magic).
void invalidateUserStorage();
