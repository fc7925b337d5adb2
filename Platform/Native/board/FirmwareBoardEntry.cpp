// The whole firmware as a board entry: a supervisor started with entry "firmware" runs main().
// The chip's system bootloader beside it, for the start after a reset into the bootloader.
#include "board/Supervisor.h"
#include "usb/SystemBootloaderDevice.h"

int tessarinMain();

TESSARIN_BOARD_ENTRY(firmware) { tessarinMain(); }

TESSARIN_BOARD_ENTRY(systemBootloader) { sim::runSystemBootloader(); }
