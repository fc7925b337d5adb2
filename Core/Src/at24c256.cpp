// AT24C256 driver: 32 KiB, two-byte memory addresses, 64-byte write pages.
#include "at24c256.h"

#include <algorithm>

#include "PeripheralHandles.h"

namespace {

constexpr uint16_t BusAddress = 0xA0;
constexpr uint32_t PageSize = 64;
constexpr uint32_t ProbeTrials = 20;
constexpr uint32_t ProbeTimeoutMs = 500;
constexpr uint32_t PageTimeoutMs = 100;
// The longest internal write cycle (tWR) of the compatible parts: 5 ms for the AT24C256C,
// 24LC256 and M24256, up to 20 ms for older low-voltage grades; 30 ms leaves room above that.
constexpr uint32_t WriteCycleLimitMs = 30;
// One acknowledge poll is a START and the address byte, 1 ms at the bus's 10 kHz.
constexpr uint32_t PollTimeoutMs = 10;
// A read goes in pieces of about 120 ms at 10 kHz, each bounded on its own, with the watchdog
// refreshed before each: no length outlasts the watchdog.
constexpr uint32_t ReadPiece = 128;
constexpr uint32_t ReadPieceTimeoutMs = 1000;
// The memory address is 16-bit: a longer read would wrap around onto address 0.
constexpr uint32_t MaxTransfer = 0xFFFF;

uint16_t busAddress(uint8_t dev) { return static_cast<uint16_t>(BusAddress + dev); }

// Acknowledge polling (AT24 datasheets, "Acknowledge Polling"): during its internal write
// cycle the chip does not acknowledge its address; the first acknowledge ends the cycle.
bool writeCycleDone(uint8_t dev) {
    uint32_t const start = HAL_GetTick();
    do {
        if (HAL_I2C_IsDeviceReady(&hi2c1, busAddress(dev), 1, PollTimeoutMs) == HAL_OK) return true;
    } while (HAL_GetTick() - start < WriteCycleLimitMs);
    return false;
}

}  // namespace

bool at24_isConnected(uint8_t dev) {
    return HAL_I2C_IsDeviceReady(&hi2c1, busAddress(dev), ProbeTrials, ProbeTimeoutMs) == HAL_OK;
}

bool at24_write(uint8_t dev, uint16_t address, const uint8_t* data, uint32_t length,
                uint32_t timeout) {
    uint32_t start = HAL_GetTick();
    while (length > 0) {
        // A page write rolls over inside its page, so no chunk may cross a page end.
        uint32_t chunk = std::min(PageSize - address % PageSize, length);
        HAL_IWDG_Refresh(&hiwdg);
        if (HAL_I2C_Mem_Write(&hi2c1, busAddress(dev), address, I2C_MEMADD_SIZE_16BIT,
                              const_cast<uint8_t*>(data), static_cast<uint16_t>(chunk),
                              PageTimeoutMs) != HAL_OK) {
            return false;
        }
        if (!writeCycleDone(dev)) return false;
        address = static_cast<uint16_t>(address + chunk);
        data += chunk;
        length -= chunk;
        if (length == 0) break;
        if (HAL_GetTick() - start >= timeout) return false;
    }
    return true;
}

bool at24_read(uint8_t dev, uint16_t address, uint8_t* data, uint32_t length, uint32_t timeout) {
    HAL_IWDG_Refresh(&hiwdg);
    if (length == 0) return true;
    if (length > MaxTransfer) return false;
    uint32_t const start = HAL_GetTick();
    for (;;) {
        uint32_t const elapsed = HAL_GetTick() - start;
        if (elapsed >= timeout) return false;
        uint32_t const piece = std::min(length, ReadPiece);
        if (HAL_I2C_Mem_Read(&hi2c1, busAddress(dev), address, I2C_MEMADD_SIZE_16BIT, data,
                             static_cast<uint16_t>(piece),
                             std::min(timeout - elapsed, ReadPieceTimeoutMs)) != HAL_OK) {
            return false;
        }
        address = static_cast<uint16_t>(address + piece);
        data += piece;
        length -= piece;
        if (length == 0) return true;
        HAL_IWDG_Refresh(&hiwdg);
    }
}
