#include "GpioInit.h"

#include <initializer_list>

#include "Hal/Gpio.h"

namespace {

struct PinGroup {
    GPIO_TypeDef* port;
    uint16_t pins;
};

void configure(std::initializer_list<PinGroup> groups, uint32_t mode, uint32_t pull) {
    for (PinGroup const& g : groups) {
        GPIO_InitTypeDef init;
        init.Pin = g.pins;
        init.Mode = mode;
        init.Pull = pull;
        init.Speed = GPIO_SPEED_FREQ_LOW;
        HAL_GPIO_Init(g.port, &init);
    }
}

}  // namespace

void MX_GPIO_Init() {
    for (GPIO_TypeDef* port : {GPIOA, GPIOB, GPIOC, GPIOD, GPIOH}) HAL_GPIO_EnablePortClock(port);

    // Levels before modes: an output starts driving the level already written.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_0 | GPIO_PIN_10 | GPIO_PIN_11 | GPIO_PIN_12 | GPIO_PIN_13 |
                                 GPIO_PIN_14 | GPIO_PIN_15,
                      GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_14 | GPIO_PIN_15, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_9, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_8 | GPIO_PIN_15, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOD, GPIO_PIN_2, GPIO_PIN_RESET);

    // Port power, data lines, host multiplexer, control-input select, USB pull-up control.
    configure({{GPIOA, GPIO_PIN_8 | GPIO_PIN_15},
               {GPIOB, GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_14 | GPIO_PIN_15},
               {GPIOC, GPIO_PIN_0 | GPIO_PIN_9 | GPIO_PIN_10 | GPIO_PIN_11 | GPIO_PIN_12 |
                           GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15},
               {GPIOD, GPIO_PIN_2}},
              GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    // Overcurrent signals and external inputs: open inputs read high.
    configure({{GPIOA, GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_6 | GPIO_PIN_10},
               {GPIOB, GPIO_PIN_0 | GPIO_PIN_6 | GPIO_PIN_12 | GPIO_PIN_13},
               {GPIOC, GPIO_PIN_1 | GPIO_PIN_2 | GPIO_PIN_4 | GPIO_PIN_6 | GPIO_PIN_7 | GPIO_PIN_8}},
              GPIO_MODE_INPUT, GPIO_PULLUP);
    // VBUS detect and host presence are driven by the board.
    configure({{GPIOA, GPIO_PIN_9}, {GPIOB, GPIO_PIN_1 | GPIO_PIN_2}}, GPIO_MODE_INPUT, GPIO_NOPULL);
    // Restart button (and bootloader request line): pulled down, high while pressed.
    configure({{GPIOB, GPIO_PIN_9}}, GPIO_MODE_INPUT, GPIO_PULLDOWN);
}
