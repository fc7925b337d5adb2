// The supervised board: every reset starts the firmware afresh in a new process while the
// board (backup registers, EEPROM, pins driven from outside) survives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Hal/Hal.h"
#include "board/Supervisor.h"

namespace {

// Registers small firmware programs as board entries, runs them by name under a sim::Supervisor
// and checks the reset causes, counters, UART text and memories it recorded. Entries that act
// differently from start to start take their number from countStart, which keeps it in a backup
// register because globals do not outlive the process. An entry that returns halts the board.
// Tests prepare the EEPROM before start() and then wait for a halt, a start count or UART text
// before reading results, since the firmware runs on its own meanwhile; the lockstep test moves
// time itself instead.
constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit

RTC_HandleTypeDef g_rtc{RTC, {}};
I2C_HandleTypeDef g_i2c{I2C1, {}};
// The 4095 + 1 counts at 32 kHz / 128 take 4096 * 128 / 32000 = 16.384 s of board time.
IWDG_HandleTypeDef g_iwdg{IWDG, {IWDG_PRESCALER_128, 4095}};
UART_HandleTypeDef g_uart{USART3, {}};
// Counts runs of an entry within one process: a real reset brings it back to 0.
int g_runsInThisProcess = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char line[200];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    HAL_UART_Transmit(&g_uart, reinterpret_cast<uint8_t*>(line), static_cast<uint16_t>(n), 100);
}

// The start number kept in backup register 0, counted up by every start.
uint32_t countStart() {
    uint32_t start = HAL_RTCEx_BKUPRead(&g_rtc, 0);
    // The backup registers of an STM32 are write-protected after a reset, so access is opened just
    // for this write.
    HAL_PWR_EnableBkUpAccess();
    HAL_RTCEx_BKUPWrite(&g_rtc, 0, start + 1);
    HAL_PWR_DisableBkUpAccess();
    return start;
}

// Polls until the chip answers, because it ignores the bus while an earlier write is still being
// stored. The 10 ms afterwards let this write finish before a following read or reset.
void eepromWrite(uint16_t address, uint8_t value) {
    HAL_I2C_IsDeviceReady(&g_i2c, 0xA0, 20, 500);
    HAL_I2C_Mem_Write(&g_i2c, 0xA0, address, I2C_MEMADD_SIZE_16BIT, &value, 1, 100);
    HAL_Delay(10);
}

uint8_t eepromRead(uint16_t address) {
    uint8_t value = 0;
    HAL_I2C_Mem_Read(&g_i2c, 0xA0, address, I2C_MEMADD_SIZE_16BIT, &value, 1, 100);
    return value;
}

void configurePb9(uint32_t mode, uint32_t pull) {
    GPIO_InitTypeDef init;
    init.Pin = GPIO_PIN_9;
    init.Mode = mode;
    init.Pull = pull;
    HAL_GPIO_Init(GPIOB, &init);
}

// Starts 0 and 1 reset by software, start 2 starves the watchdog, start 3 halts.
TESSARIN_BOARD_ENTRY(resetLadder) {
    HAL_Init();
    // A new process has its own copy of this global starting at 0, so the report shows 1 on each
    // start; a restart within the same process would show 2.
    ++g_runsInThisProcess;
    uint32_t start = countStart();
    // Reads the cell that the start before has written: start 1 stores 0x41 in cell 2, and start 2
    // reports it as 65. Cell 0 is filled by the test.
    say("start %u flags 0x%02x runs %d eeprom %u\n", start, HAL_RCC_GetResetFlags(),
        g_runsInThisProcess, eepromRead(static_cast<uint16_t>(start)));
    // Reset flags add up until they are cleared, so without this start 1 would report the power-on
    // flags as well.
    HAL_RCC_ClearResetFlags();
    eepromWrite(static_cast<uint16_t>(start + 1), static_cast<uint8_t>(0x40 + start));
    if (start < 2) HAL_NVIC_SystemReset();
    if (start == 2) {
        HAL_IWDG_Init(&g_iwdg);
        // Sleeps without refreshing the watchdog, so board time runs on until it fires.
        for (;;) HAL_WaitForInterrupt();
    }
}

