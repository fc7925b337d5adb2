// What the firmware does with a fault the chip's handler reports (a stack in its guard region,
// any other fault): a trace line with the code, and a restart at once.
#include <gtest/gtest.h>

#include "Clock.h"
#include "Error.h"
#include "Hal/Hal.h"
#include "STMTrace.h"
#include "board/SimBoard.h"

namespace {

using sim::board;

class FatalFault : public testing::Test {
protected:
    void SetUp() override {
        board().reset();
        clockInit();
        TraceInit();
    }
};

TEST_F(FatalFault, TracesItsCodeAndResetsWithoutWaitingForTheWatchdog) {
    struct Case {
        uint32_t kind;
        const char* line;
    };
    const Case cases[] = {{HAL_FAULT_STACK_OVERFLOW, "Fault \\(0x0020\\)"},
                          {HAL_FAULT_OTHER, "Fault \\(0x0021\\)"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(HAL_FatalFault(c.kind), testing::ExitedWithCode(sim::kExitSystemReset),
                    c.line);
    }
}

}  // namespace
