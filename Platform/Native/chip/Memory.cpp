// The chip's readable memory as the service read command sees it: the board's flash, the system
// memory, the OTP area and the SRAM, the last three with fixed, reproducible content.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Hal/ImageRecord.h"
#include "Hal/Memory.h"
#include "chip/Chip.h"

namespace {

uint8_t mix(uint32_t x, uint32_t seed) {
    uint32_t h = x * 0x9E3779B1u ^ seed;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return static_cast<uint8_t>(h >> 8);
}

// Flash: a firmware image (vector table, its image record, code-like bytes) of 96 KiB, then
// erased flash. The record is the simulator's own build's, so the firmware's start-up check
// passes, unless the board's fault damages the image.
constexpr uint32_t kImageSize = 96u * 1024u;
constexpr uint32_t kVectorWords = 113;

uint8_t imageByte(uint32_t offset);

// The record's bytes, the CRC computed once over the synthetic image.
const uint8_t* recordBytes() {
    static uint8_t bytes[sizeof(HalImageRecord)] = {};
    static bool made = false;
    if (made) return bytes;
    HalImageRecord record{HAL_IMAGE_RECORD_MAGIC, TESSARIN_VERSION_MAJOR, TESSARIN_VERSION_MINOR,
                          TESSARIN_VERSION_PATCH, HAL_IMAGE_RECORD_LAYOUT, TESSARIN_USB_VID,
                          TESSARIN_USB_PID,       kImageSize,             0};
    std::memcpy(bytes, &record, sizeof record);
    made = true;  // imageByte reads the record with the CRC field zero from here on
    uint32_t crc = 0;
    for (uint32_t at = 0; at < kImageSize; ++at) {
        uint8_t const b = imageByte(at);
        crc = HAL_ImageCrc32(crc, &b, 1);
    }
    record.crc = crc;
    std::memcpy(bytes, &record, sizeof record);
    return bytes;
}

bool imageDamaged() { return sim::chip().state != nullptr && sim::state().imageDamaged.load(); }

// The flash as this build made it, without the board's damage.
uint8_t imageByte(uint32_t offset) {
    if (offset - HAL_IMAGE_RECORD_OFFSET < sizeof(HalImageRecord)) {
        return recordBytes()[offset - HAL_IMAGE_RECORD_OFFSET];
    }
    if (offset < kVectorWords * 4) {
        uint32_t word = offset / 4;
        uint32_t value = word == 0 ? HAL_SRAM_BASE + HAL_SRAM_SIZE
                                   : HAL_FLASH_BASE + 0x200u + word * 8u + 1u;  // thumb entries
        return static_cast<uint8_t>(value >> (8 * (offset % 4)));
    }
    if (offset < kImageSize) return mix(offset, 0x0F1A5E00u);
    return 0xFF;
}

// The board's flash (its file, or the image in memory where a program gives none), with the
// board's damage.
uint8_t flashByte(uint32_t offset) {
    const uint8_t* flash = sim::chip().flash;
    uint8_t const byte = flash != nullptr ? flash[offset] : imageByte(offset);
    return offset == sim::kDamagedFlashOffset && imageDamaged() ? static_cast<uint8_t>(~byte) : byte;
}

uint8_t byteAt(uint32_t address) {
    if (address - HAL_FLASH_BASE < HAL_FLASH_SIZE) return flashByte(address - HAL_FLASH_BASE);
    if (address - HAL_SYSTEM_MEMORY_BASE < HAL_SYSTEM_MEMORY_SIZE) {
        return mix(address - HAL_SYSTEM_MEMORY_BASE, 0xB007B007u);
    }
    if (address - HAL_OTP_BASE < HAL_OTP_SIZE) return 0xFF;  // never programmed
    if (address - HAL_SRAM_BASE < HAL_SRAM_SIZE) return mix(address - HAL_SRAM_BASE, 0x5A4D0000u);
    return 0;
}

bool inside(uint64_t address, uint64_t length, uint64_t base, uint64_t size) {
    return address >= base && address + length <= base + size;
}

}  // namespace

void sim::fillSyntheticFlash(uint8_t* bytes) {
    for (uint32_t i = 0; i < kFlashSize; ++i) bytes[i] = imageByte(i);
}

void HAL_MemoryRead(uint32_t address, uint8_t* data, uint32_t length) {
    if (length == 0) return;
    bool ok = inside(address, length, HAL_FLASH_BASE, HAL_FLASH_SIZE) ||
              inside(address, length, HAL_SYSTEM_MEMORY_BASE, HAL_SYSTEM_MEMORY_SIZE) ||
              inside(address, length, HAL_OTP_BASE, HAL_OTP_SIZE) ||
              inside(address, length, HAL_SRAM_BASE, HAL_SRAM_SIZE);
    if (!ok || data == nullptr) {
        // On the chip this would be a bus fault; the firmware checks ranges before reading.
        std::fprintf(stderr, "HAL_MemoryRead: 0x%08x + %u is outside every memory region\n",
                     address, length);
        std::abort();
    }
    for (uint32_t i = 0; i < length; ++i) data[i] = byteAt(address + i);
}
