// General-purpose I/O: ports A-D and H, pin masks, modes and pulls.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

// A port's register block. The firmware only ever uses its address.
struct GPIO_TypeDef;
extern GPIO_TypeDef HalGpioPortA;
extern GPIO_TypeDef HalGpioPortB;
extern GPIO_TypeDef HalGpioPortC;
extern GPIO_TypeDef HalGpioPortD;
extern GPIO_TypeDef HalGpioPortH;
// Address constants, so that pin tables built during static initialisation are constant-initialised.
inline constexpr GPIO_TypeDef* GPIOA = &HalGpioPortA;
inline constexpr GPIO_TypeDef* GPIOB = &HalGpioPortB;
inline constexpr GPIO_TypeDef* GPIOC = &HalGpioPortC;
inline constexpr GPIO_TypeDef* GPIOD = &HalGpioPortD;
inline constexpr GPIO_TypeDef* GPIOH = &HalGpioPortH;

inline constexpr uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000;
inline constexpr uint16_t GPIO_PIN_All = 0xFFFF;

enum GPIO_PinState : uint32_t { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 };

// Modes (our own encoding).
inline constexpr uint32_t GPIO_MODE_INPUT = 0;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 1;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 2;
inline constexpr uint32_t GPIO_MODE_AF_PP = 3;
inline constexpr uint32_t GPIO_MODE_AF_OD = 4;
inline constexpr uint32_t GPIO_MODE_ANALOG = 5;

inline constexpr uint32_t GPIO_NOPULL = 0;
inline constexpr uint32_t GPIO_PULLUP = 1;
inline constexpr uint32_t GPIO_PULLDOWN = 2;

inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 1;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 2;
inline constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3;

// Alternate functions used by the board.
inline constexpr uint32_t GPIO_AF2_TIM3 = 2;
inline constexpr uint32_t GPIO_AF4_I2C1 = 4;
inline constexpr uint32_t GPIO_AF7_USART3 = 7;
inline constexpr uint32_t GPIO_AF10_OTG_FS = 10;

struct GPIO_InitTypeDef {
    uint32_t Pin = 0;
    uint32_t Mode = GPIO_MODE_INPUT;
    uint32_t Pull = GPIO_NOPULL;
    uint32_t Speed = GPIO_SPEED_FREQ_LOW;
    uint32_t Alternate = 0;
};

// Port clocks. The simulated chip needs none; the target turns the RCC gate on.
void HAL_GPIO_EnablePortClock(GPIO_TypeDef* port);

void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init);
// Writes the level of every pin in the mask at once; a pin not yet an output keeps the level
// and drives it once it becomes one.
void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state);
// GPIO_PIN_SET when any pin of the mask reads high.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pins);
