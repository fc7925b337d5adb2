// Trace log on USART3. Every line is composed while the USB interrupt is masked: the main loop
// and the USB interrupt both trace, and they share the time of the previous line and the queue.
// A line from an interrupt handler waits in a queue for the loop (a line takes 4-6 ms at 115200
// baud, which the interrupt and the tick must not wait); a loop line first sends what is
// queued, so the UART keeps the order of the calls. Bytes go out with the interrupt open: the
// mask covers only composing a line and moving the queue's indices.
#include "STMTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Hal/CriticalSection.h"
#include "Hal/Nvic.h"
#include "PeripheralHandles.h"
#include "Scratchpad.h"
#include "TraceTimeStamp.h"

namespace {

constexpr size_t BufferSize = 1024;
constexpr uint32_t UartTimeoutMs = 100;
constexpr uint32_t PutcharTimeoutMs = 0xFFFF;
constexpr uint8_t MaxLevel = 6;
constexpr uint8_t StartupLevel = 2;
constexpr double MaxDeltaMs = 9999.999;
constexpr char LineEnd[] = "\r\n";

uint8_t Level = TraceLevelInfo;
bool ColorsEnabled = true;
// The queue is flushed whatever the flag says (a fatal path must get its lines out); the flag
// is still kept for the scratchpad setting it mirrors.
bool FlushQueueEnabled = true;
bool Initialised = false;
uint64_t tStart = 0;
uint64_t tLast = 0;
// Where interrupt lines are composed before they are queued, and where the loop composes its
// own lines (and the drop count), which it then sends with the interrupt open.
char buffer[BufferSize];
char loopBuffer[BufferSize];

// Interrupt lines waiting for the loop, as one ring of bytes. Once a line does not fit, every
// later one is dropped too until the loop has sent the queue and said how many were lost, so
// the gap sits where the count says.
constexpr size_t QueueSize = 2048;
char queue[QueueSize];
size_t queueHead = 0;
size_t queueUsed = 0;
uint32_t droppedLines = 0;

const char* colorPrefix(uint8_t level) {
    if (!ColorsEnabled) return "";
    if (level == 3) return "\x1b[1;31m";
    if (level == 4) return "\x1b[36m";
    return "";
}

const char* colorSuffix(uint8_t level) { return *colorPrefix(level) != '\0' ? "\x1b[0m" : ""; }

void ensureInitialised() {
    if (!Initialised) TraceInit();
}

// Start-up lines are written whatever the level.
bool dropped(uint8_t level) { return level > StartupLevel && level > Level; }

void transmit(const char* text, size_t length) {
    HAL_UART_Transmit(&huart3, reinterpret_cast<const uint8_t*>(text),
                      static_cast<uint16_t>(length), UartTimeoutMs);
}

void enqueue(size_t length) {
    if (droppedLines != 0 || length > QueueSize - queueUsed) {
        ++droppedLines;
        return;
    }
    // Behind head + used only: the loop may be sending the bytes from head on meanwhile.
    for (size_t i = 0; i < length; ++i) queue[(queueHead + queueUsed + i) % QueueSize] = buffer[i];
    queueUsed += length;
}

// Copies text to out[at, ...); the head is far shorter than the buffer, so it always fits.
size_t copyInto(char* out, size_t at, const char* text) {
    size_t length = std::strlen(text);
    std::memcpy(out + at, text, length);
    return length;
}

// vsnprintf into out[at, at + room), cut to what fits; returns the characters kept.
size_t formatInto(char* out, size_t at, size_t room, const char* format, va_list args) {
    if (room == 0 || format == nullptr) return 0;
    int n = std::vsnprintf(out + at, room, format, args);
    if (n < 0) {
        out[at] = '\0';
        return 0;
    }
    return std::min(static_cast<size_t>(n), room - 1);
}

// One timed line into out (BufferSize bytes); returns its length.
size_t composeTimed(char* out, uint8_t level, const char* format, va_list args) {
    uint64_t now = clockGetCurrentTime();
    double totalMs = clockGetDifftimeMs(now, tStart);
    double deltaMs = std::min(clockGetDifftimeMs(now, tLast), MaxDeltaMs);
    tLast = now;

    const char* prefix = colorPrefix(level);
    const char* suffix = colorSuffix(level);
    // The message is formatted on its own and placed between time stamp and line end, so a
    // cut message still ends its colour and its line, and the caller's format is never
    // concatenated into another format.
    // The head reads as "%9.2f ms (%8.2f ms)  %s" would; the time stamps are composed without
    // the C library's floating-point formatting, which would otherwise be linked for them alone.
    size_t at = 0;
    at += traceTimeStamp::formatHundredths(out + at, BufferSize - at, totalMs, 9);
    at += copyInto(out, at, " ms (");
    at += traceTimeStamp::formatHundredths(out + at, BufferSize - at, deltaMs, 8);
    at += copyInto(out, at, " ms)  ");
    at += copyInto(out, at, prefix);
    size_t tail = std::strlen(suffix) + std::strlen(LineEnd);
    size_t room = BufferSize > at + tail ? BufferSize - at - tail : 0;

    at += formatInto(out, at, room, format, args);

    std::memcpy(out + at, suffix, std::strlen(suffix));
    at += std::strlen(suffix);
    std::memcpy(out + at, LineEnd, std::strlen(LineEnd));
    at += std::strlen(LineEnd);
    out[at] = '\0';
    return at;
}

size_t composeTimedLine(char* out, uint8_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = composeTimed(out, level, format, args);
    va_end(args);
    return length;
}

// Sends the queued interrupt lines and the count of those dropped, from whatever context (a
// fatal path inside an interrupt sends here). The interrupt is masked only to look at the
// queue and to move its indices: it only appends behind the bytes being sent. A chunk leaves
// the queue once it has been sent, so a fault in between sends it again rather than lose it.
void flushQueue() {
    for (;;) {
        size_t chunk = 0;
        size_t countLength = 0;
        {
            CriticalSection guard;
            if (queueUsed > 0) {
                chunk = std::min({queueUsed, QueueSize - queueHead, BufferSize});
            } else if (droppedLines != 0) {
                uint32_t const lost = droppedLines;
                droppedLines = 0;
                countLength = composeTimedLine(loopBuffer, 4, "Trace queue full: %lu lines dropped",
                                               static_cast<unsigned long>(lost));
            } else {
                return;
            }
        }
        if (chunk == 0) {
            transmit(loopBuffer, countLength);
            continue;
        }
        // Only the loop (or a fatal path that ends it) moves the head: it stays put meanwhile.
        transmit(queue + queueHead, chunk);
        CriticalSection guard;
        queueHead = (queueHead + chunk) % QueueSize;
        queueUsed -= chunk;
    }
}

// A line from the loop: what was queued before it goes first, it is composed while the queue is
// seen empty, and sent with the interrupt open (a line queued meanwhile follows it). An
// interrupt line is composed and queued under the mask.
template <typename Compose>
void traceLine(Compose compose) {
    if (HAL_InInterruptContext()) {
        CriticalSection guard;
        size_t const length = compose(buffer);
        if (length != 0) enqueue(length);
        return;
    }
    size_t length = 0;
    for (;;) {
        flushQueue();
        CriticalSection guard;
        if (queueUsed != 0 || droppedLines != 0) continue;
        length = compose(loopBuffer);
        break;
    }
    if (length != 0) transmit(loopBuffer, length);
}

}  // namespace

