// I2C master with memory-addressed transfers (the EEPROM bus).
#pragma once

#include <cstdint>

#include "Hal/Status.h"

// Describes an I2C master through a handle that pairs a peripheral with its bus settings, and
// declares calls that reach a device's memory by address. Point the handle's Instance at I2C1 and
// fill in Init, pass it to HAL_I2C_Init, then use the same handle for the transfers. Each call
// reports its result as a HAL_StatusTypeDef.
struct I2C_TypeDef;
extern I2C_TypeDef HalI2c1;
inline I2C_TypeDef* const I2C1 = &HalI2c1;

inline constexpr uint32_t I2C_DUTYCYCLE_2 = 0;
inline constexpr uint32_t I2C_DUTYCYCLE_16_9 = 1;
inline constexpr uint32_t I2C_ADDRESSINGMODE_7BIT = 0;
inline constexpr uint32_t I2C_ADDRESSINGMODE_10BIT = 1;
inline constexpr uint32_t I2C_DUALADDRESS_DISABLE = 0;
inline constexpr uint32_t I2C_GENERALCALL_DISABLE = 0;
inline constexpr uint32_t I2C_NOSTRETCH_DISABLE = 0;
// The value is the width of the memory address in bytes, so 2 goes with a 16-bit address.
inline constexpr uint16_t I2C_MEMADD_SIZE_8BIT = 1;
inline constexpr uint16_t I2C_MEMADD_SIZE_16BIT = 2;

struct I2C_InitTypeDef {
    // The default of 0 is no bus speed, so the caller has to set this before HAL_I2C_Init.
    uint32_t ClockSpeed = 0;
    uint32_t DutyCycle = I2C_DUTYCYCLE_2;
    uint32_t OwnAddress1 = 0;
    uint32_t AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    uint32_t DualAddressMode = I2C_DUALADDRESS_DISABLE;
    uint32_t OwnAddress2 = 0;
    uint32_t GeneralCallMode = I2C_GENERALCALL_DISABLE;
    uint32_t NoStretchMode = I2C_NOSTRETCH_DISABLE;
};

struct I2C_HandleTypeDef {
    I2C_TypeDef* Instance = nullptr;
    I2C_InitTypeDef Init;
};

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c);
// Polls the device address until it acknowledges, at most `trials` times within `timeout` ms.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                        uint32_t trials, uint32_t timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                    uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                    uint16_t size, uint32_t timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* hi2c, uint16_t devAddress,
                                   uint16_t memAddress, uint16_t memAddSize, uint8_t* data,
                                   uint16_t size, uint32_t timeout);
