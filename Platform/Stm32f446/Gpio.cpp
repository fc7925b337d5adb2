// GPIO ports: mode, output type, speed, pull and alternate function per pin; atomic writes
// through the bit set/reset register.
#include "Registers.h"

void HAL_GPIO_EnablePortClock(GPIO_TypeDef* port) {
    uint32_t bit = 0;
    if (port == GPIOA) bit = 1u << 0;
    else if (port == GPIOB) bit = 1u << 1;
    else if (port == GPIOC) bit = 1u << 2;
    else if (port == GPIOD) bit = 1u << 3;
    else if (port == GPIOH) bit = 1u << 7;
    stm32::rcc().AHB1ENR |= bit;
    (void)stm32::rcc().AHB1ENR;  // the port is usable once the write has landed
}

void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
    if (port == nullptr || init == nullptr || init->Mode > GPIO_MODE_ANALOG) return;
    // Our mode encoding to the MODER field (input, output, alternate, analog) and open drain.
    static constexpr uint8_t moder[] = {0, 1, 1, 2, 2, 3};
    bool openDrain = init->Mode == GPIO_MODE_OUTPUT_OD || init->Mode == GPIO_MODE_AF_OD;
    bool alternate = init->Mode == GPIO_MODE_AF_PP || init->Mode == GPIO_MODE_AF_OD;
    for (uint32_t pin = 0; pin < 16; ++pin) {
        if (!((init->Pin >> pin) & 1u)) continue;
        uint32_t two = pin * 2;
        if (alternate) {
            // The function is chosen before the pin is handed to it.
            uint32_t shift = (pin & 7u) * 4;
            port->AFR[pin >> 3] = (port->AFR[pin >> 3] & ~(0xFu << shift)) |
                                  ((init->Alternate & 0xFu) << shift);
        }
        port->OSPEEDR = (port->OSPEEDR & ~(3u << two)) | ((init->Speed & 3u) << two);
        port->OTYPER = (port->OTYPER & ~(1u << pin)) | (uint32_t{openDrain} << pin);
        port->PUPDR = (port->PUPDR & ~(3u << two)) | ((init->Pull & 3u) << two);
        port->MODER = (port->MODER & ~(3u << two)) | (uint32_t{moder[init->Mode]} << two);
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
    port->BSRR = state == GPIO_PIN_RESET ? uint32_t{pins} << 16 : uint32_t{pins};
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pins) {
    return (port->IDR & pins) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
