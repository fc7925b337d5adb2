// Peripheral handles, created once and living for the whole run.
#pragma once

#include "Hal/Hal.h"

extern IWDG_HandleTypeDef hiwdg;
extern RTC_HandleTypeDef hrtc;
extern TIM_HandleTypeDef htim3;
extern TIM_HandleTypeDef htim4;
extern I2C_HandleTypeDef hi2c1;
extern UART_HandleTypeDef huart3;
