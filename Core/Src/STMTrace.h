// The diagnostic trace log on USART3: levelled, time-stamped lines.
#pragma once

#include <cstdint>

// Levels: 2 start-up (always written), 3 error, 4 warning, 5 information (default), 6 debug.
void TraceInit();
inline constexpr uint8_t TraceLevelInfo = 5;  // "INFO", the level a start sets
void TraceSetLevel(uint8_t level);
uint8_t TraceGetLevel();
// True when a line of this level would be written: callers compose costly texts only then.
bool TraceWrites(uint8_t level);
// One time-stamped line when level <= the current level.
void TraceTrace(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text without time stamp, colour or line end.
void TraceRaw(uint8_t level, bool direct, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TraceFlushMessageQueue();

// Standard output of the C library (only the USB device core's own messages use it): one
// blocking byte at a time on USART3.
extern "C" int __io_putchar(int ch);
extern "C" int _write(int file, char* ptr, int len);
