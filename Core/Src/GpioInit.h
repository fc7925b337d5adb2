// The board's pin configuration, made once at start before any other pin use.
#pragma once

// Port clocks on, output levels written first, then every pin's mode and pull.
void MX_GPIO_Init();
