// Fatal assertions.
#include "STMAssert.h"

#include "Error.h"
#include "STMTrace.h"

namespace StmAssert {

bool bEnable = true;

void Assert(bool condition, char const* name, int line, char const* text, ERRH_NO code) {
    if (!bEnable || condition) return;
    TraceFlushMessageQueue();  // room for the line should it be queued (interrupt context)
    TraceTrace(3, "Assert: %s (%d): %s", name != nullptr ? name : "", line,
               text != nullptr ? text : "");
    TraceFlushMessageQueue();
    _Error_Handler(code);
}

}  // namespace StmAssert
