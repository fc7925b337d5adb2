// The settings image in the EEPROM and the one sequential stream through which it is written
// and read.
#include "Eeprom.h"

#include "at24c256.h"

namespace {

constexpr uint8_t Device = 0;
// A byte with its acknowledge takes 0.9 ms on the 10 kHz bus, a page's write cycle at most
// 30 ms more per 64 bytes: 2 ms per byte on top of a fixed second leaves room at any length.
constexpr uint32_t TransferTimeoutMs = 1000;
constexpr uint32_t TimeoutMsPerByte = 2;
constexpr uint32_t ChipBytes = 32 * 1024;

// Whether [address, address + length) lies inside the chip.
bool fits(uint32_t address, uint32_t length) {
    return address <= ChipBytes && length <= ChipBytes - address;
}

uint32_t timeoutMs(uint32_t length) { return TransferTimeoutMs + TimeoutMsPerByte * length; }

}  // namespace

namespace EEPROM {

bool isConnected() { return at24_isConnected(Device); }
uint32_t computeUserStorageAddr() { return 0; }
uint32_t magicCode() { return 0x17346FCC; }
uint32_t invalidCode() { return 0xDEADDEAD; }
uint32_t capacity() { return ChipBytes; }

uint32_t Stream::m_Address = 0;
uint32_t Stream::m_processed = 0;
uint32_t Stream::m_size = 0;
bool Stream::m_open = false;
bool Stream::m_bWriting = false;

bool Stream::OpenWrite(uint32_t address, uint32_t size, bool erase) {
    if (m_open) return false;
    // An image that does not fit would wrap around and overwrite its own beginning.
    if (!fits(address, size)) return false;
    if (!isConnected()) return false;
    m_Address = address;
    m_size = size;
    m_processed = 0;
    m_bWriting = true;
    m_open = true;
    return true;
}

bool Stream::OpenRead(uint32_t address) {
    if (m_open) return false;
    if (address > ChipBytes) return false;
    if (!isConnected()) return false;
    m_Address = address;
    m_size = 0;
    m_processed = 0;
    m_bWriting = false;
    m_open = true;
    return true;
}

bool Stream::Write(const uint8_t* data, uint32_t length) {
    if (!m_open || !m_bWriting) return false;
    // Nothing beyond the announced size: the open checked only that much against the chip.
    if (length > m_size - m_processed || (length > 0 && data == nullptr)) {
        Close();
        return false;
    }
    if (length > 0 &&
        !at24_write(Device, static_cast<uint16_t>(m_Address), data, length, timeoutMs(length))) {
        Close();
        return false;
    }
    m_Address += length;
    m_processed += length;
    if (m_processed >= m_size) Close();
    return true;
}

bool Stream::Read(uint8_t* data, uint32_t length) {
    if (!m_open || m_bWriting) return false;
    if (!fits(m_Address, length) || (length > 0 && data == nullptr) ||
        !at24_read(Device, static_cast<uint16_t>(m_Address), data, length, timeoutMs(length))) {
        Close();
        return false;
    }
    m_Address += length;
    return true;
}

bool Stream::Close() {
    m_open = false;
    m_bWriting = false;
    return true;
}

}  // namespace EEPROM

void invalidateUserStorage() {
    // Only a stream opened here is closed here; an open stream of someone else stays theirs.
    if (!EEPROM::Stream::OpenWrite(EEPROM::computeUserStorageAddr(), 4)) return;
    uint32_t code = EEPROM::invalidCode();
    const uint8_t bytes[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
    EEPROM::Stream::Write(bytes, sizeof bytes);
    EEPROM::Stream::Close();
}
