// The independent watchdog.
#pragma once

#include "Hal/Iwdg.h"

class WatchdogTimer {
public:
    static void Init();
    static void Refresh();
    static bool GetResetFlag();
    static void ClearResetFlag();

    static IWDG_HandleTypeDef hiwdg1;
    static bool m_EnableRefresh;
};
