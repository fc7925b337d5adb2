// Identity (serial number, name, version), the watchdog and the ways the firmware resets itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "AppStartFunctions.h"
#include "Clock.h"
#include "FirmwareVersion.h"
#include "Hal/Hal.h"
#include "STMTrace.h"
#include "SerialNumber.h"
#include "board/SimBoard.h"
#include "board/Supervisor.h"
#include "Version.h"
#include "WatchdogTimer.h"

namespace {

using sim::board;

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit

class Identity : public testing::Test {
protected:
    void SetUp() override { board().reset(); }

    // Fills the buffer with a marker first, so that the terminator at index 6 and the untouched
    // byte at index 7 can both be told from leftovers. The checks are EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    static std::string serial() {
        std::array<char, 8> dst;
        dst.fill('#');
        GetSerialNo(dst.data());
        EXPECT_EQ(dst[6], '\0');
        EXPECT_EQ(dst[7], '#');  // nothing written past the seven bytes
        return dst.data();
    }
};

TEST_F(Identity, SerialIsTheLastSixDigitsOfTheUniqueIdXor) {
    struct Case {
        uint32_t w0, w1, w2;
        const char* serial;
    } cases[] = {
        {42, 0, 0, "000042"},
        {0x0F0F0F0F, 0x0F0F0F0F, 42, "000042"},  // the words cancel out
        {1234567, 0, 0, "234567"},
        {0, 0, 0, "000000"},
        {0xFFFFFFFF, 0, 0, "967295"},  // 4294967295
        {1000000, 0, 0, "000000"},
        {0x00390041, 0x3438510F, 0x20313756, nullptr},
    };
    // The three words are XORed and the result is taken modulo 1000000. 1234567 gives 234567, and
    // 1000000 gives 0, which must still print as six zeros. The entry with a null serial has its
    // expected text computed below.
    for (const Case& c : cases) {
        board().setUniqueId(c.w0, c.w1, c.w2);
        std::string got = serial();
        ASSERT_EQ(got.size(), 6u);
        if (c.serial != nullptr) {
            EXPECT_EQ(got, c.serial) << c.w0 << " " << c.w1 << " " << c.w2;
        } else {
            // Adding 1000000 and dropping the first character keeps leading zeros: 42 becomes
            // 1000042 and then 000042.
            EXPECT_EQ(got, std::to_string(((c.w0 ^ c.w1 ^ c.w2) % 1000000) + 1000000).substr(1));
        }
    }
}

TEST_F(Identity, NameAndVersion) {
    EXPECT_EQ(getDeviceName(), "TESSARIN");
    EXPECT_EQ(getFWVersion(), devicetest::firmwareVersion());
}

TEST_F(Identity, WatchdogResetFlagAndClearingIt) {
    struct Case {
        uint32_t flags;
        bool watchdog;
    } cases[] = {{sim::kPowerOnResetFlags, false},
                 {sim::kSoftwareResetFlags, false},
                 {sim::kPinResetFlags, false},
                 {sim::kWatchdogResetFlags, true},
                 {sim::kWatchdogResetFlags | sim::kSoftwareResetFlags, true}};
    // The watchdog flag must be seen even when the software reset flag is set beside it. Clearing
    // wipes every reset flag, not just the watchdog's, so the next start does not read an old
    // cause.
    for (const Case& c : cases) {
        board().setResetFlags(c.flags);
        EXPECT_EQ(WatchdogTimer::GetResetFlag(), c.watchdog) << c.flags;
        WatchdogTimer::ClearResetFlag();
        EXPECT_EQ(board().resetFlags(), 0u);
        EXPECT_FALSE(WatchdogTimer::GetResetFlag());
    }
}