TEST(BoardSupervisor, ResetsStartTheFirmwareAfreshAndKeepTheBoard) {
    sim::Supervisor sup({.entry = "resetLadder"});
    sup.board().eeprom()[0] = 0x3F;
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    sim::BoardStats st = sup.stats();
    using C = sim::ResetCause;
    // The history opens with the power-on and closes with the halt, so four starts give five
    // entries.
    EXPECT_EQ(st.history, (std::vector<C>{C::PowerOn, C::Software, C::Software, C::Watchdog, C::Halted}));
    EXPECT_EQ(st.starts, 4u);
    EXPECT_EQ(st.softwareResets, 2u);
    EXPECT_EQ(st.watchdogResets, 1u);

    char expected[400];
    std::snprintf(expected, sizeof expected,
                  "start 0 flags 0x%02x runs 1 eeprom 63\n"
                  "start 1 flags 0x%02x runs 1 eeprom 64\n"
                  "start 2 flags 0x%02x runs 1 eeprom 65\n"
                  "start 3 flags 0x%02x runs 1 eeprom 66\n",
                  sim::kPowerOnResetFlags, sim::kSoftwareResetFlags, sim::kSoftwareResetFlags,
                  sim::kWatchdogResetFlags);
    EXPECT_EQ(sup.uart(), expected);
    EXPECT_EQ(sup.board().backupRegister(0), 4u);
}

// Keeps two counts with different lifetimes: register 0 counts starts since power-on, EEPROM cell
// 0 counts across power cycles. The reset flags are left uncleared, so they gather from start to
// start until power is lost. The cell is one byte, so 0xFF, as on a new chip, is followed by 0.
TESSARIN_BOARD_ENTRY(countsAndHalts) {
    uint32_t start = countStart();
    uint8_t boots = eepromRead(0);
    eepromWrite(0, static_cast<uint8_t>(boots + 1));
    say("start %u flags 0x%02x boots %u\n", start, HAL_RCC_GetResetFlags(), boots + 1);
}

TEST(BoardSupervisor, PowerOffLosesTheBackupRegistersButKeepsTheEeprom) {
    sim::Supervisor sup({.entry = "countsAndHalts"});
    sup.board().eeprom()[0] = 0;
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait));
    sup.pressReset();
    // The board is still halted from the first start here, so waiting for a halt alone could end
    // before the reset has taken effect.
    ASSERT_TRUE(sup.waitForStarts(2, kWait));
    ASSERT_TRUE(sup.waitForHalt(kWait));
    EXPECT_EQ(sup.board().backupRegister(0), 2u);
    // Takes register 0 back to 0, so the third start calls itself start 0, while EEPROM cell 0
    // goes on from 2 to 3.
    sup.powerCycle();
    ASSERT_TRUE(sup.waitForStarts(3, kWait));
    ASSERT_TRUE(sup.waitForHalt(kWait));
    char expected[300];
    std::snprintf(expected, sizeof expected,
                  "start 0 flags 0x%02x boots 1\n"
                  "start 1 flags 0x%02x boots 2\n"
                  "start 0 flags 0x%02x boots 3\n",
                  sim::kPowerOnResetFlags, sim::kPowerOnResetFlags | sim::kPinResetFlags,
                  sim::kPowerOnResetFlags);
    EXPECT_EQ(sup.uart(), expected);
    EXPECT_EQ(sup.board().eeprom()[0], 3);
    EXPECT_EQ(sup.stats().powerOns, 2u);
}

TEST(BoardSupervisor, EepromFileOutlivesTheBoard) {
    char dir[] = "/tmp/tessarin-board-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/eeprom.bin";
    {
        sim::Supervisor sup({.entry = "countsAndHalts", .eepromFile = file});
        EXPECT_EQ(sup.board().eeprom()[0], 0xFF);  // a new chip
        sup.board().eeprom()[0] = 6;
        sup.start();
        ASSERT_TRUE(sup.waitForHalt(kWait));
    }
    {
        // This board is not started, so the 7 (the preset 6 plus one boot) has to come from the
        // file.
        sim::Supervisor sup({.entry = "countsAndHalts", .eepromFile = file});
        EXPECT_EQ(sup.board().eeprom()[0], 7);
        EXPECT_EQ(sup.board().eeprom()[1], 0xFF);
    }
    std::remove(file.c_str());
    rmdir(dir);
}

