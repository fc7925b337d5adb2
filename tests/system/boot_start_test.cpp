// Start-up of the whole firmware on a supervised board, across real resets: the trace of the
// boot sequence, the restart bookkeeping in the backup registers and the settings fallback.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "Hal/Rcc.h"
#include "SimBoard.h"
#include "SimSupervisor.h"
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
    static const std::regex line(R"((TESSARIN-[0-9]{6}, FW-Version: 1\.4\.1, Restart: [ 0-9]{2}  [^\r]*)\r\n\n)");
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

}  // namespace
