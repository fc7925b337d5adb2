// The trace log and the fatal paths built on it: line layout, colours, level filter, the time
// stamps, cutting of long lines, the USB interrupt open while bytes go out, lines from interrupt
// context queued for the loop, assertions and the error handlers up to the watchdog restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "Clock.h"
#include "Error.h"
#include "Hal/Hal.h"
#include "STMAssert.h"
#include "STMTrace.h"
#include "Scratchpad.h"
#include "board/SimBoard.h"
#include "board/Supervisor.h"
#include "WatchdogTimer.h"

namespace {

using sim::board;

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit
// Longest output of one trace call in bytes, with stamp, colour codes and line end counted in.
constexpr size_t kLineLimit = 1023;

struct TimedLine {
    // -1 is no time the log can show, so a line that could not be split also fails the time
    // checks.
    double totalMs = -1;
    double deltaMs = -1;
    std::string message;  // between the two blanks and the line end, colour codes included
};

// Splits one timed line; fails the test when the layout is not "%9.2f ms (%8.2f ms)  ...\r\n".
TimedLine parseLine(const std::string& line) {
    // The repeat counts stand for the field widths: six characters, the point and two digits make
    // the 9 of %9.2f, and five make the 8 of %8.2f. A longer number may widen its field. The dot
    // in the last group matches neither carriage return nor line feed, so a message holding a line
    // end is rejected.
    static const std::regex layout(R"(^([ 0-9]{6,}\.[0-9]{2}) ms \(([ 0-9]{5,}\.[0-9]{2}) ms\)  (.*)\r\n$)");
    std::smatch m;
    TimedLine parsed;
    if (!std::regex_match(line, m, layout)) {
        // ASSERT macros need a void function, so the failure is only recorded and the caller gets
        // the defaults back.
        ADD_FAILURE() << "not a timed line: [" << line << "]";
        return parsed;
    }
    EXPECT_GE(m[1].length(), 9) << line;
    EXPECT_GE(m[2].length(), 8) << line;
    parsed.totalMs = std::stod(m[1].str());
    parsed.deltaMs = std::stod(m[2].str());
    parsed.message = m[3].str();
    return parsed;
}

// The pieces keep their line end, which parseLine() expects. Text after the last line end is
// dropped: "a\r\nraw" gives one piece, so trailing raw output does not count as a line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        out.push_back(text.substr(start, end + 2 - start));
    }
    return out;
}

class Trace : public testing::Test {
protected:
    // Time counts from TraceInit(), so the clock is started first. Clearing the UART last leaves
    // each test with only its own output.
    void SetUp() override {
        board().reset();
        clockInit();
        TraceInit();
        TraceSetLevel(5);
        board().clearUart();
    }
};

TEST_F(Trace, TimedLineCarriesTotalAndDeltaAndTheFormattedMessage) {
    board().advance(1500);
    TraceTrace(5, "value %d of %s", 42, "x");
    board().advance(250);
    TraceTrace(5, "next");
    std::vector<std::string> got = lines(board().takeUart());
    ASSERT_EQ(got.size(), 2u);
    TimedLine first = parseLine(got[0]);
    TimedLine second = parseLine(got[1]);
    EXPECT_EQ(first.message, "value 42 of x");
    EXPECT_NEAR(first.totalMs, 1500.0, 0.5);
    EXPECT_NEAR(first.deltaMs, 1500.0, 0.5);
    EXPECT_EQ(second.message, "next");
    EXPECT_NEAR(second.totalMs, 1750.0, 0.5);
    EXPECT_NEAR(second.deltaMs, 250.0, 0.5);
}

TEST_F(Trace, ArgumentTextIsNotReadAsFormat) {
    // Were the argument formatted a second time, %s and %n would read arguments that do not exist.
    TraceTrace(5, "%s", "100% %s %n");
    EXPECT_EQ(parseLine(board().takeUart()).message, "100% %s %n");
}

TEST_F(Trace, ErrorsAreRedWarningsCyanOthersPlain) {
    TraceSetLevel(6);
    struct Case {
        uint8_t level;
        const char* text;
        const char* shown;
    } cases[] = {
        {2, "start", "start"},
        {3, "failure", "\x1b[1;31mfailure\x1b[0m"},
        {4, "careful", "\x1b[36mcareful\x1b[0m"},
        {5, "info", "info"},
        {6, "debug", "debug"},
    };
    for (const Case& c : cases) {
        TraceTrace(c.level, "%s", c.text);
        EXPECT_EQ(parseLine(board().takeUart()).message, c.shown) << int{c.level};
    }
}

