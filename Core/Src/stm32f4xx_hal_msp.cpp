// Pins of the peripherals that own pins: alternate functions as the board is wired.
#include "BoardPins.h"
#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "I2cBusRecovery.h"
#include "Start.h"

namespace {

// Pairs that one call configures share a port.
static_assert(BoardPins::I2cSda.port == BoardPins::I2cScl.port);
static_assert(BoardPins::UsbDm.port == BoardPins::UsbDp.port);

void alternate(GPIO_TypeDef* port, uint16_t pins, uint32_t mode, uint32_t speed, uint32_t function,
               uint32_t pull = GPIO_NOPULL) {
    GPIO_InitTypeDef init;
    init.Pin = pins;
    init.Mode = mode;
    init.Pull = pull;
    init.Speed = speed;
    init.Alternate = function;
    HAL_GPIO_Init(port, &init);
}

}  // namespace

void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    // The LED's PWM output.
    if (htim == nullptr || htim->Instance != TIM3) return;
    using BoardPins::LedGreen;
    alternate(gpioPort(LedGreen), gpioMask(LedGreen), GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_LOW,
              GPIO_AF2_TIM3);
}

void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) {
    if (hi2c == nullptr || hi2c->Instance != I2C1) return;
    // A reset during an EEPROM read can leave the EEPROM holding the data line; HAL_I2C_Init,
    // which follows, resets the peripheral that saw the bus busy.
    using BoardPins::I2cScl;
    using BoardPins::I2cSda;
    i2cBus::recover(gpioPort(I2cScl), gpioMask(I2cScl), gpioMask(I2cSda));
    alternate(gpioPort(I2cSda), gpioMask(I2cSda) | gpioMask(I2cScl), GPIO_MODE_AF_OD,
              GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF4_I2C1);
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance != USART3) return;
    using BoardPins::UartRx;
    using BoardPins::UartTx;
    alternate(gpioPort(UartTx), gpioMask(UartTx), GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_VERY_HIGH,
              GPIO_AF7_USART3);
    // The receive line idles high; pulled up, an open connector reads idle instead of noise.
    alternate(gpioPort(UartRx), gpioMask(UartRx), GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_VERY_HIGH,
              GPIO_AF7_USART3, GPIO_PULLUP);
}

void HAL_PCD_MspInit(PCD_HandleTypeDef* hpcd) {
    // D- and D+ of the OTG FS port; its interrupt at the one priority every interrupt has.
    using BoardPins::UsbDm;
    using BoardPins::UsbDp;
    alternate(gpioPort(UsbDm), gpioMask(UsbDm) | gpioMask(UsbDp), GPIO_MODE_AF_PP,
              GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF10_OTG_FS);
    HAL_NVIC_SetPriority(OTG_FS_IRQn, 0, 0);
}
