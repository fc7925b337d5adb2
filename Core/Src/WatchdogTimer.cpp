// The independent watchdog: about 16 s at the LSI's nominal 32 kHz.
#include "WatchdogTimer.h"

#include "Error.h"
#include "Hal/Rcc.h"

IWDG_HandleTypeDef WatchdogTimer::hiwdg1{IWDG, {IWDG_PRESCALER_128, Reload}};
bool WatchdogTimer::m_EnableRefresh = true;

void WatchdogTimer::Init() {
    hiwdg1.Instance = IWDG;
    hiwdg1.Init.Prescaler = IWDG_PRESCALER_128;
    hiwdg1.Init.Reload = Reload;
    if (HAL_IWDG_Init(&hiwdg1) != HAL_OK) _Error_Handler(ERRH_WATCHDOG_INIT);
    // A debugger that halts the core must not get the device reset under it.
    HAL_DBGMCU_FreezeIWDG();
}

void WatchdogTimer::Refresh() {
    if (m_EnableRefresh) HAL_IWDG_Refresh(&hiwdg1);
}

bool WatchdogTimer::GetResetFlag() { return (HAL_RCC_GetResetFlags() & RCC_FLAG_IWDGRST) != 0; }

void WatchdogTimer::ClearResetFlag() { HAL_RCC_ClearResetFlags(); }