TEST_F(Trace, LevelFiltersTimedAndRawTextAndIsKeptInScratchpad) {
    TraceSetLevel(3);
    EXPECT_EQ(TraceGetLevel(), 3);
    EXPECT_EQ(ScratchpadReadNumber(ScratchpadTraceLevel, 1), 3u);
    for (uint8_t level = 2; level <= 6; ++level) TraceTrace(level, "timed %d", level);
    // The raw texts come after the timed ones and have no line end, so lines() sees just the two
    // timed lines, and the last 12 characters are the two raw pieces of 6 each.
    for (uint8_t level = 2; level <= 6; ++level) TraceRaw(level, true, "raw %d|", level);
    std::string out = board().takeUart();
    std::vector<std::string> got = lines(out);
    ASSERT_EQ(got.size(), 2u) << out;
    EXPECT_EQ(parseLine(got[0]).message, "timed 2");
    EXPECT_EQ(parseLine(got[1]).message, "\x1b[1;31mtimed 3\x1b[0m");
    EXPECT_EQ(out.substr(out.size() - 12), "raw 2|raw 3|");
}

TEST_F(Trace, LevelAboveDebugIsTakenAsDebug) {
    TraceSetLevel(200);
    // The limit applies to the stored value too, so the scratchpad holds 6 and not 200.
    EXPECT_EQ(TraceGetLevel(), 6);
    EXPECT_EQ(ScratchpadReadNumber(ScratchpadTraceLevel, 1), 6u);
    TraceTrace(6, "debug");
    EXPECT_EQ(parseLine(board().takeUart()).message, "debug");
}

TEST_F(Trace, StartupLinesAreWrittenWhateverTheLevel) {
    TraceSetLevel(0);
    TraceTrace(3, "dropped");
    // Level 2 gets through even with the filter at 0, so lines of that level cannot be switched
    // off; level 3 is the first that can.
    TraceTrace(2, "banner");
    std::vector<std::string> got = lines(board().takeUart());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parseLine(got[0]).message, "banner");
}

TEST_F(Trace, RawTextHasNoStampColourOrLineEnd) {
    TraceRaw(3, true, "%s, ", "TESSARIN-000042");
    TraceRaw(3, false, "FW-Version: %s, ", "1.4.1");
    EXPECT_EQ(board().takeUart(), "TESSARIN-000042, FW-Version: 1.4.1, ");
}

TEST_F(Trace, DeltaIsCappedAfterALongPause) {
    board().advance(20'000);
    TraceTrace(5, "late");
    std::string out = board().takeUart();
    // The delta stops at 10000 ms, which just fills its eight characters; the total goes on to
    // 20000.
    EXPECT_NE(out.find("(10000.00 ms)  late"), std::string::npos) << out;
    EXPECT_NEAR(parseLine(out).totalMs, 20'000.0, 0.5);
}

TEST_F(Trace, OverlongMessagesAreCutAndStillEndTheirLine) {
    const std::string longText(3000, 'x');
    TraceTrace(5, "%s", longText.c_str());
    std::string plain = board().takeUart();
    EXPECT_EQ(plain.size(), kLineLimit);
    EXPECT_EQ(plain.substr(plain.size() - 3), "x\r\n");

    TraceTrace(3, "%s", longText.c_str());
    std::string red = board().takeUart();
    EXPECT_EQ(red.size(), kLineLimit);
    // The message gives way, not its ending: the four characters that reset the colour and the two
    // of the line end are kept, otherwise the red would run on into later lines.
    EXPECT_EQ(red.substr(red.size() - 6), "\x1b[0m\r\n");

    TraceRaw(5, true, "%s", longText.c_str());
    EXPECT_EQ(board().takeUart(), longText.substr(0, kLineLimit));
}

TEST_F(Trace, MessageThatJustFitsIsKeptWhole) {
    // Stamp "%9.2f ms (%8.2f ms)  " is 28 characters while the total stays below 1e6 ms.
    const size_t room = kLineLimit - 28 - 2;
    const std::string fits(room, 'y');
    TraceTrace(5, "%s", fits.c_str());
    std::string exact = board().takeUart();
    EXPECT_EQ(exact.size(), kLineLimit);
    EXPECT_EQ(parseLine(exact).message, fits);

    TraceTrace(5, "%sz", fits.c_str());
    EXPECT_EQ(parseLine(board().takeUart()).message, fits);
}

TEST_F(Trace, EmptyRawTextSendsNothing) {
    TraceRaw(5, true, "%s", "");
    EXPECT_EQ(board().uart(), "");
}

TEST_F(Trace, StandardOutputGoesByteByByteToTheUart) {
    char text[] = "usb: stall\n";
    // No stamp or line-end conversion applies here: the lone line feed stays as it is. The results
    // are the byte count and the character written, as the C library expects.
    EXPECT_EQ(_write(1, text, 11), 11);
    EXPECT_EQ(__io_putchar('!'), '!');
    EXPECT_EQ(board().takeUart(), "usb: stall\n!");
}

// At every delivery point: how much of the output has left, and is the USB interrupt open?
struct Delivery {
    size_t sent;
    bool usbOpen;
};
std::vector<Delivery> g_deliveries;
void recordUsbMask(void*) {
    g_deliveries.push_back({board().uart().size(), board().irqEnabled(OTG_FS_IRQn)});
}

// ---- lines from interrupt context ----

// What a test runs as the USART3 interrupt handler (nothing else raises that interrupt here),
// and the UART output seen on entry and on return of the handler.
void (*g_inInterrupt)() = nullptr;
size_t g_uartOnEntry = 0;
size_t g_uartOnReturn = 0;

}  // namespace

extern "C" void USART3_IRQHandler(void) {
    g_uartOnEntry = board().uart().size();
    if (g_inInterrupt != nullptr) g_inInterrupt();
    g_uartOnReturn = board().uart().size();
}

namespace {

void runInInterrupt(void (*work)()) {
    g_inInterrupt = work;
    HAL_NVIC_EnableIRQ(USART3_IRQn);
    board().raiseIrq(USART3_IRQn);
    board().deliverInterrupts();
    HAL_NVIC_DisableIRQ(USART3_IRQn);
    g_inInterrupt = nullptr;
}

std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) out.push_back(parseLine(line).message);
    return out;
}

