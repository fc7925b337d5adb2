// 64-bit timebase from the free-running 32-bit TIM5 counter, 144 000 000 counts per second.
#pragma once

#include <cstdint>

void clockInit();
void clockUpdate();
uint64_t clockGetCurrentTime();
uint64_t clockDeltaClock(uint64_t a, uint64_t b);
double clockGetDifftimeMs(uint64_t a, uint64_t b);
uint64_t clockSecondsToTimerClocks(double seconds);
