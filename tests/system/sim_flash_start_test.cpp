// What the simulated chip starts at a reset: the system bootloader when the boot request line is
// high (BOOT0, the restart button held through the reset), else what its flash holds: the
// firmware for an image of the simulator's own build, nothing for a flash without a sound
// vector table, nothing but one trace line for an image of another build.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "Hal/ImageRecord.h"
#include "board/Supervisor.h"
#include "chip/FlashImage.h"
#include "usb/SystemBootloaderDevice.h"
#include "usb/UsbHostPort.h"

namespace {

TESSARIN_BOARD_ENTRY(romOfTheFlashStartTest) { sim::runSystemBootloader(); }

TESSARIN_BOARD_ENTRY(firmwareOfTheFlashStartTest) {
    HAL_Init();
    UART_HandleTypeDef uart{USART3, {}};
    static const char kLine[] = "firmware started\n";
    HAL_UART_Transmit(&uart, reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1, 100);
    for (;;) HAL_WaitForInterrupt();
}

constexpr uint32_t kWait = 5000;

std::string usbIds() {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", TESSARIN_USB_VID, TESSARIN_USB_PID);
    return text;
}

enum class Started { Firmware, Bootloader, Nothing };

// A board with the chip's ROM and a flash the test writes.
class FlashStart : public testing::Test {
public:
    void SetUp() override {
        int const fd = memfd_create("flash-start-test", MFD_CLOEXEC);
        ASSERT_EQ(ftruncate(fd, sim::kFlashSize), 0);
        void* p = mmap(nullptr, sim::kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED);
        m_flash = static_cast<uint8_t*>(p);
        sim::fillSyntheticFlash(m_flash);
        m_sup = std::make_unique<sim::Supervisor>(sim::SupervisorOptions{
            .entry = "firmwareOfTheFlashStartTest",
            .bootloaderEntry = "romOfTheFlashStartTest",
            .flashFd = fd});
    }
    void TearDown() override {
        m_sup.reset();
        munmap(m_flash, sim::kFlashSize);
    }

    void eraseVectorTable() { std::memset(m_flash, 0xFF, 8); }
    void writeOtherVersion() {
        HalImageRecord r;
        std::memcpy(&r, m_flash + HAL_IMAGE_RECORD_OFFSET, sizeof r);
        r.versionMajor = 1, r.versionMinor = 4, r.versionPatch = 0, r.crc = 0;
        std::memcpy(m_flash + HAL_IMAGE_RECORD_OFFSET, &r, sizeof r);
        r.crc = HAL_ImageCrc32(0, m_flash, r.length);
        std::memcpy(m_flash + HAL_IMAGE_RECORD_OFFSET, &r, sizeof r);
    }

    // What the board started since `starts` starts (and `afterUsb` connections) were seen.
    Started started(uint32_t starts = 0, uint64_t afterUsb = 0) {
        bool const settled = m_sup->waitUntil(
            [&] {
                sim::BoardStats const s = m_sup->stats();
                return s.dark || (s.starts > starts && s.running);
            },
            kWait);
        EXPECT_TRUE(settled);
        if (m_sup->stats().dark) return Started::Nothing;
        // The firmware here says so on its UART, the bootloader comes up on the bus.
        sim::UsbHostPort& usb = m_sup->usb();
        EXPECT_TRUE(m_sup->waitUntil(
            [&] {
                return m_sup->uart().find("firmware started") != std::string::npos ||
                       (usb.connected() && usb.connectionId() > afterUsb);
            },
            kWait));
        if (m_sup->uart().find("firmware started") != std::string::npos) return Started::Firmware;
        EXPECT_TRUE(usb.busReset(kWait));
        sim::UsbResult const d = usb.control(sim::UsbSetup{0x80, 6, 0x0100, 0, 18}, {}, kWait);
        bool const rom = d.data.size() == 18 && (d.data[8] | d.data[9] << 8) == sim::bootloader::kVendorId;
        EXPECT_TRUE(rom) << "neither the firmware nor the bootloader";
        return Started::Bootloader;
    }