TEST_F(Identity, WatchdogRunsAboutSixteenSecondsAndRefreshReloadsIt) {
    WatchdogTimer::Init();
    ASSERT_TRUE(board().watchdogRunning());
    const uint64_t full = board().watchdogRemainingUs();
    // 4096 counts of 128 / 32000 s each make 16.384 s; the tolerance is 1 ms.
    EXPECT_NEAR(static_cast<double>(full), 4096.0 * 128 / 32000 * 1e6, 1000.0);
    // Stays below the 16.384 s period, since a longer step without a refresh would reset the
    // board.
    board().advance(10'000);
    WatchdogTimer::Refresh();
    EXPECT_GT(board().watchdogRemainingUs(), full - 1000);
    // With refreshing switched off the watchdog keeps running down.
    WatchdogTimer::m_EnableRefresh = false;
    // The refresh that follows must have no effect, so about 10 s are missing from the full
    // period; the check asks for at least 9 s.
    board().advance(10'000);
    WatchdogTimer::Refresh();
    EXPECT_LT(board().watchdogRemainingUs(), full - 9'000'000);
    // The flag is static and outlives this test. Left false, it would keep later tests in the same
    // process from refreshing the watchdog.
    WatchdogTimer::m_EnableRefresh = true;
}

TEST_F(Identity, StalledFirmwareIsEndedByTheWatchdog) {
    // The statement runs in a child process, so the simulated reset ends that process and not the
    // test run. The delay loop does not refresh the watchdog, which is what brings the reset.
    EXPECT_EXIT(
        {
            WatchdogTimer::Init();
            for (;;) HAL_Delay(1000);
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "watchdog reset");
}

TEST_F(Identity, RestartTracesAndResets) {
    // Clock and trace have to be up before the restart, because the expected text includes the
    // firmware's own trace line.
    clockInit();
    TraceInit();
    EXPECT_EXIT(Restart(), testing::ExitedWithCode(sim::kExitSystemReset),
                "  Restart\r\n.*system reset");
}

TEST_F(Identity, ButtonNotPressedDoesNothing) {
    checkRestartButton();
    // Returning is not enough: an empty UART shows that no bootloader line was traced either.
    EXPECT_EQ(board().uart(), "");
}

TEST_F(Identity, PressedButtonEntersTheBootloader) {
    clockInit();
    TraceInit();
    board().pressRestartButton();
    EXPECT_EXIT(checkRestartButton(), testing::ExitedWithCode(sim::kExitBootloader),
                "  Bootloader\r\n.*bootloader");
}

// First start asks for the bootloader; the start after it halts.
TESSARIN_BOARD_ENTRY(bootloaderRequestedByFirmware) {
    // Tells the second start from the first. Without this return the entry would ask for the
    // bootloader again after each reset, and the supervisor would not see it halt.
    if ((HAL_RCC_GetResetFlags() & RCC_FLAG_SFTRST) != 0) return;
    Bootloader();
}

TEST(IdentityAcrossResets, BootloaderDrivesTheBootPinHighThroughTheReset) {
    // The entry is looked up by name, so this string must match the TESSARIN_BOARD_ENTRY above.
    sim::Supervisor sup({.entry = "bootloaderRequestedByFirmware"});
    sup.start();
    ASSERT_TRUE(sup.waitForHalt(kWait)) << sup.uart();
    sim::BoardStats st = sup.stats();
    EXPECT_EQ(st.bootloaderEntries, 1u);
    // The reset with the boot pin high counts as a bootloader entry and not as a plain software
    // reset.
    EXPECT_EQ(st.softwareResets, 0u);
    EXPECT_NE(sup.uart().find("  Bootloader\r\n"), std::string::npos) << sup.uart();
}

TEST_F(Identity, BootloaderHoldsThePinHighOutputWithPullUp) {
    clockInit();
    TraceInit();
    // Watched from inside: the reset comes after at least 100 ms of PB9 driven high.
    EXPECT_EXIT(
        {
            static uint32_t highSince = 0;
            static bool seen = false;
            static bool told = false;
            sim::addPollHook(
                [](void*) {
                    // All three conditions are needed: a high level alone could come from the
                    // pull-up or from outside without the firmware driving the pin.
                    bool high = board().isOutput(BoardPins::RestartButton) &&
                                board().level(BoardPins::RestartButton) &&
                                board().pull(BoardPins::RestartButton) == sim::Pull::Up;
                    if (high && !seen) {
                        seen = true;
                        highSince = board().tick();
                    }
                    // The hook runs again and again while the firmware waits, so `told` limits the
                    // message to one line. The state is static because the lambda captures
                    // nothing.
                    if (seen && !told && board().tick() - highSince >= 100) {
                        told = true;
                        // EXPECT_EXIT matches its pattern against stderr. A pulse shorter than 100
                        // ms could still end in the bootloader exit code, but this text would be
                        // absent and the test would fail.
                        std::fprintf(stderr, "held high 100 ms\n");
                    }
                },
                nullptr);
            Bootloader();
        },
        testing::ExitedWithCode(sim::kExitBootloader), "held high 100 ms");
}

}  // namespace