void TraceInit() {
    CriticalSection guard;
    tStart = tLast = clockGetCurrentTime();
    Initialised = true;
    if (ScratchpadIsBitValid(ScratchpadFlushQueue)) {
        FlushQueueEnabled = ScratchpadReadBit(ScratchpadFlushQueue, 1) != 0;
    }
    if (ScratchpadIsNumberValid(ScratchpadTraceLevel)) {
        uint32_t stored = ScratchpadReadNumber(ScratchpadTraceLevel, 1);
        Level = static_cast<uint8_t>(std::min<uint32_t>(stored, MaxLevel));
    }
}

void TraceSetLevel(uint8_t level) {
    CriticalSection guard;
    ensureInitialised();
    Level = std::min(level, MaxLevel);
    ScratchpadWriteNumber(ScratchpadTraceLevel, Level);
}

uint8_t TraceGetLevel() {
    CriticalSection guard;
    ensureInitialised();
    return Level;
}

bool TraceWrites(uint8_t level) {
    if (!Initialised) TraceInit();
    return !dropped(level);
}

void TraceTrace(uint8_t level, const char* format, ...) {
    // A dropped line costs no masked section (the level is one byte, read whole).
    if (Initialised && dropped(level)) return;
    ensureInitialised();
    if (dropped(level)) return;
    va_list args;
    va_start(args, format);
    traceLine([&](char* out) { return composeTimed(out, level, format, args); });
    va_end(args);
}

void TraceRaw(uint8_t level, bool direct, const char* format, ...) {
    if (Initialised && dropped(level)) return;
    ensureInitialised();
    if (dropped(level)) return;
    va_list args;
    va_start(args, format);
    traceLine([&](char* out) { return formatInto(out, 0, BufferSize, format, args); });
    va_end(args);
}

void TraceFlushMessageQueue() {
    // Read unmasked: a line queued just after the look waits for the next pass.
    if (queueUsed == 0 && droppedLines == 0) return;
    flushQueue();
}

extern "C" int __io_putchar(int ch) {
    uint8_t byte = static_cast<uint8_t>(ch);
    HAL_UART_Transmit(&huart3, &byte, 1, PutcharTimeoutMs);
    return ch;
}

extern "C" int _write(int file, char* ptr, int len) {
    for (int i = 0; i < len; ++i) __io_putchar(ptr[i]);
    return len;
}