// The bytes of a line take milliseconds to leave, which the USB interrupt must not wait: it is
// masked only while a line is composed or the queue's indices move, never while bytes go out,
// whether they are a loop line, queued interrupt lines or the count of those dropped.
TEST_F(Trace, UsbInterruptStaysOpenWhileBytesGoOut) {
    struct Case {
        const char* name;
        void (*queue)();
        void (*send)();
    };
    static const Case cases[] = {
        {"timed loop line", [] {}, [] { TraceTrace(5, "line %d", 1); }},
        {"raw loop line", [] {}, [] { TraceRaw(5, true, "raw %d", 2); }},
        {"queued lines before a loop line", [] { runInInterrupt([] { TraceTrace(5, "irq"); }); },
         [] { TraceTrace(5, "loop"); }},
        {"full queue and its count", [] {
             runInInterrupt([] {
                 for (int i = 0; i < 100; ++i) TraceTrace(5, "queued line %03d, padded out to a length", i);
             });
         },
         [] { TraceFlushMessageQueue(); }},
    };
    for (bool enabledBefore : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (enabledBefore) {
                HAL_NVIC_EnableIRQ(OTG_FS_IRQn);
            } else {
                HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
            }
            c.queue();
            board().clearUart();
            g_deliveries.clear();
            sim::addPollHook(recordUsbMask, nullptr);
            c.send();
            sim::removePollHook(recordUsbMask, nullptr);
            size_t total = board().uart().size();
            ASSERT_GT(total, 0u);
            // The UART's transmit is a delivery point just before its bytes: the one that the
            // output grows after (composing a line, the clock is one too, and may be masked).
            size_t writes = 0;
            for (size_t i = 0; i < g_deliveries.size(); ++i) {
                size_t const next = i + 1 < g_deliveries.size() ? g_deliveries[i + 1].sent : total;
                if (next == g_deliveries[i].sent) continue;
                ++writes;
                EXPECT_EQ(g_deliveries[i].usbOpen, enabledBefore)
                    << "bytes from " << g_deliveries[i].sent << " on";
            }
            EXPECT_GT(writes, 0u);
            EXPECT_EQ(board().irqEnabled(OTG_FS_IRQn), enabledBefore);
        }
    }
    HAL_NVIC_DisableIRQ(OTG_FS_IRQn);
}

