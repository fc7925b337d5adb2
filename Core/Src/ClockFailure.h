// What the board does when its clock tree does not come up: it says so and keeps trying.
#pragma once

#include <cstddef>
#include <cstdint>

#include "STMAssert.h"

// The steps of the clock set-up, in their order; the number is the LED's flash count.
enum class ClockStep : uint8_t {
    Crystal = 1,        // the HSE (8 MHz crystal) did not become ready
    LowSpeed = 2,       // the LSI (watchdog and RTC clock) did not become ready
    Pll = 3,            // the PLL did not lock
    Regulator = 4,      // the regulator's voltage scale 1 was not reached (VOSRDY)
    Switch = 5,         // the system clock did not switch to the PLL
    PeripheralClocks = 6,  // RTC or 48 MHz clock selection refused
};

// The fatal error code of a step, kept in the scratchpad for the next start.
ERRH_NO clockFailureCode(ClockStep step);
// The failure line written on the trace UART.
void clockFailureLine(ClockStep step, char* line, std::size_t size);

// The system clock back on the HSI (16 MHz), the pins in their safe start levels, the trace
// UART on that clock with one line naming the step, the code stored for the next start, then
// the LED flashing the step's number until the watchdog (started before the clock tree)
// restarts the chip.
[[noreturn]] void clockFailure(ClockStep step);