// First start: asks for the bootloader the way the firmware does; then reports and halts.
TESSARIN_BOARD_ENTRY(bootloaderRequest) {
    uint32_t start = countStart();
    configurePb9(GPIO_MODE_INPUT, GPIO_PULLDOWN);
    say("start %u flags 0x%02x\n", start, HAL_RCC_GetResetFlags());
    HAL_RCC_ClearResetFlags();
    // The second start ends here and halts the board instead of waiting for the button again.
    if (start > 0) return;
    while (HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9) == GPIO_PIN_RESET) HAL_WaitForInterrupt();
    configurePb9(GPIO_MODE_OUTPUT_PP, GPIO_PULLUP);
    // The firmware now holds the pin high itself, so it is still high when the reset comes, even
    // if the button has been let go.
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, GPIO_PIN_SET);
    HAL_Delay(100);
    HAL_NVIC_SystemReset();
}

TEST(BoardSupervisor, RestartButtonLeadsThroughTheBootloaderBackToTheFirmware) {
    sim::Supervisor sup({.entry = "bootloaderRequest"});
    sup.start();
    // The entry prints this after configuring the pin, so the press reaches a start 0 that is able
    // to see it.
    ASSERT_TRUE(sup.waitForUart("start 0", kWait));
    sup.board().pressRestartButton();
    ASSERT_TRUE(sup.waitForHalt(kWait));
    sim::BoardStats st = sup.stats();
    EXPECT_EQ(st.bootloaderEntries, 1u);
    // The reset that leads into the bootloader counts as a bootloader entry instead, although the
    // firmware finds the flags of a software reset afterwards.
    EXPECT_EQ(st.softwareResets, 0u);
    EXPECT_EQ(st.starts, 2u);
    EXPECT_FALSE(sup.board().isDriven(BoardPins::RestartButton));  // let go during the reset
    char expected[100];
    std::snprintf(expected, sizeof expected, "start 1 flags 0x%02x\n", sim::kSoftwareResetFlags);
    EXPECT_NE(sup.uart().find(expected), std::string::npos) << sup.uart();
}

// Starts the watchdog and then spins without a single HAL call.
TESSARIN_BOARD_ENTRY(spinsWithoutWaiting) {
    // The start after the watchdog reset returns at once; without this the board would be reset
    // again and again and no halt would come.
    if (countStart() > 0) return;
    HAL_IWDG_Init(&g_iwdg);
    // volatile makes each step an observable access, so the compiler may not drop the endless
    // loop.
    volatile unsigned spin = 0;
    for (;;) spin = spin + 1;
}

// The same with a watchdog of 12.5 ms, for real time, where its deadline is what counts.
TESSARIN_BOARD_ENTRY(spinsPastAShortWatchdog) {
    if (countStart() > 0) return;
    IWDG_HandleTypeDef shortWatchdog{IWDG, {IWDG_PRESCALER_4, 99}};
    HAL_IWDG_Init(&shortWatchdog);
    volatile unsigned spin = 0;
    for (;;) spin = spin + 1;
}

TEST(BoardSupervisor, FirmwareSpinningWithoutHalCallsIsResetAsByItsWatchdog) {
    // The supervisor's backstop: in virtual time no HAL call for spinTimeoutMs, in real time
    // the watchdog's deadline passed (the monitor sleeps until then).
    struct Case {
        const char* entry;
        bool realTime;
    };
    for (Case const c : {Case{"spinsWithoutWaiting", false}, Case{"spinsPastAShortWatchdog", true}}) {
        SCOPED_TRACE(c.entry);
        sim::Supervisor sup({.entry = c.entry, .realTime = c.realTime, .spinTimeoutMs = 200});
        sup.start();
        ASSERT_TRUE(sup.waitForHalt(kWait));
        EXPECT_EQ(sup.stats().watchdogResets, 1u);
        EXPECT_EQ(sup.stats().starts, 2u);
    }
}

TESSARIN_BOARD_ENTRY(haltsAtOnce) {}

