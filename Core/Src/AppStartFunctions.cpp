// Software reset, bootloader entry and the restart button.
#include "AppStartFunctions.h"

#include "BoardPins.h"
#include "Hal/Gpio.h"
#include "Hal/Rcc.h"
#include "Hal/Tick.h"
#include "STMTrace.h"

namespace {

// Restart button input; driven high by the firmware it asks for the built-in bootloader at the
// next reset.
GPIO_TypeDef* const BootPort = BoardPins::gpioPort(BoardPins::RestartButton);
constexpr uint16_t BootPin = BoardPins::gpioMask(BoardPins::RestartButton);
constexpr uint32_t BootHoldMs = 100;

}  // namespace

void Restart() {
    TraceTrace(5, "Restart");
    TraceFlushMessageQueue();
    __NVIC_SystemReset();
}

void Bootloader() {
    TraceTrace(5, "Bootloader");
    TraceFlushMessageQueue();
    // Level first, so the pin never drives low on its way to an output.
    HAL_GPIO_WritePin(BootPort, BootPin, GPIO_PIN_SET);
    GPIO_InitTypeDef init;
    init.Pin = BootPin;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Pull = GPIO_PULLUP;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(BootPort, &init);
    HAL_GPIO_WritePin(BootPort, BootPin, GPIO_PIN_SET);
    HAL_Delay(BootHoldMs);
    __NVIC_SystemReset();
}

void __NVIC_SystemReset() { HAL_NVIC_SystemReset(); }

void checkRestartButton() {
    if (HAL_GPIO_ReadPin(BootPort, BootPin) == GPIO_PIN_SET) Bootloader();
}
