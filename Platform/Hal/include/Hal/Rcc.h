// Clock tree, reset-cause flags, system reset and the unique device ID.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

// Core clock in Hz, kept current by the clock configuration.
extern uint32_t SystemCoreClock;

inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x8;
inline constexpr uint32_t RCC_HSE_ON = 1;
inline constexpr uint32_t RCC_LSI_ON = 1;
inline constexpr uint32_t RCC_PLL_ON = 2;
inline constexpr uint32_t RCC_PLLSOURCE_HSE = 1;
inline constexpr uint32_t RCC_PLLP_DIV2 = 2;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 2;
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 1;
inline constexpr uint32_t RCC_HCLK_DIV1 = 1;
inline constexpr uint32_t RCC_HCLK_DIV2 = 2;
inline constexpr uint32_t RCC_HCLK_DIV4 = 4;
inline constexpr uint32_t FLASH_LATENCY_4 = 4;
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 1;
inline constexpr uint32_t RCC_PERIPHCLK_RTC = 0x1;
inline constexpr uint32_t RCC_PERIPHCLK_CLK48 = 0x2;
inline constexpr uint32_t RCC_RTCCLKSOURCE_LSI = 2;
inline constexpr uint32_t RCC_CLK48CLKSOURCE_PLLQ = 0;

struct RCC_PLLInitTypeDef {
    uint32_t PLLState = 0;
    uint32_t PLLSource = 0;
    uint32_t PLLM = 0, PLLN = 0, PLLP = 0, PLLQ = 0, PLLR = 0;
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType = 0;
    uint32_t HSEState = 0;
    uint32_t LSIState = 0;
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    uint32_t ClockType = 0;
    uint32_t SYSCLKSource = 0;
    uint32_t AHBCLKDivider = RCC_SYSCLK_DIV1;
    uint32_t APB1CLKDivider = RCC_HCLK_DIV1;
    uint32_t APB2CLKDivider = RCC_HCLK_DIV1;
};

struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection = 0;
    uint32_t RTCClockSelection = 0;
    uint32_t Clk48ClockSelection = 0;
};

void HAL_PWR_EnableClock(void);
void HAL_PWR_SetVoltageScaling(uint32_t scale);
// Waits (bounded) until the regulator's voltage scale is in force; the PLL must run, since the
// scale applies only then. HAL_TIMEOUT when it is not.
HAL_StatusTypeDef HAL_PWR_WaitVoltageScaling(void);
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc);
// System clock from the PLL, or back to the internal 16 MHz oscillator (HSI), with the dividers.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t flashLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph);

// Reset-cause flags (our own encoding of the clock controller's CSR bits).
inline constexpr uint32_t RCC_FLAG_BORRST = 0x01;
inline constexpr uint32_t RCC_FLAG_PINRST = 0x02;
inline constexpr uint32_t RCC_FLAG_PORRST = 0x04;
inline constexpr uint32_t RCC_FLAG_SFTRST = 0x08;
inline constexpr uint32_t RCC_FLAG_IWDGRST = 0x10;
inline constexpr uint32_t RCC_FLAG_WWDGRST = 0x20;
inline constexpr uint32_t RCC_FLAG_LPWRRST = 0x40;

// The reset-cause flags of the last reset; they stay until cleared.
uint32_t HAL_RCC_GetResetFlags(void);
void HAL_RCC_ClearResetFlags(void);

// Requests a system reset after a data barrier; never returns.
[[noreturn]] void HAL_NVIC_SystemReset(void);

// Words 0-2 of the chip's 96-bit unique device ID.
uint32_t HAL_GetUIDw0(void);
uint32_t HAL_GetUIDw1(void);
uint32_t HAL_GetUIDw2(void);
