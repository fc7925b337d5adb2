// Software reset, bootloader entry and the restart button.
#pragma once

[[noreturn]] void Restart();
[[noreturn]] void Bootloader();
[[noreturn]] void __NVIC_SystemReset();
void checkRestartButton();
