// Driver of the AT24 I2C EEPROM (two-byte addresses, 64-byte pages) at bus address 0xA0 + dev.
#pragma once

#include <cstdint>

bool at24_isConnected(uint8_t dev);
bool at24_write(uint8_t dev, uint16_t address, const uint8_t* data, uint32_t length,
                uint32_t timeout);
bool at24_read(uint8_t dev, uint16_t address, uint8_t* data, uint32_t length, uint32_t timeout);