TEST(BoardSupervisor, HaltedBoardStartsAgainOnAResetOrAPowerCycle) {
    // Nothing runs on a halted board, so the monitor has no child to wait for: the command
    // itself must wake it.
    struct Case {
        const char* what;
        void (sim::Supervisor::*command)();
        sim::ResetCause cause;
    };
    for (Case const c : {Case{"reset", &sim::Supervisor::pressReset, sim::ResetCause::PinReset},
                         Case{"power cycle", &sim::Supervisor::powerCycle, sim::ResetCause::PowerOn}}) {
        SCOPED_TRACE(c.what);
        sim::Supervisor sup({.entry = "haltsAtOnce", .realTime = true});
        sup.start();
        ASSERT_TRUE(sup.waitForHalt(kWait));
        (sup.*c.command)();
        ASSERT_TRUE(sup.waitForStarts(2, kWait));
        ASSERT_TRUE(sup.waitForHalt(kWait));
        auto const history = sup.stats().history;
        // Guards the index size() - 2 below, which would wrap round on a shorter history.
        ASSERT_GE(history.size(), 3u);
        EXPECT_EQ(history[history.size() - 2], c.cause);
        EXPECT_EQ(history.back(), sim::ResetCause::Halted);
    }
}

TESSARIN_BOARD_ENTRY(crashes) { std::abort(); }

TEST(BoardSupervisor, CrashHaltsTheBoardInsteadOfRestarting) {
    sim::Supervisor sup({.entry = "crashes"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait));
    // A crash ends the wait for a halt too; the last history entry tells the two apart.
    EXPECT_EQ(sup.stats().history.back(), sim::ResetCause::Crashed);
    EXPECT_EQ(sup.stats().starts, 1u);
}

// Reports its tick every 100 ms, refreshing the watchdog, forever.
TESSARIN_BOARD_ENTRY(ticker) {
    HAL_IWDG_Init(&g_iwdg);
    GPIO_InitTypeDef init;
    init.Pin = GPIO_PIN_2;
    init.Mode = GPIO_MODE_INPUT;
    HAL_GPIO_Init(GPIOB, &init);
    uint32_t last = HAL_GetTick();
    for (;;) {
        HAL_Delay(1);
        HAL_IWDG_Refresh(&g_iwdg);
        uint32_t now = HAL_GetTick();
        // The unsigned difference stays right when the 32-bit tick wraps round.
        if (now - last >= 100) {
            last = now;
            say("t=%u host1=%d\n", now, HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_2));
        }
    }
}

TEST(BoardSupervisor, LockstepTimePassesOnlyWhenTheBoardAdvancesIt) {
    sim::Supervisor sup({.entry = "ticker", .lockstep = true});
    sup.start();
    // These 250 ms give the reports at 100 and 200. The host plugged in at 250 first shows in the
    // report at 300, and time stops at 350.
    sup.board().advance(250);
    EXPECT_EQ(sup.board().tick(), 250u);
    sup.board().plugHost(1, true);
    sup.board().advance(100);
    EXPECT_EQ(sup.uart(), "t=100 host1=0\nt=200 host1=0\nt=300 host1=1\n");
    sup.pressReset();
    sup.board().advance(100);
    EXPECT_EQ(sup.board().tick(), 100u);  // the tick starts again at the reset
    EXPECT_EQ(sup.stats().pinResets, 1u);
    // The entry never returns, so there is no halt to wait for and the board is stopped by hand.
    sup.stop();
}

TEST(BoardSupervisor, UartCanGoToAFile) {
    char dir[] = "/tmp/tessarin-board-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/uart.log";
    {
        sim::Supervisor sup({.entry = "countsAndHalts", .uart = sim::UartSink::File, .uartFile = file});
        sup.start();
        ASSERT_TRUE(sup.waitForHalt(kWait));
        EXPECT_EQ(sup.uart(), "");
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // With position 0, rfind can match at the very start only, so this is a starts-with check.
    EXPECT_EQ(text.str().rfind("start 0 flags", 0), 0u) << text.str();
    std::remove(file.c_str());
    rmdir(dir);
}

}  // namespace
