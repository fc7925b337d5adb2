// The independent watchdog.
#pragma once

#include <cstdint>

#include "Hal/Iwdg.h"

class WatchdogTimer {
public:
    // Reload value with the prescaler of 128: 4096 x 128 LSI periods, about 16 s at the LSI's
    // nominal 32 kHz, but 11.2 to 30.8 s over the datasheet's LSI range (17 to 47 kHz, "LSI
    // oscillator characteristics"): no wait between two refreshes may come near 11.2 s (the
    // budget is in docs/decisions.md).
    static constexpr uint32_t Reload = 4095;

    static void Init();
    static void Refresh();
    static bool GetResetFlag();
    static void ClearResetFlag();

    static IWDG_HandleTypeDef hiwdg1;
    static bool m_EnableRefresh;
};
