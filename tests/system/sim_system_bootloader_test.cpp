// The chip's system bootloader on the simulated bus, request by request as dfu-util 0.11 sends
// them for `-a 0 -s 0x08000000:leave -D FILE` and `-U`: its identity, a download, the leave that
// resets the chip, and the flash that keeps what was written.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "board/Supervisor.h"
#include "chip/DfuseBootloader.h"
#include "usb/SystemBootloaderDevice.h"
#include "usb/UsbHostPort.h"

namespace {

// Runs the system bootloader as a board program and drives it from the host side of the simulated
// bus with raw control requests. The fixture powers a new board for each test and enumerates it;
// the helpers then send DFU requests and compare the status replies, which also move the
// bootloader from state to state. A download must therefore be followed by its status requests
// before the next step. The last test uses a second board program instead, to follow the way from
// firmware to bootloader and back.
TESSARIN_BOARD_ENTRY(systemBootloaderUnderTest) { sim::runSystemBootloader(); }

// After power-on: asks for the bootloader as the firmware does (PB9 high, then a reset); after
// any other reset: says so and waits.
TESSARIN_BOARD_ENTRY(asksForTheBootloader) {
    HAL_Init();
    // Read before the flags are cleared. They survive a reset, so without the clearing the next
    // start would again look like a power-on and ask for the bootloader once more.
    bool const powerOn = (HAL_RCC_GetResetFlags() & RCC_FLAG_PORRST) != 0;
    HAL_RCC_ClearResetFlags();
    if (powerOn) {
        GPIO_InitTypeDef init{};
        init.Pin = GPIO_PIN_9;
        init.Mode = GPIO_MODE_OUTPUT_PP;
        init.Pull = GPIO_NOPULL;
        HAL_GPIO_Init(GPIOB, &init);
        // The pin has to be high before the reset, as the line is looked at when the chip starts.
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, GPIO_PIN_SET);
        HAL_NVIC_SystemReset();
    }
    UART_HandleTypeDef uart{USART3, {}};
    static const char kLine[] = "firmware again\n";
    HAL_UART_Transmit(&uart, reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1, 100);
    for (;;) HAL_WaitForInterrupt();
}

using namespace sim::dfu;
using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;

constexpr uint32_t kWait = 5000;

// Takes ints, so that enumerators, computed values and literals mix in one list without casts;
// each is cut to a byte.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    return std::vector<uint8_t>(list.begin(), list.end());
}

// A USB string descriptor: total length, type 3, then two bytes per character.
// "STMicroelectronics" with its 18 characters gives a length of 38. The high bytes are zero, so
// this is for ASCII text.
std::vector<uint8_t> utf16(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
    return d;
}

