// Fatal error handlers. The two error handlers stop for good and the independent watchdog then
// restarts the device; a fault records its code and restarts at once.
#include "Error.h"

#include "Hal/Nvic.h"
#include "Hal/Rcc.h"
#include "Hal/Tick.h"
#include "STMTrace.h"
#include "Scratchpad.h"

void _Error_Handler(ERRH_NO code) {
    // Called in an interrupt, the line is queued: the flush before makes room for it, the one
    // after sends it.
    TraceFlushMessageQueue();
    TraceTrace(3, "Error_Handler (0x%04x)", static_cast<unsigned>(code));
    TraceFlushMessageQueue();
    ScratchpadWriteNumber(ScratchpadErrorCode, code);
    // Waiting instead of spinning: the core sleeps until the watchdog resets it.
    for (;;) HAL_WaitForInterrupt();
}

void Error_Handler() {
    HAL_DisableInterrupts();
    for (;;) HAL_WaitForInterrupt();
}

void HAL_FatalFault(uint32_t kind) {
    ERRH_NO const code = kind == HAL_FAULT_STACK_OVERFLOW ? ERRH_STACK_OVERFLOW : ERRH_FAULT;
    // In handler mode the line is queued: the flush before makes room for it.
    TraceFlushMessageQueue();
    TraceTrace(3, "Fault (0x%04x)", static_cast<unsigned>(code));
    TraceFlushMessageQueue();
    ScratchpadWriteNumber(ScratchpadErrorCode, code);
    // Nothing can be trusted after a fault: a restart now, not after the watchdog's time.
    HAL_NVIC_SystemReset();
}
