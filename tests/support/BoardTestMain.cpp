// The test programs' main: the usual GoogleTest runner, except in a process that a board
// supervisor started as its firmware child, which runs its board entry instead.
#include <gtest/gtest.h>

#include "board/Supervisor.h"

int main(int argc, char** argv) {
    sim::runBoardChildIfRequested();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
