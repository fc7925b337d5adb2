// Start-up of the whole firmware on a supervised board, across real resets: the trace of the
// boot sequence, the restart bookkeeping in the backup registers and the settings fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Hal/Rcc.h"
#include "board/SimBoard.h"
#include "board/Supervisor.h"
#include "FirmwareVersion.h"
#include "SystemFixture.h"

namespace {

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit

// Scratchpad layout in the backup registers: mark, flag validity, flags, number validity,
// then the numbers (1 = counted watchdog restarts, 2 = last fatal error code).
constexpr uint32_t kMark = 0x41784519;
constexpr uint32_t kRegNumberValid = 3;
constexpr uint32_t kRegRestarts = 5;
constexpr uint32_t kRegErrorCode = 6;

// The first loop pass reports the control-input pin.
const std::string kReady = "VBUS_DET_CTRL_Pin = ";

class Boot : public ::testing::Test {
protected:
    Boot() : m_sup({.entry = "firmware"}) {}
    ~Boot() override { m_sup.stop(); }

    sim::SimBoard& board() { return m_sup.board(); }

    // Scratchpad numbers as a previous run of the firmware would have left them.
    void storeNumbers(uint32_t restarts, uint32_t errorCode) {
        board().setBackupRegister(0, kMark);
        board().setBackupRegister(kRegNumberValid, 0x6);  // numbers 1 and 2
        board().setBackupRegister(kRegRestarts, restarts);
        board().setBackupRegister(kRegErrorCode, errorCode);
    }

    std::string bootAndWait() {
        m_sup.start();
        EXPECT_TRUE(m_sup.waitForUart(kReady, kWait)) << m_sup.uart();
        return m_sup.uart();
    }

    sim::Supervisor m_sup;
};

std::string identityLine(std::string const& log) {
    std::smatch m;
    static const std::regex line("(TESSARIN-[0-9]{6}, FW-Version: " + devicetest::firmwareVersionPattern() +
                                 R"(, Restart: [ 0-9]{2}  [^\r]*)\r\n\n)");
    return std::regex_search(log, m, line) ? m[1].str() : std::string();
}

TEST_F(Boot, ColdStartShowsBannerIdentityAndSelfTests) {
    std::string const log = bootAndWait();
    EXPECT_NE(log.find("|_   _|"), std::string::npos) << "banner";
    std::string const banner = log.substr(0, log.find("TESSARIN-"));
    EXPECT_EQ(std::regex_search(banner, std::regex("[^\r]\n")), false) << "banner lines end in CR LF";
    std::string const identity = identityLine(log);
    EXPECT_NE(identity, "") << log;
    EXPECT_NE(identity.find("Restart:  0  "), std::string::npos) << identity;
    EXPECT_EQ(identity.find("Error"), std::string::npos) << identity;
    EXPECT_EQ(log.find("Watchdog reset"), std::string::npos);
    EXPECT_NE(log.find("Timer test passed"), std::string::npos);
    EXPECT_NE(log.find("EEprom is connected"), std::string::npos);
    EXPECT_EQ(log.find("Falling back"), std::string::npos);
    EXPECT_NE(log.find("Open CDC 1"), std::string::npos);
    EXPECT_NE(log.find("VBUS_DET_CTRL_Pin = "), std::string::npos);
}

TEST_F(Boot, WatchdogResetCountsUpToFive) {
    storeNumbers(5, 0);
    board().setResetFlags(RCC_FLAG_IWDGRST | RCC_FLAG_PINRST);
    std::string const log = bootAndWait();
    EXPECT_NE(identityLine(log).find("Restart:  5  "), std::string::npos) << log;
    EXPECT_NE(log.find("Watchdog reset"), std::string::npos);
    EXPECT_EQ(log.find("Falling back"), std::string::npos);
    EXPECT_TRUE(m_sup.waitUntil([&] { return board().backupRegister(kRegRestarts) == 6; }, kWait));
}

TEST_F(Boot, SixthCountedWatchdogResetFallsBackToDefaults) {
    storeNumbers(6, 0);
    board().setResetFlags(RCC_FLAG_IWDGRST | RCC_FLAG_PINRST);
    std::string const log = bootAndWait();
    EXPECT_NE(identityLine(log).find("Restart:  6  "), std::string::npos) << log;
    EXPECT_NE(log.find("Watchdog reset"), std::string::npos);
    EXPECT_NE(log.find("Database not loaded. Falling back to default settings."), std::string::npos);
    EXPECT_TRUE(m_sup.waitUntil([&] { return board().backupRegister(kRegRestarts) == 0; }, kWait));
}

TEST_F(Boot, StoredFatalErrorShownInRedOnceThenCleared) {
    storeNumbers(0, 11);
    std::string const log = bootAndWait();
    EXPECT_NE(identityLine(log).find(",   \x1b[1;31mError: 0x000b\x1b[0m"), std::string::npos) << log;
    EXPECT_TRUE(m_sup.waitUntil([&] { return board().backupRegister(kRegErrorCode) == 0; }, kWait));
}

TEST_F(Boot, MissingEepromIsReportedAndStartGoesOn) {
    board().setEepromPresent(false);
    std::string const log = bootAndWait();
    EXPECT_NE(log.find("EEprom not connected"), std::string::npos) << log;
    EXPECT_EQ(log.find("EEprom is connected"), std::string::npos);
}

// ---- the timer self-test, on a board whose timebase runs fast or slow ----

// Lockstep: board time passes only when the test lets it, so the test can set the timebase
// right again while the failed firmware waits for the watchdog.
class TimerSelfTest : public ::testing::Test {
protected:
    TimerSelfTest() : m_sup({.entry = "firmware", .lockstep = true}) {}
    ~TimerSelfTest() override { m_sup.stop(); }