TEST_F(Trace, InterruptLinesWaitForTheLoopAndKeepTheirOrder) {
    runInInterrupt([] {
        TraceTrace(5, "irq %d", 1);
        TraceRaw(5, true, "raw %d\r\n", 2);
        TraceTrace(6, "debug, not written");
        TraceTrace(3, "irq %d", 3);
    });
    EXPECT_EQ(g_uartOnReturn, g_uartOnEntry) << "nothing is sent while the interrupt waits";
    EXPECT_EQ(board().uart(), "") << "queued until the loop sends it";

    TraceTrace(5, "loop %d", 4);  // a loop line goes behind the queued ones
    std::vector<std::string> got = lines(board().takeUart());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(parseLine(got[0]).message, "irq 1");
    EXPECT_EQ(got[1], "raw 2\r\n");
    EXPECT_EQ(parseLine(got[2]).message, "\x1b[1;31mirq 3\x1b[0m");
    EXPECT_EQ(parseLine(got[3]).message, "loop 4");
    EXPECT_LE(parseLine(got[0]).totalMs, parseLine(got[3]).totalMs);

    runInInterrupt([] { TraceTrace(5, "irq %d", 5); });
    TraceFlushMessageQueue();  // the loop's pass sends without a line of its own
    EXPECT_EQ(messages(board().takeUart()), std::vector<std::string>{"irq 5"});
    TraceFlushMessageQueue();
    EXPECT_EQ(board().uart(), "") << "each line is sent once";
}

// 100 lines of about 70 characters do not fit the queue: the first ones are kept, the rest are
// dropped and counted in one line after them; the next lines are queued again.
TEST_F(Trace, FullQueueDropsLinesAndSaysHowMany) {
    runInInterrupt([] {
        for (int i = 0; i < 100; ++i) TraceTrace(5, "interrupt line %03d of the burst, padded out to length", i);
    });
    runInInterrupt([] { TraceTrace(5, "after the count"); });
    EXPECT_EQ(board().uart(), "");
    TraceFlushMessageQueue();
    std::vector<std::string> got = messages(board().takeUart());
    ASSERT_GE(got.size(), 3u);
    size_t const kept = got.size() - 1;
    for (size_t i = 0; i < kept; ++i) {
        char expected[80];
        std::snprintf(expected, sizeof expected,
                      "interrupt line %03zu of the burst, padded out to length", i);
        EXPECT_EQ(got[i], expected);
    }
    EXPECT_EQ(got.back(), "\x1b[36mTrace queue full: " + std::to_string(101 - kept) +
                              " lines dropped\x1b[0m");

    runInInterrupt([] { TraceTrace(5, "queued again"); });
    TraceFlushMessageQueue();
    EXPECT_EQ(messages(board().takeUart()), std::vector<std::string>{"queued again"});
}

// An assertion inside an interrupt stops there, with no loop pass to come: its lines still go
// out before the watchdog reset, behind what was queued, even when the queue was full.
TEST_F(Trace, FatalLineFromAnInterruptIsSentBeforeTheReset) {
    EXPECT_EXIT(
        {
            WatchdogTimer::Init();
            runInInterrupt([] {
                for (int i = 0; i < 100; ++i) TraceTrace(5, "queued line %03d, padded out to a length", i);
                StmAssert::Assert(false, "inInterrupt", 7, "fatal in the handler", ERRH_ASSERT);
            });
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset),
        "queued line 000.*lines dropped.*Assert: inInterrupt \\(7\\): fatal in the handler.*"
        "Error_Handler");
}

TEST_F(Trace, FailedAssertionLogsStopsAndIsEndedByTheWatchdog) {
    // The failed assertion does not return, so the watchdog started in the child process is what
    // ends it. The 0x000b in the text is ERRH_TIMER_TEST, 11.
    EXPECT_EXIT(
        {
            WatchdogTimer::Init();
            StmAssert::Assert(false, "testTimer", 112, "Timer test FAILED", ERRH_TIMER_TEST);
        },
                testing::ExitedWithCode(sim::kExitWatchdogReset),
                "Assert: testTimer \\(112\\): Timer test FAILED.*Error_Handler \\(0x000b\\)");
}

TEST_F(Trace, PassingOrDisabledAssertionReturns) {
    StmAssert::Assert(true, "ok", 1, "never", ERRH_ASSERT);
    StmAssert::bEnable = false;
    StmAssert::Assert(false, "off", 2, "ignored", ERRH_ASSERT);
    // bEnable is static; left off, it would silence assertions in later tests.
    StmAssert::bEnable = true;
    EXPECT_EQ(board().uart(), "");
}

