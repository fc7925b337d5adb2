// General-purpose timers: TIM3 (LED PWM), TIM4 (LED blink), TIM5 (free-running timebase).
#pragma once

#include <cstdint>

#include "Hal/Status.h"

// Declares the timer interface: settings structures, handle-based calls for TIM3 and TIM4, and two
// handle-free calls for TIM5. A handle names its timer through Instance and is initialised before
// channels are configured and started. HAL_TIM_Base_Start_IT selects the interrupt-driven path, in
// which HAL_TIM_IRQHandler passes the handle on to the firmware's period callback.
struct TIM_TypeDef;
extern TIM_TypeDef HalTim3;
extern TIM_TypeDef HalTim4;
inline TIM_TypeDef* const TIM3 = &HalTim3;
inline TIM_TypeDef* const TIM4 = &HalTim4;

inline constexpr uint32_t TIM_COUNTERMODE_UP = 0;
inline constexpr uint32_t TIM_CLOCKDIVISION_DIV1 = 0;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = 1;
inline constexpr uint32_t TIM_CLOCKSOURCE_INTERNAL = 0;
inline constexpr uint32_t TIM_TRGO_RESET = 0;
inline constexpr uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0;
inline constexpr uint32_t TIM_OCMODE_PWM1 = 6;
inline constexpr uint32_t TIM_OCPOLARITY_HIGH = 0;
inline constexpr uint32_t TIM_OCFAST_DISABLE = 0;
// Channels count from 0 without gaps, so code may use them directly as an array index or a shift
// count, with TIM_CHANNEL_4 as the upper bound.
inline constexpr uint32_t TIM_CHANNEL_1 = 0;
inline constexpr uint32_t TIM_CHANNEL_2 = 1;
inline constexpr uint32_t TIM_CHANNEL_3 = 2;
inline constexpr uint32_t TIM_CHANNEL_4 = 3;

struct TIM_Base_InitTypeDef {
    // The hardware divides by this value plus one, so 0 leaves the timer clock undivided.
    uint32_t Prescaler = 0;
    uint32_t CounterMode = TIM_COUNTERMODE_UP;
    // An up-counter runs from 0 to this value inclusive; 0xFFFF therefore gives a period of 65536
    // counts.
    uint32_t Period = 0xFFFF;
    uint32_t ClockDivision = TIM_CLOCKDIVISION_DIV1;
    uint32_t RepetitionCounter = 0;
    uint32_t AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
};

struct TIM_HandleTypeDef {
    TIM_TypeDef* Instance = nullptr;
    TIM_Base_InitTypeDef Init;
};

struct TIM_ClockConfigTypeDef {
    uint32_t ClockSource = TIM_CLOCKSOURCE_INTERNAL;
};

struct TIM_MasterConfigTypeDef {
    uint32_t MasterOutputTrigger = TIM_TRGO_RESET;
    uint32_t MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
};

struct TIM_OC_InitTypeDef {
    uint32_t OCMode = TIM_OCMODE_PWM1;
    // In PWM mode 1 with an up-counter the output is active while the counter is below this value,
    // so 0 keeps it inactive.
    uint32_t Pulse = 0;
    uint32_t OCPolarity = TIM_OCPOLARITY_HIGH;
    uint32_t OCFastMode = TIM_OCFAST_DISABLE;
};

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* cfg);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* cfg);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* cfg,
                                            uint32_t channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel);
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t channel);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim);
// Interrupt dispatch of a timer: calls HAL_TIM_PeriodElapsedCallback on an update event.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);
// Provided by the firmware.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);

// TIM5 as a free-running 32-bit up-counter (direct register access).
void HAL_TIM5_StartFreeRunning(uint32_t prescaler);
// The counter wraps at 2^32, so take intervals by unsigned subtraction: from 0xFFFFFFF0 to
// 0x00000010 is 0x20 counts.
uint32_t HAL_TIM5_GetCounter(void);