    sim::SimBoard& board() { return m_sup.board(); }

    // Lets board time pass in steps of 10 ms until the trace shows `text`, at most `limitMs`.
    bool runUntil(std::string_view text, uint32_t limitMs) {
        for (uint32_t ms = 0;; ms += 10) {
            if (m_sup.uart().find(text) != std::string::npos) return true;
            if (ms >= limitMs || !m_sup.advanceNs(10'000'000)) return false;
        }
    }

    sim::Supervisor m_sup;
};

// The idle loop steps the status LED every 8 ms of the tick: 508 steps from dim to bright and
// back, about 4.1 s of board time per breath.
TEST_F(TimerSelfTest, IdleLedBreathesOnceEveryFourPointOneSecondsOfBoardTime) {
    m_sup.start();
    ASSERT_TRUE(runUntil(kReady, 5'000)) << m_sup.uart();
    constexpr uint64_t kStepNs = 2'000'000;
    uint32_t brightest = 0;
    uint64_t firstPeakNs = 0;
    uint64_t period = 0;
    bool falling = false;
    for (uint64_t t = 0; t < 12'000'000'000ull && period == 0; t += kStepNs) {
        ASSERT_TRUE(m_sup.advanceNs(kStepNs));
        uint32_t const level = board().pwmCompare(sim::Timer::Tim3, TIM_CHANNEL_1);
        if (level > brightest) {
            brightest = level;
            firstPeakNs = t;
            falling = false;
        } else if (level < brightest) {
            falling = true;
        } else if (falling && firstPeakNs != 0) {
            period = t - firstPeakNs;
        }
    }
    ASSERT_NE(period, 0u) << "no second peak of the LED in 12 s of board time";
    EXPECT_NEAR(static_cast<double>(period) / 1e9, 4.06, 0.1);
}

const std::string kFailedAssertion =
    "  \x1b[1;31mAssert: testTimer (112): Timer test FAILED\x1b[0m\r\n";
const std::string kFailedHandler = "  \x1b[1;31mError_Handler (0x000b)\x1b[0m\r\n";

TEST_F(TimerSelfTest, FastTimebaseStopsTheStartUntilTheWatchdogAndTheNextStartShowsCode11) {
    board().setTimebaseRate(1.02);
    m_sup.start();
    ASSERT_TRUE(runUntil(kFailedHandler, 2'000)) << m_sup.uart();
    std::string const failed = m_sup.uart();
    std::size_t const assertion = failed.find(kFailedAssertion);
    ASSERT_NE(assertion, std::string::npos) << failed;
    EXPECT_LT(assertion, failed.find(kFailedHandler)) << "the assertion line, then the handler's";
    EXPECT_EQ(failed.find("Timer test passed"), std::string::npos);
    EXPECT_EQ(failed.find("EEprom"), std::string::npos) << "the start stops at the self-test";
    EXPECT_EQ(failed.find("Open CDC"), std::string::npos);
    EXPECT_FALSE(board().irqEnabled(OTG_FS_IRQn)) << "no USB start";
    EXPECT_FALSE(m_sup.usb().connected());
    EXPECT_EQ(board().backupRegister(kRegErrorCode), 11u);
    EXPECT_EQ(board().backupRegister(kRegNumberValid) & 0x4, 0x4u) << "number 2 valid";
    EXPECT_TRUE(board().watchdogRunning());

    // Stopped: nothing more happens until the watchdog (16.4 s after main started it).
    board().setTimebaseRate(1.0);
    ASSERT_TRUE(m_sup.advanceNs(15'000'000'000ull));
    EXPECT_EQ(m_sup.stats().starts, 1u);
    EXPECT_EQ(m_sup.uart(), failed);

    ASSERT_TRUE(runUntil(kReady, 5'000)) << m_sup.uart();
    EXPECT_EQ(m_sup.stats().starts, 2u);
    EXPECT_EQ(m_sup.stats().watchdogResets, 1u);
    std::string const next = m_sup.uart().substr(failed.size());
    std::string const identity = identityLine(next);
    ASSERT_NE(identity, "") << next;
    EXPECT_EQ(identity.substr(identity.find("Restart:")),
              "Restart:  0  ,   \x1b[1;31mError: 0x000b\x1b[0m");
    EXPECT_NE(next.find("Watchdog reset"), std::string::npos);
    EXPECT_NE(next.find("Timer test passed"), std::string::npos);
    EXPECT_EQ(next.find("Assert:"), std::string::npos);
    EXPECT_NE(next.find("Open CDC 1"), std::string::npos);
    EXPECT_TRUE(m_sup.usb().waitConnected(0, kWait)) << "USB started";
    EXPECT_EQ(board().backupRegister(kRegErrorCode), 0u) << "shown once";
    EXPECT_EQ(board().backupRegister(kRegRestarts), 1u) << "the watchdog restart is counted";
}

// A crystal that does not start: the board says so on the trace UART (on the HSI), flashes the
// LED once per pattern (step 1) with every port off, and the watchdog, started before the clock
// tree, restarts it; a start with the crystal working again shows the stored code.
TEST_F(TimerSelfTest, CrystalThatDoesNotStartIsReportedFlashedAndRestartedByTheWatchdog) {
    board().setCrystalFails(true);
    m_sup.start();
    std::string const line =
        "\r\nClock failure (0x001a): HSE crystal not ready; on HSI 16 MHz, the watchdog restarts\r\n";
    ASSERT_TRUE(runUntil(line, 2'000)) << m_sup.uart();
    EXPECT_EQ(m_sup.uart(), line) << "one line and nothing else: no banner, no start";
    EXPECT_TRUE(board().watchdogRunning());
    EXPECT_EQ(board().backupRegister(kRegErrorCode), 26u);
    for (int port = 1; port <= 6; ++port) EXPECT_FALSE(board().portPower(port)) << port;
    EXPECT_EQ(board().mode(BoardPins::LedGreen), sim::PinMode::Output);

    // The LED's pattern: one 150 ms flash every 2 s (step 1), until the watchdog ends it.
    std::vector<int> rises, falls;
    bool lit = board().level(BoardPins::LedGreen);
    for (int ms = 10; ms <= 8'000; ms += 10) {
        ASSERT_TRUE(m_sup.advanceNs(10'000'000));
        bool const now = board().level(BoardPins::LedGreen);
        if (now != lit) (now ? rises : falls).push_back(ms);
        lit = now;
    }
    ASSERT_GE(rises.size(), 3u);
    for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(rises[i] - rises[i - 1], 2000, 10);
    for (int rise : rises) {
        auto const fall = std::find_if(falls.begin(), falls.end(), [&](int f) { return f > rise; });
        if (fall != falls.end()) EXPECT_NEAR(*fall - rise, 150, 10);
    }
    EXPECT_EQ(m_sup.stats().starts, 1u);

    board().setCrystalFails(false);
    ASSERT_TRUE(runUntil(kReady, 12'000)) << m_sup.uart();
    EXPECT_EQ(m_sup.stats().starts, 2u);
    EXPECT_EQ(m_sup.stats().watchdogResets, 1u);
    std::string const next = m_sup.uart().substr(line.size());
    std::string const identity = identityLine(next);
    ASSERT_NE(identity, "") << next;
    EXPECT_EQ(identity.substr(identity.find("Restart:")),
              "Restart:  0  ,   \x1b[1;31mError: 0x001a\x1b[0m");
    EXPECT_NE(next.find("Watchdog reset"), std::string::npos);
    EXPECT_EQ(next.find("Clock failure"), std::string::npos);
    EXPECT_TRUE(m_sup.usb().waitConnected(0, kWait)) << "USB started";
}

// A flash image whose record's CRC does not match stays dark: no trace, no LED, no USB, every
// port off, and no watchdog that would restart it into the same image; a reset after the image
// is whole again starts the firmware as always.
TEST_F(TimerSelfTest, DamagedImageStaysDarkUntilItIsWholeAgain) {
    board().setImageDamaged(true);
    m_sup.start();
    // The core stops for good at the check: the board ends its run and is dark until a reset.
    ASSERT_TRUE(m_sup.waitUntil([&] { return m_sup.stats().dark; }, 5'000));
    EXPECT_FALSE(m_sup.advanceNs(100'000'000)) << "nothing runs";
    EXPECT_EQ(m_sup.uart(), "");
    EXPECT_FALSE(board().watchdogRunning());
    EXPECT_FALSE(m_sup.usb().connected());
    EXPECT_FALSE(board().level(BoardPins::LedGreen));
    for (int port = 1; port <= 6; ++port) EXPECT_FALSE(board().portPower(port)) << port;
    EXPECT_EQ(m_sup.stats().starts, 1u);

    board().setImageDamaged(false);
    m_sup.pressReset();
    ASSERT_TRUE(runUntil(kReady, 5'000)) << m_sup.uart();
    EXPECT_TRUE(m_sup.usb().waitConnected(0, kWait)) << "USB started";
}

// The test is one-sided: a timebase that counts less than 100 ms in the 100 ms delay passes.
struct RateCase {
    const char* name;
    double rate;
    bool passes;
};

class TimerSelfTestRate : public TimerSelfTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(TimerSelfTestRate, VerdictOfTheSelfTest) {
    board().setTimebaseRate(GetParam().rate);
    m_sup.start();
    ASSERT_TRUE(runUntil("Timer test ", 2'000)) << m_sup.uart();
    if (GetParam().passes) {
        ASSERT_TRUE(runUntil(kReady, 2'000)) << m_sup.uart();
        std::string const log = m_sup.uart();
        EXPECT_NE(log.find("Timer test passed"), std::string::npos) << log;
        EXPECT_EQ(log.find("Assert:"), std::string::npos) << log;
        EXPECT_EQ(board().backupRegister(kRegErrorCode), 0u);
    } else {
        ASSERT_TRUE(runUntil(kFailedHandler, 100)) << m_sup.uart();
        std::string const log = m_sup.uart();
        EXPECT_NE(log.find(kFailedAssertion), std::string::npos) << log;
        EXPECT_EQ(log.find("Timer test passed"), std::string::npos) << log;
        EXPECT_EQ(board().backupRegister(kRegErrorCode), 11u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TimerSelfTestRate,
    ::testing::Values(RateCase{"TwoPercentFast", 1.02, false},
                      RateCase{"OneAndAHalfPercentFast", 1.015, false},
                      RateCase{"HalfAPercentFast", 1.005, true},
                      RateCase{"Exact", 1.0, true},
                      RateCase{"TwoPercentSlow", 0.98, true},
                      RateCase{"HalfSpeed", 0.5, true}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// ---- through USB: the device register bits and the settings after each kind of start ----

class BootOverUsb : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace(kReady));
    }
    std::string ask(std::string_view q) { return usbtmc().query(q); }
    int deviceCondition() { return std::stoi(ask("STAT:DEV:COND?\n")); }
    // Settings saved under a name that the defaults do not have.
    void saveMarkedSettings() {
        usbtmc().write("PORT1:NAME \"saved\";*SAV\n");
        ASSERT_EQ(ask("PORT1:NAME?\n"), "\"saved\"\n");
    }
    // The next start is a watchdog reset that finds `restarts` counted.
    void restartByWatchdog(uint32_t restarts) {
        board().setBackupRegister(0, kMark);
        board().setBackupRegister(kRegNumberValid, board().backupRegister(kRegNumberValid) | 0x2);
        board().setBackupRegister(kRegRestarts, restarts);
        board().setResetFlags(RCC_FLAG_IWDGRST | RCC_FLAG_PINRST);
        supervisor().clearUart();
        supervisor().pressReset();
        ASSERT_TRUE(waitForRestart());
        ASSERT_TRUE(waitForTrace(kReady));
    }
    void restartByCommand(std::string_view command) {
        supervisor().clearUart();
        usbtmc().write(command);
        ASSERT_TRUE(waitForRestart());
        ASSERT_TRUE(waitForTrace(kReady));
    }
};

TEST_F(BootOverUsb, ColdStartLatchesTheStartPulseOnly) {
    EXPECT_EQ(deviceCondition() & 0x4C, 0) << "no watchdog, no fallback, pulse over";
    EXPECT_EQ(std::stoi(ask("STAT:DEV:EVE?\n")) & 0x40, 0x40) << "the start-up pulse";
}

TEST_F(BootOverUsb, WatchdogResetWithFiveCountedRecallsAndCounts) {
    saveMarkedSettings();
    restartByWatchdog(5);
    EXPECT_EQ(deviceCondition() & 0x0C, 0x04);
    EXPECT_EQ(ask("PORT1:NAME?\n"), "\"saved\"\n");
    EXPECT_EQ(board().backupRegister(kRegRestarts), 6u);
}

TEST_F(BootOverUsb, WatchdogResetWithSixCountedStartsWithDefaults) {
    saveMarkedSettings();
    restartByWatchdog(6);
    EXPECT_EQ(deviceCondition() & 0x0C, 0x0C);
    EXPECT_NE(ask("PORT1:NAME?\n"), "\"saved\"\n");
    EXPECT_EQ(board().backupRegister(kRegRestarts), 0u);
    EXPECT_NE(trace().find("Database not loaded. Falling back to default settings."), std::string::npos);
}

// A reset during an EEPROM read leaves the EEPROM holding the data line, the I2C bus busy: the
// start clocks the bus free, so the settings are recalled and can be saved again.
TEST_F(BootOverUsb, EepromHoldingTheDataLineAtStartIsClockedFree) {
    saveMarkedSettings();
    board().holdEepromSda(9);
    supervisor().clearUart();
    supervisor().pressReset();
    ASSERT_TRUE(waitForRestart());
    ASSERT_TRUE(waitForTrace(kReady));
    EXPECT_FALSE(board().eepromHoldsSda());
    EXPECT_NE(trace().find("EEprom is connected"), std::string::npos) << trace();
    EXPECT_EQ(ask("PORT1:NAME?\n"), "\"saved\"\n");
    usbtmc().write("PORT1:NAME \"again\";*SAV\n");
    ASSERT_EQ(ask("PORT1:NAME?\n"), "\"again\"\n");
    auto e = board().eeprom();
    std::string_view stored(reinterpret_cast<const char*>(e.data()), e.size());
    EXPECT_NE(stored.find("again"), std::string_view::npos);
    EXPECT_EQ(trace().find("EEprom not connected"), std::string::npos);
    EXPECT_EQ(trace().find("Cannot open EEprom"), std::string::npos);
}

TEST_F(BootOverUsb, SoftwareRestartKeepsCounterAndSettings) {
    saveMarkedSettings();
    board().setBackupRegister(0, kMark);
    board().setBackupRegister(kRegNumberValid, board().backupRegister(kRegNumberValid) | 0x2);
    board().setBackupRegister(kRegRestarts, 3);
    restartByCommand("SYST:REST\n");
    EXPECT_EQ(deviceCondition() & 0x0C, 0);
    EXPECT_EQ(ask("PORT1:NAME?\n"), "\"saved\"\n");
    EXPECT_EQ(board().backupRegister(kRegRestarts), 3u);
    EXPECT_NE(identityLine(trace()).find("Restart:  3  "), std::string::npos) << trace();
    EXPECT_EQ(trace().find("Watchdog reset"), std::string::npos);
}

TEST_F(BootOverUsb, FactoryPresetRestartsWithDefaults) {
    saveMarkedSettings();
    restartByCommand("SYST:FPR\n");
    EXPECT_EQ(deviceCondition() & 0x0C, 0);
    EXPECT_NE(ask("PORT1:NAME?\n"), "\"saved\"\n");
}

// ---- the watchdog budget at the slowest watchdog ----

// The LSI at the datasheet's fastest 47 kHz gives the shortest watchdog (11.2 s); the EEPROM
// as slow as compatible parts get: the bus's real 0.9 ms a byte and a 20 ms write cycle.
class SlowestWatchdog : public BootOverUsb {
protected:
    systemtest::FixtureOptions options() const override {
        systemtest::FixtureOptions o;
        o.prepareBoard = [](sim::SimBoard& b) {
            b.setLsiHz(47'000);
            b.setI2cByteTimeUs(900);
            b.setEepromWriteCycleUs(20'000);
        };
        return o;
    }
};

// The largest settings text (six names of 86 characters, the longest one message can set) is
// saved, recalled by command and recalled at the next start without a watchdog reset.
TEST_F(SlowestWatchdog, LargestSettingsAreSavedAndRecalledWithoutAReset) {
    for (int port = 1; port <= 6; ++port) {
        std::string const name(86, static_cast<char>('a' + port));
        usbtmc().write("PORT" + std::to_string(port) + ":NAME '" + name + "'\n");
    }
    usbtmc().write("*SAV\n");
    usbtmc().write("PORT6:NAME 'changed';*RCL\n");
    EXPECT_EQ(ask("PORT6:NAME?\n"), "\"" + std::string(86, 'g') + "\"\n");
    restartByCommand("SYST:REST\n");
    EXPECT_EQ(ask("PORT1:NAME?\n"), "\"" + std::string(86, 'b') + "\"\n");
    EXPECT_EQ(ask("PORT6:NAME?\n"), "\"" + std::string(86, 'g') + "\"\n");
    EXPECT_EQ(supervisor().stats().watchdogResets, 0u) << trace();
    EXPECT_EQ(trace().find("EEprom"), trace().find("EEprom is connected")) << trace();
}

}  // namespace