TEST_F(Trace, ErrorHandlerWithoutCodeStopsWithInterruptsOff) {
    EXPECT_EXIT(
        {
            WatchdogTimer::Init();
            Error_Handler();
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "watchdog reset");
}

// ---- across resets: fresh firmware statics, board kept ----

bool softwareReset() { return (HAL_RCC_GetResetFlags() & RCC_FLAG_SFTRST) != 0; }
// The reset flags tell a board entry which start it is in, since the same function runs from its
// top after a reset.
bool watchdogReset() { return (HAL_RCC_GetResetFlags() & RCC_FLAG_IWDGRST) != 0; }

// First start: sets the level to errors only and resets. Second: traces every level.
TESSARIN_BOARD_ENTRY(traceLevelAcrossReset) {
    clockInit();
    TraceInit();
    if (!softwareReset()) {
        TraceSetLevel(3);
        HAL_NVIC_SystemReset();
    }
    // The second start sets no level itself, so what gets through here is decided by the value
    // kept over the reset.
    for (uint8_t level = 2; level <= 6; ++level) TraceTrace(level, "level %d", level);
}

TEST(TraceAcrossResets, LevelSurvivesAReset) {
    sim::Supervisor sup({.entry = "traceLevelAcrossReset"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    std::vector<std::string> got = lines(sup.uart());
    ASSERT_EQ(got.size(), 2u) << sup.uart();
    EXPECT_EQ(parseLine(got[0]).message, "level 2");
    EXPECT_EQ(parseLine(got[1]).message, "\x1b[1;31mlevel 3\x1b[0m");
}

// Traces before anyone called TraceInit: the first line starts the log itself.
TESSARIN_BOARD_ENTRY(traceBeforeInit) {
    clockInit();
    HAL_Delay(700);  // the timebase is well past 0 already
    // The log takes its zero from this line, not from the timebase, so the 700 ms already passed
    // do not show; the next line then reads 20 ms.
    TraceTrace(5, "first");
    HAL_Delay(20);
    TraceTrace(5, "second");
}

TEST(TraceAcrossResets, FirstLineBeforeInitStartsTheLogAtZero) {
    sim::Supervisor sup({.entry = "traceBeforeInit"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait));
    std::vector<std::string> got = lines(sup.uart());
    ASSERT_EQ(got.size(), 2u) << sup.uart();
    EXPECT_EQ(got[0], "     0.00 ms (    0.00 ms)  first\r\n");
    TimedLine second = parseLine(got[1]);
    EXPECT_NEAR(second.totalMs, 20.0, 0.5);
    EXPECT_NEAR(second.deltaMs, 20.0, 0.5);
}

// First start: a failed assertion after the watchdog runs. Second: shows what was stored.
TESSARIN_BOARD_ENTRY(assertionThenRestart) {
    clockInit();
    TraceInit();
    if (!watchdogReset()) {
        WatchdogTimer::Init();
        StmAssert::Assert(1 + 1 == 3, "testTimer", 112, "Timer test FAILED", ERRH_TIMER_TEST);
        // Reached only if the assertion returned; the extra line would then break the count of
        // three that the test expects.
        TraceRaw(2, true, "assertion returned\r\n");
        return;
    }
    // Copy 0 is the value found at reset, so it shows what the failed start left behind: 11,
    // traced before as 0x000b.
    TraceRaw(2, true, "stored %lu valid %d\r\n",
             static_cast<unsigned long>(ScratchpadReadNumber(ScratchpadErrorCode, 0)),
             ScratchpadIsNumberValid(ScratchpadErrorCode) ? 1 : 0);
}

TEST(TraceAcrossResets, AssertionStoresItsCodeForTheStartAfterTheWatchdogReset) {
    sim::Supervisor sup({.entry = "assertionThenRestart"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    std::string out = sup.uart();
    std::vector<std::string> got = lines(out);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(parseLine(got[0]).message,
              "\x1b[1;31mAssert: testTimer (112): Timer test FAILED\x1b[0m");
    EXPECT_EQ(parseLine(got[1]).message, "\x1b[1;31mError_Handler (0x000b)\x1b[0m");
    EXPECT_EQ(got[2], "stored 11 valid 1\r\n");
    EXPECT_EQ(sup.stats().watchdogResets, 1u);
}

// First start: the set-up failure handler. Second: nothing was stored by it.
TESSARIN_BOARD_ENTRY(setupFailureThenRestart) {
    clockInit();
    if (!watchdogReset()) {
        WatchdogTimer::Init();
        Error_Handler();
    }
    TraceRaw(2, true, "valid %d\r\n", ScratchpadIsNumberValid(ScratchpadErrorCode) ? 1 : 0);
}

TEST(TraceAcrossResets, SetupFailureHandlerStoresNothingAndTracesNothing) {
    sim::Supervisor sup({.entry = "setupFailureThenRestart"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    // The whole UART text is compared, so this also shows that the first start wrote nothing
    // before the watchdog ended it.
    EXPECT_EQ(sup.uart(), "valid 0\r\n");
    EXPECT_EQ(sup.stats().watchdogResets, 1u);
}

}  // namespace
