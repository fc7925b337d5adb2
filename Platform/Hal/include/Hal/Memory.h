// Raw reads of the chip's memory for the service read command. The firmware decides which
// ranges are readable; this only copies bytes.
#pragma once

#include <cstdint>

// Memory regions of the STM32F446.
inline constexpr uint32_t HAL_FLASH_BASE = 0x08000000u;
inline constexpr uint32_t HAL_FLASH_SIZE = 512u * 1024u;
inline constexpr uint32_t HAL_SYSTEM_MEMORY_BASE = 0x1FFF0000u;
inline constexpr uint32_t HAL_SYSTEM_MEMORY_SIZE = 30u * 1024u;
inline constexpr uint32_t HAL_OTP_BASE = 0x1FFF7800u;
inline constexpr uint32_t HAL_OTP_SIZE = 528u;
inline constexpr uint32_t HAL_SRAM_BASE = 0x20000000u;
inline constexpr uint32_t HAL_SRAM_SIZE = 128u * 1024u;

// Copies `length` bytes starting at `address`; the range must lie inside one region above.
void HAL_MemoryRead(uint32_t address, uint8_t* data, uint32_t length);
