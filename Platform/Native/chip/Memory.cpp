// The chip's readable memory as the service read command sees it: the board's flash, the system
// memory, the OTP area and the SRAM, the last three with fixed, reproducible content.
#include <cstdio>
#include <cstdlib>

#include "Hal/Memory.h"
#include "chip/Chip.h"

static_assert(sim::kFlashSize == HAL_FLASH_SIZE);

namespace {

uint8_t mix(uint32_t x, uint32_t seed) {
    uint32_t h = x * 0x9E3779B1u ^ seed;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return static_cast<uint8_t>(h >> 8);
}

// Flash: a firmware image (vector table, code-like bytes) of 96 KiB, then erased flash.
constexpr uint32_t kImageSize = 96u * 1024u;
constexpr uint32_t kVectorWords = 113;

uint8_t syntheticFlashByte(uint32_t offset) {
    if (offset < kVectorWords * 4) {
        uint32_t word = offset / 4;
        uint32_t value = word == 0 ? HAL_SRAM_BASE + HAL_SRAM_SIZE
                                   : HAL_FLASH_BASE + 0x200u + word * 8u + 1u;  // thumb entries
        return static_cast<uint8_t>(value >> (8 * (offset % 4)));
    }
    if (offset < kImageSize) return mix(offset, 0x0F1A5E00u);
    return 0xFF;
}

uint8_t byteAt(uint32_t address) {
    if (address - HAL_FLASH_BASE < HAL_FLASH_SIZE) {
        const uint8_t* flash = sim::chip().flash;
        uint32_t const offset = address - HAL_FLASH_BASE;
        return flash != nullptr ? flash[offset] : syntheticFlashByte(offset);
    }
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
    for (uint32_t i = 0; i < kFlashSize; ++i) bytes[i] = syntheticFlashByte(i);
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
