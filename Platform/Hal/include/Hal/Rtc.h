// Real-time clock, used for its 20 backup registers only.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

struct RTC_TypeDef;
extern RTC_TypeDef HalRtc;
inline RTC_TypeDef* const RTC = &HalRtc;

inline constexpr uint32_t RTC_HOURFORMAT_24 = 0;
inline constexpr uint32_t RTC_OUTPUT_DISABLE = 0;
inline constexpr uint32_t RTC_BKP_NUMBER = 20;

struct RTC_InitTypeDef {
    uint32_t HourFormat = RTC_HOURFORMAT_24;
    uint32_t AsynchPrediv = 127;
    uint32_t SynchPrediv = 255;
    uint32_t OutPut = RTC_OUTPUT_DISABLE;
};

struct RTC_HandleTypeDef {
    RTC_TypeDef* Instance = nullptr;
    RTC_InitTypeDef Init;
};

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc);
// Backup registers 0-19; their contents survive resets while the backup domain is powered.
uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef* hrtc, uint32_t reg);
void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef* hrtc, uint32_t reg, uint32_t data);
// Write access to the backup domain.
void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);
