// Independent watchdog, clocked by the 32 kHz LSI.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

struct IWDG_TypeDef;
extern IWDG_TypeDef HalIwdg;
inline IWDG_TypeDef* const IWDG = &HalIwdg;

inline constexpr uint32_t IWDG_PRESCALER_4 = 0;
inline constexpr uint32_t IWDG_PRESCALER_8 = 1;
inline constexpr uint32_t IWDG_PRESCALER_16 = 2;
inline constexpr uint32_t IWDG_PRESCALER_32 = 3;
inline constexpr uint32_t IWDG_PRESCALER_64 = 4;
inline constexpr uint32_t IWDG_PRESCALER_128 = 5;
inline constexpr uint32_t IWDG_PRESCALER_256 = 6;

struct IWDG_InitTypeDef {
    uint32_t Prescaler = IWDG_PRESCALER_4;
    uint32_t Reload = 0xFFF;
};

struct IWDG_HandleTypeDef {
    IWDG_TypeDef* Instance = nullptr;
    IWDG_InitTypeDef Init;
};

// Starts the watchdog; from then on it must be refreshed before it runs out.
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg);
// Stops the watchdog counter while a debugger halts the core.
void HAL_DBGMCU_FreezeIWDG(void);