    uint8_t* m_flash = nullptr;
    std::unique_ptr<sim::Supervisor> m_sup;
};

TEST_F(FlashStart, EachFlashAndBootLineStartsWhatTheChipWould) {
    struct Case {
        const char* what;
        std::function<void(FlashStart&)> prepare;
        Started expected;
    };
    const std::vector<Case> cases = {
        {"an image of this build", [](FlashStart&) {}, Started::Firmware},
        {"a bad record: the firmware's own check decides",
         [](FlashStart& t) { t.m_flash[40000] ^= 1; }, Started::Firmware},
        {"no sound vector table", [](FlashStart& t) { t.eraseVectorTable(); }, Started::Nothing},
        {"another build", [](FlashStart& t) { t.writeOtherVersion(); }, Started::Nothing},
        {"BOOT0 high", [](FlashStart& t) { t.m_sup->board().setBoot0(true); }, Started::Bootloader},
        {"BOOT0 high over an empty flash",
         [](FlashStart& t) { t.eraseVectorTable(), t.m_sup->board().setBoot0(true); },
         Started::Bootloader},
        {"the button held at power-on",
         [](FlashStart& t) { t.eraseVectorTable(), t.m_sup->board().holdRestartButton(); },
         Started::Bootloader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.prepare(*this);
        m_sup->start();
        EXPECT_EQ(started(), c.expected);
        if (c.expected == Started::Nothing) {
            EXPECT_EQ(m_sup->stats().starts, 0u) << "nothing ran";
            EXPECT_FALSE(m_sup->usb().connected()) << "off the bus";
        }
    }
}

TEST_F(FlashStart, AnotherBuildSaysSoInOneTraceLine) {
    writeOtherVersion();
    m_sup->start();
    ASSERT_EQ(started(), Started::Nothing);
    m_sup->pressReset();
    ASSERT_EQ(started(), Started::Nothing);
    EXPECT_EQ(m_sup->uart(), "Flash holds TESSARIN 1.4.0 (USB " + usbIds() +
                                 "), not this simulator's " + sim::buildVersion() + " (USB " +
                                 usbIds() + "): not started\r\n" + "Flash holds TESSARIN 1.4.0 (USB " +
                                 usbIds() + "), not this simulator's " + sim::buildVersion() +
                                 " (USB " + usbIds() + "): not started\r\n")
        << "one line per start";
}

// A reset of a running chip is one reset, also when the start after it finds nothing to run.
TEST_F(FlashStart, AResetOfARunningChipIsOneResetWhateverItStartsNext) {
    m_sup->start();
    ASSERT_EQ(started(), Started::Firmware);
    writeOtherVersion();  // written under the running firmware, as a programmer would
    m_sup->pressReset();
    ASSERT_EQ(started(), Started::Nothing);
    EXPECT_EQ(m_sup->stats().pinResets, 1u);
    std::string const uart = m_sup->uart();
    size_t const first = uart.find("Flash holds");
    ASSERT_NE(first, std::string::npos) << uart;
    EXPECT_EQ(uart.find("Flash holds", first + 1), std::string::npos) << "one line: " << uart;
}

// BOOT0 and the option bytes are the board's: every kind of reset keeps them.
TEST_F(FlashStart, Boot0AndTheProtectionOutliveEveryReset) {
    m_sup->board().setBoot0(true);
    m_sup->board().setWriteProtected(3, true);
    m_sup->board().setReadProtected(true);
    m_sup->start();
    ASSERT_EQ(started(), Started::Bootloader);
    const std::vector<std::pair<const char*, std::function<void()>>> resets = {
        {"pin reset", [&] { m_sup->pressReset(); }},
        {"power cycle", [&] { m_sup->powerCycle(); }},
    };
    for (const auto& [what, reset] : resets) {
        SCOPED_TRACE(what);
        uint32_t const starts = m_sup->stats().starts;
        uint64_t const connection = m_sup->usb().connectionId();
        reset();
        EXPECT_EQ(started(starts, connection), Started::Bootloader);
        EXPECT_EQ(m_sup->board().writeProtectedSectors(), 1u << 3);
        EXPECT_TRUE(m_sup->board().readProtected());
    }
}

// A pressed button is let go at the next reset, a held one only when released; a dark board
// starts again at a pin reset or a power-on.
TEST_F(FlashStart, ADarkBoardWaitsForTheBootLineOrAFlashItCanStart) {
    eraseVectorTable();
    m_sup->start();
    ASSERT_EQ(started(), Started::Nothing);
    m_sup->board().pressRestartButton();
    m_sup->powerCycle();
    EXPECT_EQ(started(), Started::Nothing) << "a press is let go in the reset";
    EXPECT_EQ(m_sup->board().restartButton(), sim::SimBoard::Button::Released);
    m_sup->board().pressRestartButton();
    m_sup->pressReset();
    EXPECT_EQ(started(), Started::Nothing) << "and in a pin reset";

    m_sup->board().holdRestartButton();
    m_sup->powerCycle();
    EXPECT_EQ(started(), Started::Bootloader);
    uint32_t const starts = m_sup->stats().starts;
    uint64_t const connection = m_sup->usb().connectionId();
    m_sup->pressReset();
    EXPECT_EQ(started(starts, connection), Started::Bootloader) << "still held";
    m_sup->board().releaseRestartButton();
    m_sup->pressReset();
    EXPECT_EQ(started(), Started::Nothing);

    // The bootloader's connection may still be on the host port's books: only a newer one
    // counts, as for "still held".
    sim::fillSyntheticFlash(m_flash);
    uint32_t const darkStarts = m_sup->stats().starts;
    uint64_t const bootloaderConnection = m_sup->usb().connectionId();
    m_sup->pressReset();
    EXPECT_EQ(started(darkStarts, bootloaderConnection), Started::Firmware);
}

}  // namespace
