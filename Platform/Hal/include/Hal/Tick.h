// The 1 ms system tick and the blocking delay.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

HAL_StatusTypeDef HAL_Init(void);
// Milliseconds since start; wraps after 2^32 ms.
uint32_t HAL_GetTick(void);
// Busy wait of at least ms milliseconds.
void HAL_Delay(uint32_t ms);
// Called by the 1 ms tick interrupt.
void HAL_IncTick(void);
// Waits for the next interrupt (the core sleeps; the watchdog keeps counting).
void HAL_WaitForInterrupt(void);
