// Fatal error handlers. Both stop for good; the independent watchdog then restarts the device.
#include "Error.h"

#include "Hal/Nvic.h"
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
