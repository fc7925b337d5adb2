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
constexpr uint32_t WriteCycleMs = 10;
constexpr uint32_t MaxTransfer = 0xFFFF;

uint16_t busAddress(uint8_t dev) { return static_cast<uint16_t>(BusAddress + dev); }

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
        // The chip does not answer during its internal write cycle.
        HAL_Delay(WriteCycleMs);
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
    // The transfer length is 16-bit: a longer read would silently read less than asked.
    if (length > MaxTransfer) return false;
    return HAL_I2C_Mem_Read(&hi2c1, busAddress(dev), address, I2C_MEMADD_SIZE_16BIT, data,
                            static_cast<uint16_t>(length), timeout) == HAL_OK;
}
