// The scratchpad in the RTC backup registers. Its RAM mirror is loaded once per start, so every
// case runs as a firmware start on a supervised board whose registers the test prepares and
// then inspects.
#include <gtest/gtest.h>

#include <string>

#include "Hal/Hal.h"
#include "PeripheralHandles.h"
#include "STMTrace.h"
#include "Scratchpad.h"
#include "board/Supervisor.h"

namespace {

constexpr uint32_t kWait = 30'000;  // real-time guard against a hang, not a time limit
constexpr uint32_t kMark = 0x41784519;
constexpr uint32_t kWordBitValid = 1;
constexpr uint32_t kWordBits = 2;
constexpr uint32_t kWordNumberValid = 3;
constexpr uint32_t kWordNumbers = 4;

bool afterSoftwareReset() { return (HAL_RCC_GetResetFlags() & RCC_FLAG_SFTRST) != 0; }

void report(const char* format, unsigned long a, unsigned long b = 0, unsigned long c = 0) {
    TraceRaw(2, true, format, a, b, c);
}

// Runs `entry` on a board whose registers are `registers` (word 0 first) and returns its UART.
class Scratchpad : public testing::Test {
protected:
    std::string run(const char* entry, std::initializer_list<uint32_t> registers = {}) {
        m_sup = std::make_unique<sim::Supervisor>(sim::SupervisorOptions{.entry = entry});
        uint32_t i = 0;
        for (uint32_t value : registers) m_sup->board().setBackupRegister(i++, value);
        m_sup->start();
        EXPECT_TRUE(m_sup->waitForHalt(kWait)) << m_sup->uart();
        return m_sup->uart();
    }
    uint32_t reg(uint32_t index) { return m_sup->board().backupRegister(index); }

    std::unique_ptr<sim::Supervisor> m_sup;
};

TESSARIN_BOARD_ENTRY(blankFirstWrite) {
    report("valid %lu read %lu bit %lu\n", ScratchpadIsNumberValid(2), ScratchpadReadNumber(2, 1),
           ScratchpadReadBit(0, 1));
    ScratchpadWriteNumber(2, 11);
    std::string valid;
    for (uint32_t n = 0; n < 16; ++n) valid += ScratchpadIsNumberValid(n) ? '1' : '0';
    for (uint32_t n = 0; n < 32; ++n) valid += ScratchpadIsBitValid(n) ? '1' : '0';
    TraceRaw(2, true, "%s\n", valid.c_str());
    report("now %lu at reset %lu\n", ScratchpadReadNumber(2, 1), ScratchpadReadNumber(2, 0));
}

TEST_F(Scratchpad, BlankRegistersHoldNothingAndTheFirstWriteMakesOnlyItsSlotValid) {
    EXPECT_EQ(run("blankFirstWrite"), "valid 0 read 0 bit 0\n"
                                      "0010000000000000"
                                      "00000000000000000000000000000000\n"
                                      "now 11 at reset 0\n");
    EXPECT_EQ(reg(0), kMark);
    EXPECT_EQ(reg(kWordBitValid), 0u);
    EXPECT_EQ(reg(kWordNumberValid), 1u << 2);
    EXPECT_EQ(reg(kWordNumbers + 2), 11u);
}

TEST_F(Scratchpad, StrayContentsWithoutTheMarkDoNotBecomeValid) {
    // Left by something else: no mark, but masks and values full of ones.
    std::initializer_list<uint32_t> stray = {0x12345678, ~0u, ~0u, ~0u, 77, 88, 99, 5, 5, 5,
                                             5,          5,   5,   5,   5,  5,  5,  5, 5, 5};
    EXPECT_EQ(run("blankFirstWrite", stray), "valid 0 read 0 bit 0\n"
                                             "0010000000000000"
                                             "00000000000000000000000000000000\n"
                                             "now 11 at reset 0\n");
    EXPECT_EQ(reg(kWordNumberValid), 1u << 2);
    EXPECT_EQ(reg(kWordBitValid), 0u);
    EXPECT_EQ(reg(kWordNumbers + 0), 0u);
}

// Start 1: number 1 from 3 to 7. Start 2 (after a reset): what copy 0 shows now.
TESSARIN_BOARD_ENTRY(snapshotAcrossWrites) {
    report("copy0 %lu copy1 %lu\n", ScratchpadReadNumber(1, 0), ScratchpadReadNumber(1, 1));
    if (afterSoftwareReset()) return;
    ScratchpadWriteNumber(1, 7);
    report("copy0 %lu copy1 %lu\n", ScratchpadReadNumber(1, 0), ScratchpadReadNumber(1, 1));
    HAL_NVIC_SystemReset();
}

TEST_F(Scratchpad, CopyZeroKeepsTheValueFoundAtResetUntilTheNextReset) {
    std::initializer_list<uint32_t> found = {kMark, 0, 0, 1u << 1, 0, 3};
    EXPECT_EQ(run("snapshotAcrossWrites", found), "copy0 3 copy1 3\n"
                                                  "copy0 3 copy1 7\n"
                                                  "copy0 7 copy1 7\n");
}

TESSARIN_BOARD_ENTRY(flagsAndRange) {
    ScratchpadWriteBit(5, 1);
    ScratchpadWriteBit(3, 0);
    ScratchpadWriteBit(31, 1);
    ScratchpadWriteBit(32, 1);       // no such flag
    ScratchpadWriteNumber(16, 123);  // no such number
    ScratchpadWriteNumber(15, 0xFFFFFFFF);
    report("bits %lu %lu %lu\n", ScratchpadReadBit(5, 1), ScratchpadReadBit(3, 1),
           ScratchpadReadBit(31, 1));
    report("valid %lu %lu %lu\n", ScratchpadIsBitValid(3), ScratchpadIsBitValid(4),
           ScratchpadIsBitValid(32));
    report("number %lu %lu %lu\n", ScratchpadReadNumber(15, 1), ScratchpadReadNumber(16, 1),
           ScratchpadIsNumberValid(16));
    ScratchpadWriteBit(5, 0);
    report("cleared %lu valid %lu\n", ScratchpadReadBit(5, 1), ScratchpadIsBitValid(5));
    // Write access is closed again after each register write.
    HAL_RTCEx_BKUPWrite(&hrtc, 19, 0x1234);
}

TEST_F(Scratchpad, FlagsSetAndClearAndSlotsOutOfRangeAreIgnored) {
    EXPECT_EQ(run("flagsAndRange"), "bits 1 0 1\n"
                                    "valid 1 0 0\n"
                                    "number 4294967295 0 0\n"
                                    "cleared 0 valid 1\n");
    EXPECT_EQ(reg(kWordBitValid), (1u << 31) | (1u << 5) | (1u << 3));
    EXPECT_EQ(reg(kWordBits), 1u << 31);
    EXPECT_EQ(reg(kWordNumberValid), 1u << 15);
    EXPECT_EQ(reg(kWordNumbers + 15), 0xFFFFFFFFu);
    EXPECT_NE(reg(19), 0x1234u);
}

}  // namespace
