// Default interrupt handlers and callbacks: the firmware's own definitions replace these.
#include "Hal/Hal.h"

extern "C" {
__attribute__((weak)) void SysTick_Handler(void) { HAL_IncTick(); }
__attribute__((weak)) void TIM3_IRQHandler(void) {}
__attribute__((weak)) void TIM4_IRQHandler(void) {}
__attribute__((weak)) void USART3_IRQHandler(void) {}
__attribute__((weak)) void RTC_Alarm_IRQHandler(void) {}
__attribute__((weak)) void OTG_FS_IRQHandler(void) {}
}

// The firmware's timer callback, for builds without one.
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
