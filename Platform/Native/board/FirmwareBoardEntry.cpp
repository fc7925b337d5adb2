// The whole firmware as a board entry: a supervisor started with entry "firmware" runs main().
#include "board/Supervisor.h"

int tessarinMain();

TESSARIN_BOARD_ENTRY(firmware) { tessarinMain(); }
