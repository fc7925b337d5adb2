// Bus clear (I2C-bus specification UM10204 3.1.16): a slave that was sending a 0 bit when the
// master reset keeps SDA low and waits for SCL; clocked on, it finishes its byte, sees no
// acknowledge and lets go.
#include "I2cBusRecovery.h"

#include "Hal/Hal.h"

namespace {

constexpr int MaxClocks = 9;

bool high(GPIO_TypeDef* port, uint16_t pin) { return HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET; }

// Each level held 1 ms: the bus has no lowest clock rate, and this runs only on a held bus.
void drive(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState level) {
    HAL_GPIO_WritePin(port, pin, level);
    HAL_Delay(1);
}

}  // namespace

namespace i2cBus {

bool recover(GPIO_TypeDef* port, uint16_t scl, uint16_t sda) {
    if (high(port, scl) && high(port, sda)) return true;
    // Released (latch high) before the pins start driving.
    HAL_GPIO_WritePin(port, scl | sda, GPIO_PIN_SET);
    GPIO_InitTypeDef init;
    init.Pin = scl | sda;
    init.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_Init(port, &init);
    for (int clock = 0; clock < MaxClocks && !high(port, sda); ++clock) {
        drive(port, scl, GPIO_PIN_RESET);
        drive(port, scl, GPIO_PIN_SET);
    }
    // STOP: SDA rises while SCL is high.
    drive(port, scl, GPIO_PIN_RESET);
    drive(port, sda, GPIO_PIN_RESET);
    drive(port, scl, GPIO_PIN_SET);
    drive(port, sda, GPIO_PIN_SET);
    return high(port, scl) && high(port, sda);
}

}  // namespace i2cBus
