// Flags and numbers in the RTC backup registers that survive resets.
#pragma once

#include <cstdint>

// Slots in use.
inline constexpr uint32_t ScratchpadTraceLevel = 0;     // number: trace level
inline constexpr uint32_t ScratchpadRestartCount = 1;   // number: counted watchdog restarts
inline constexpr uint32_t ScratchpadErrorCode = 2;      // number: last fatal error code
inline constexpr uint32_t ScratchpadFlushQueue = 0;     // flag: trace queue flushing
// Flags that every start clears and nothing reads.
inline constexpr uint32_t ScratchpadUnusedFlag3 = 3;
inline constexpr uint32_t ScratchpadUnusedFlag5 = 5;

// copy 0 reads the snapshot taken at the first access after reset, copy 1 the working copy.
bool ScratchpadIsBitValid(uint32_t n);
bool ScratchpadIsNumberValid(uint32_t n);
uint32_t ScratchpadReadBit(uint32_t n, uint32_t copy);
uint32_t ScratchpadReadNumber(uint32_t n, uint32_t copy);
void ScratchpadWriteBit(uint32_t n, uint32_t value);
void ScratchpadWriteNumber(uint32_t n, uint32_t value);
void FillCache();
void FlushCache();
