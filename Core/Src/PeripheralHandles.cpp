/*
 * Defines the HAL handles, each bound to its peripheral's registers with zeroed settings.
 */
#include "PeripheralHandles.h"

IWDG_HandleTypeDef hiwdg{IWDG, {}};
RTC_HandleTypeDef hrtc{RTC, {}};
TIM_HandleTypeDef htim3{TIM3, {}};
TIM_HandleTypeDef htim4{TIM4, {}};
I2C_HandleTypeDef hi2c1{I2C1, {}};
UART_HandleTypeDef huart3{USART3, {}};
