// Fatal error handlers.
#pragma once

#include "STMAssert.h"

// Traces the code, stores it in the scratchpad for the next start and stops; the watchdog
// restarts the device.
[[noreturn]] void _Error_Handler(ERRH_NO code);
// Peripheral and USB set-up failures: interrupts off, stop, no trace and no stored code.
[[noreturn]] void Error_Handler();
