// Fatal assertions: a violated internal precondition logs, stores its code and stops until the
// watchdog restarts the device.
#pragma once

#include <cstdint>

// Fatal error codes, stored in scratchpad number 2 and shown at the next start.
enum ERRH_NO : uint32_t {
    ERRH_NONE = 0,
    ERRH_ASSERT = 1,
    ERRH_WATCHDOG_INIT = 5,
    ERRH_FIFO_OVERRUN = 6,
    ERRH_FIFO_USBTMC_OVERRUN = 7,
    ERRH_FIFO_POP_UNDERRUN = 8,
    ERRH_FIFO_UNSENT_UNDERRUN = 9,
    ERRH_BULK_HEADER_MSGID = 10,
    ERRH_TIMER_TEST = 11,
    ERRH_LED_PWM_INIT = 12,
    ERRH_LED_PWM_START_1 = 13,
    ERRH_LED_PWM_START_2 = 14,
    ERRH_LED_PWM_START_3 = 15,
    ERRH_LED_PWM_STOP_1 = 16,
    ERRH_LED_PWM_STOP_2 = 17,
    ERRH_LED_PWM_STOP_3 = 18,
    ERRH_LED_PWM_CONFIG_1 = 19,
    ERRH_LED_PWM_CONFIG_2 = 20,
    ERRH_LED_PWM_CONFIG_3 = 21,
    ERRH_LED_BLINK_22 = 22,
    ERRH_LED_BLINK_23 = 23,
    ERRH_LED_BLINK_24 = 24,
    ERRH_LED_BLINK_25 = 25,
    // 26-31: the clock set-up, by step (ClockFailure.h).
    ERRH_CLOCK_FAILURE = 26,
    // A fault: the stack ran into its guard region, or another fault (Platform's fault handler).
    ERRH_STACK_OVERFLOW = 32,
    ERRH_FAULT = 33,
};

namespace StmAssert {
extern bool bEnable;
// When enabled and the condition is false: "Assert: %s (%d): %s", then _Error_Handler(code).
void Assert(bool condition, char const* name, int line, char const* text, ERRH_NO code);
}  // namespace StmAssert
