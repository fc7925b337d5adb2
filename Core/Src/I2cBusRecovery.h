// Frees an I2C bus that a slave still holds after a reset cut its transfer short.
#pragma once

#include <cstdint>

#include "Hal/Gpio.h"

namespace i2cBus {

// When SCL or SDA reads low: takes both pins as open-drain outputs, clocks SCL until SDA is
// released (at most nine clocks: eight data bits and the acknowledge), then sends a STOP. The
// pins are left released as outputs; the caller hands them back to the peripheral and resets
// it. True when both lines read high at the end.
bool recover(GPIO_TypeDef* port, uint16_t scl, uint16_t sda);

}  // namespace i2cBus