// The address follows the command code with its low byte first: 0x08000000 becomes 00 00 00 08.
std::vector<uint8_t> withAddress(uint8_t code, uint32_t address) {
    return {code, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
}

class SystemBootloader : public ::testing::Test {
protected:
    void SetUp() override {
        m_sup = std::make_unique<sim::Supervisor>(
            sim::SupervisorOptions{.entry = "systemBootloaderUnderTest"});
        // Set before the start, for the serial number that the identity test works out from these
        // words.
        m_sup->board().setUniqueId(0x00390041u, 0x3438510Fu, 0x20313756u);
        m_sup->start();
        ASSERT_TRUE(usb().waitConnected(0, kWait));
        enumerate();
    }

    sim::UsbHostPort& usb() { return m_sup->usb(); }

    // Bus reset, then address 9, configuration 1 and alternate setting 0. A chip reset loses all
    // of this, so the download test calls it again after the leave.
    void enumerate() {
        ASSERT_TRUE(usb().busReset(kWait));
        ASSERT_EQ(usb().control(UsbSetup{0x00, 5, 9, 0, 0}, {}, kWait).status, UsbStatus::Ok);
        ASSERT_EQ(usb().control(UsbSetup{0x00, 9, 1, 0, 0}, {}, kWait).status, UsbStatus::Ok);
        ASSERT_EQ(usb().control(UsbSetup{0x01, 11, 0, 0, 0}, {}, kWait).status, UsbStatus::Ok);
    }

    UsbResult in(uint8_t type, uint8_t request, uint16_t value, uint16_t length) {
        return usb().control(UsbSetup{type, request, value, 0, length}, {}, kWait);
    }
    UsbResult dnload(uint16_t block, std::vector<uint8_t> data) {
        // The length is taken before the data is moved away. Empty data gives length 0, which is
        // how the leave is requested.
        UsbSetup s{0x21, Dnload, block, 0, static_cast<uint16_t>(data.size())};
        return usb().control(s, std::move(data), kWait);
    }
    // Six bytes: status, three of poll time, state and a string index. Tests that look only at the
    // state use index 4.
    std::vector<uint8_t> getStatus() {
        UsbResult r = in(0xA1, GetStatus, 0, 6);
        EXPECT_EQ(r.status, UsbStatus::Ok);
        return r.data;
    }
    // A block 0 command: dfuDNBUSY with its poll time, then dfuDNLOAD-IDLE.
    void command(const std::vector<uint8_t>& cmd, uint32_t pollMs) {
        ASSERT_EQ(dnload(0, cmd).status, UsbStatus::Ok);
        // The first status reports busy with the poll time, low byte first: 500 ms would be 0xF4,
        // 0x01. The second must already show the command finished.
        EXPECT_EQ(getStatus(), bytes({Ok, int(pollMs & 0xFF), int(pollMs >> 8), 0, DnBusy, 0}));
        EXPECT_EQ(getStatus(), bytes({Ok, 0, 0, 0, DnloadIdle, 0}));
    }

    std::unique_ptr<sim::Supervisor> m_sup;
};

TEST_F(SystemBootloader, IdentityIsTheChipsBootloader) {
    EXPECT_EQ(in(0x80, 6, 0x0100, 64).data,
              bytes({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x83, 0x04, 0x11, 0xDF, 0x00, 0x22, 1, 2, 3, 1}));
    // The total of 54 is 9 for this header, four alternate settings of 9 each and 9 for the
    // functional descriptor.
    std::vector<uint8_t> expected = {9, 2, 54, 0, 1, 1, 0, 0xC0, 0x32};
    for (int alt = 0; alt < 4; ++alt) {
        auto i = bytes({9, 4, 0, alt, 0, 0xFE, 0x01, 0x02, 4 + alt});
        expected.insert(expected.end(), i.begin(), i.end());
    }
    // Bytes 0x00, 0x08 are the transfer size, 2048, the same length the uploads below ask for.
    auto functional = bytes({9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01});
    expected.insert(expected.end(), functional.begin(), functional.end());
    EXPECT_EQ(in(0x80, 6, 0x0200, 255).data, expected);
    // A short request gets only the head, whose length field still says 54; hosts read it to learn
    // how much to ask for.
    EXPECT_EQ(in(0x80, 6, 0x0200, 9).data, std::vector<uint8_t>(expected.begin(), expected.begin() + 9));
    EXPECT_EQ(in(0x80, 6, 0x0300, 255).data, bytes({4, 3, 0x09, 0x04}));
    EXPECT_EQ(in(0x80, 6, 0x0301, 255).data, utf16("STMicroelectronics"));
    EXPECT_EQ(in(0x80, 6, 0x0302, 255).data, utf16("STM32  BOOTLOADER"));
    // w0 + w2 = 0x206A3797, w1 >> 16 = 0x3438.
    EXPECT_EQ(in(0x80, 6, 0x0303, 255).data, utf16("206A37973438"));
    // Four sectors of 16 KiB, one of 64 and three of 128: 512 KiB in all.
    EXPECT_EQ(in(0x80, 6, 0x0304, 255).data, utf16("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"));
    EXPECT_EQ(in(0x80, 6, 0x0305, 255).data, utf16("@Option Bytes  /0x1FFFC000/01*016 e"));
    EXPECT_EQ(in(0x80, 6, 0x0306, 255).data, utf16("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"));
    EXPECT_EQ(in(0x80, 6, 0x0307, 255).data, utf16("@Device Feature/0xFFFF0000/01*004 e"));
    EXPECT_EQ(in(0x80, 6, 0x0308, 255).status, UsbStatus::Stall);
    for (uint16_t alt = 0; alt < 4; ++alt) {
        EXPECT_EQ(usb().control(UsbSetup{0x01, 11, alt, 0, 0}, {}, kWait).status, UsbStatus::Ok) << alt;
    }
    // Only settings 0 to 3 exist, so the next one stalls.
    EXPECT_EQ(usb().control(UsbSetup{0x01, 11, 4, 0, 0}, {}, kWait).status, UsbStatus::Stall);
}

TEST_F(SystemBootloader, DownloadLeaveAndTheFlashKeepsIt) {
    // Large enough to need a second 2048-byte upload, and short of 4096, so that both together
    // also show flash beyond the file.
    std::vector<uint8_t> file(3000);
    // The values wrap after 255, giving a pattern that repeats every 256 bytes.
    std::iota(file.begin(), file.end(), uint8_t{1});
    // One 16 KiB sector covers the 3000 bytes, so a single erase is enough.
    command(withAddress(Erase, kFlashBase), kErase16kMs);
    for (size_t at = 0; at < file.size(); at += kTransferSize) {
        // The pointer is moved for each piece while the block number stays 2, the block that DfuSe
        // places exactly at the pointer.
        command(withAddress(SetAddress, kFlashBase + at), kSetAddressMs);
        size_t const n = std::min<size_t>(kTransferSize, file.size() - at);
        ASSERT_EQ(dnload(2, {file.begin() + at, file.begin() + at + n}).status, UsbStatus::Ok);
        EXPECT_EQ(getStatus()[4], DnloadIdle);
    }
    ASSERT_EQ(in(0x21, Abort, 0, 0).status, UsbStatus::Ok);
    EXPECT_EQ(getStatus()[4], Idle);
    // The leave starts the program at the pointer, which the loop left at the last piece.
    command(withAddress(SetAddress, kFlashBase), kSetAddressMs);
    // Both marks are taken before the leave, so that the waits below cannot be met by the
    // connection and start that already exist.
    uint64_t const before = usb().connectionId();
    uint32_t const starts = m_sup->stats().starts;
    ASSERT_EQ(dnload(2, {}).status, UsbStatus::Ok);
    EXPECT_EQ(getStatus(), bytes({Ok, 0, 0, 0, Manifest, 0})) << "answered before the reset";
    // The chip resets: off the bus, and up again (here as the bootloader once more).
    ASSERT_TRUE(usb().waitConnected(before, kWait));
    ASSERT_TRUE(m_sup->waitForStarts(starts + 1, kWait));
    enumerate();
    // As `-U` reads: blocks 2, 3, ... from the pointer (back at the start after the reset).
    std::vector<uint8_t> back;
    // Block 2 reads at the pointer and block 3 the 2048 bytes after it.
    for (uint16_t block : {2, 3}) {
        UsbResult r = in(0xA1, Upload, block, 2048);
        ASSERT_EQ(r.status, UsbStatus::Ok);
        ASSERT_EQ(r.data.size(), 2048u);
        back.insert(back.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + file.size()), file);
    EXPECT_EQ(back[file.size()], 0xFF) << "erased beyond the file";
}

TEST_F(SystemBootloader, FaultsComeBackAsStatusAndStalls) {
    // The request itself is accepted. The bad address shows only in the second status, after a
    // busy one.
    ASSERT_EQ(dnload(0, withAddress(SetAddress, 0x20000000)).status, UsbStatus::Ok);
    EXPECT_EQ(getStatus()[4], DnBusy);
    EXPECT_EQ(getStatus(), bytes({ErrAddress, 0, 0, 0, Error, 0}));
    EXPECT_EQ(in(0xA1, Upload, 2, 64).status, UsbStatus::Stall) << "no upload in dfuERROR";
    // The error state holds until it is cleared, and the next download needs the idle state.
    ASSERT_EQ(in(0x21, ClrStatus, 0, 0).status, UsbStatus::Ok);
    EXPECT_EQ(getStatus(), bytes({Ok, 0, 0, 0, Idle, 0}));
    // Flash not erased (the new chip's image is there): the write is refused.
    ASSERT_EQ(dnload(2, std::vector<uint8_t>(16, 0)).status, UsbStatus::Ok);
    // This refusal comes with the first status, without a busy reply before it.
    EXPECT_EQ(getStatus(), bytes({ErrCheckErased, 0, 0, 0, Error, 0}));
    ASSERT_EQ(in(0x21, ClrStatus, 0, 0).status, UsbStatus::Ok);
    // Only the internal flash carries data.
    ASSERT_EQ(usb().control(UsbSetup{0x01, 11, 1, 0, 0}, {}, kWait).status, UsbStatus::Ok);
    EXPECT_EQ(in(0xA1, Upload, 2, 64).status, UsbStatus::Stall);
    // The stalled upload left the state idle, so no clearing is needed, unlike after the two
    // errors above.
    EXPECT_EQ(in(0xA1, GetState, 0, 1).data, bytes({Idle}));
}

}  // namespace

