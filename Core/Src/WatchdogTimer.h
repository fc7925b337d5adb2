// The independent watchdog.
#pragma once

#include <cstdint>

#include "Hal/Iwdg.h"

class WatchdogTimer {
public:
    // Reload value with the prescaler of 128: 4096 x 128 LSI periods, about 16 s at the LSI's
    // nominal 32 kHz.
    static constexpr uint32_t Reload = 4095;

    static void Init();
    static void Refresh();
    static bool GetResetFlag();
    static void ClearResetFlag();

    static IWDG_HandleTypeDef hiwdg1;
    static bool m_EnableRefresh;
};