namespace {

// The supervisor runs the chip's ROM after a reset with the boot request line high, and the
// firmware again once the bootloader has left.
TEST(SystemBootloaderEntry, RunsAfterABootloaderResetAndLeavesToTheFirmware) {
    sim::Supervisor sup({.entry = "asksForTheBootloader", .bootloaderEntry = "systemBootloaderUnderTest"});
    sup.start();
    sim::UsbHostPort& usb = sup.usb();
    ASSERT_TRUE(usb.waitConnected(0, kWait));
    ASSERT_TRUE(usb.busReset(kWait));
    // Asked right after the bus reset, before any address is assigned: the device answers at its
    // default address.
    UsbResult device = usb.control(UsbSetup{0x80, 6, 0x0100, 0, 18}, {}, kWait);
    ASSERT_EQ(device.status, UsbStatus::Ok);
    EXPECT_EQ(device.data[8] | device.data[9] << 8, sim::bootloader::kVendorId);
    EXPECT_EQ(device.data[10] | device.data[11] << 8, sim::bootloader::kProductId);
    EXPECT_EQ(sup.stats().bootloaderEntries, 1u);
    // The first start went into the reset before it reached its UART line.
    EXPECT_EQ(sup.uart().find("firmware again"), std::string::npos);

    ASSERT_EQ(usb.control(UsbSetup{0x21, Dnload, 2, 0, 0}, {}, kWait).status, UsbStatus::Ok);
    // The status request is part of the leave: the zero-length download alone only announces it.
    UsbResult manifest = usb.control(UsbSetup{0xA1, GetStatus, 0, 0, 6}, {}, kWait);
    ASSERT_EQ(manifest.status, UsbStatus::Ok);
    EXPECT_EQ(manifest.data[4], Manifest);
    ASSERT_TRUE(sup.waitForUart("firmware again", kWait));
    sim::BoardStats const st = sup.stats();
    // Firmware at power-on, the bootloader, then the firmware again.
    EXPECT_EQ(st.starts, 3u);
    EXPECT_EQ(st.bootloaderEntries, 1u);
    EXPECT_EQ(st.softwareResets, 1u) << "the bootloader's own reset";
}

}  // namespace
