// The AT24C256 on I2C1: page writes, write cycle, sequential reads, and scripted faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "Hal/Hal.h"
#include "board/SimBoard.h"

namespace {

using sim::board;

// Sends transfers to the simulated EEPROM through the HAL's I2C calls and checks them against what
// the board exposes: the memory itself, the virtual clock and the log of transfers. A write that
// succeeds starts a write cycle of 5 ms in which the chip does not answer, so a test has to let
// time pass or probe before its next transfer, or expect an error. Faults are scripted on the
// shared board() before the transfer they are to hit, and the fixture resets that board before
// each test.
constexpr uint16_t kDevice = 0xA0;

class NativeEeprom : public testing::Test {
protected:
    void SetUp() override {
        board().reset();
        m_i2c.Instance = I2C1;
        ASSERT_EQ(HAL_I2C_Init(&m_i2c), HAL_OK);
    }

    // Takes the data by value because the HAL wants a pointer to non-const bytes; tests can then
    // pass a braced list.
    HAL_StatusTypeDef write(uint16_t address, std::vector<uint8_t> data, uint32_t timeout = 100) {
        return HAL_I2C_Mem_Write(&m_i2c, kDevice, address, I2C_MEMADD_SIZE_16BIT, data.data(),
                                 static_cast<uint16_t>(data.size()), timeout);
    }

    std::vector<uint8_t> read(uint16_t address, uint16_t size, HAL_StatusTypeDef expected = HAL_OK) {
        // The filler 0x5A differs from an erased 0xFF, so bytes that the transfer did not deliver
        // cannot pass for a blank chip.
        std::vector<uint8_t> data(size, 0x5A);
        EXPECT_EQ(HAL_I2C_Mem_Read(&m_i2c, kDevice, address, I2C_MEMADD_SIZE_16BIT, data.data(),
                                   size, 1000),
                  expected);
        return data;
    }

    HAL_StatusTypeDef probe() { return HAL_I2C_IsDeviceReady(&m_i2c, kDevice, 20, 500); }

    void waitWriteCycle() { board().advance(10); }

    static std::vector<uint8_t> bytes(size_t n, uint8_t first) {
        std::vector<uint8_t> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }

    I2C_HandleTypeDef m_i2c;
};

TEST_F(NativeEeprom, NewChipReadsErased) {
    EXPECT_EQ(probe(), HAL_OK);
    EXPECT_EQ(read(0x1234, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(NativeEeprom, WriteCrossingAPageEndWrapsToThePageStart) {
    // Pages are 64 bytes long, so cells 60 to 63 take the first four bytes; the address then goes
    // back to 0, not on to 64, for the other four.
    ASSERT_EQ(write(60, bytes(8, 1)), HAL_OK);
    auto e = board().eeprom();
    EXPECT_EQ((std::vector<uint8_t>(e.begin() + 60, e.begin() + 64)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ((std::vector<uint8_t>(e.begin(), e.begin() + 4)), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(e[64], 0xFF);
}

TEST_F(NativeEeprom, WriteLongerThanAPageKeepsOnlyItsLast64Bytes) {
    // Byte i lands at 128 + i % 64, as 128 is a page start; 192 belongs to the next page and stays
    // erased.
    ASSERT_EQ(write(128, bytes(70, 0)), HAL_OK);
    auto e = board().eeprom();
    // Bytes 0-5 were overwritten in the page latch by bytes 64-69.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e[128 + i], 64 + i) << i;
    for (int i = 6; i < 64; ++i) EXPECT_EQ(e[128 + i], i) << i;
    EXPECT_EQ(e[192], 0xFF);
}

TEST_F(NativeEeprom, ChipDoesNotAnswerDuringItsWriteCycle) {
    ASSERT_EQ(write(0, {0x11}), HAL_OK);
    read(0, 1, HAL_ERROR);
    EXPECT_EQ(write(1, {0x22}), HAL_ERROR);
    board().advance(5);
    EXPECT_EQ(read(0, 1), std::vector<uint8_t>{0x11});
}

TEST_F(NativeEeprom, ReadinessPollWaitsOutTheWriteCycle) {
    ASSERT_EQ(write(0, {0x11}), HAL_OK);
    uint64_t before = board().nowUs();
    EXPECT_EQ(probe(), HAL_OK);
    uint64_t waited = board().nowUs() - before;
    // At least the write cycle of 5 ms, but less than the 20 ms that 20 trials at 1 ms would take.
    EXPECT_GE(waited, 5000u);
    EXPECT_LT(waited, 20000u);
}

TEST_F(NativeEeprom, SequentialReadRunsAcrossPagesAndWrapsAtTheEnd) {
    auto e = board().eeprom();
    // Neighbouring cells differ with this pattern, so a read from a wrong address nearby shows.
    // The bytes from 62 on are 178, 185, 192 and 199; the last two of the chip are 242 and 249,
    // followed by 0 and 7 from addresses 0 and 1.
    for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(read(62, 4), (std::vector<uint8_t>{uint8_t(62 * 7), uint8_t(63 * 7), uint8_t(64 * 7),
                                                  uint8_t(65 * 7)}));
    auto wrapped = read(sim::kEepromSize - 2, 4);
    EXPECT_EQ(wrapped, (std::vector<uint8_t>{uint8_t((sim::kEepromSize - 2) * 7),
                                             uint8_t((sim::kEepromSize - 1) * 7), 0, 7}));
}

TEST_F(NativeEeprom, OtherBusAddressesAreNotAcknowledged) {
    EXPECT_EQ(HAL_I2C_IsDeviceReady(&m_i2c, 0xA2, 3, 500), HAL_ERROR);
    std::vector<uint8_t> data(1);
    EXPECT_EQ(HAL_I2C_Mem_Read(&m_i2c, 0xA4, 0, I2C_MEMADD_SIZE_16BIT, data.data(), 1, 100), HAL_ERROR);
}

TEST_F(NativeEeprom, AbsentChipFailsEveryTransferAndProbingCostsTheTrials) {
    board().setEepromPresent(false);
    uint64_t before = board().nowUs();
    EXPECT_EQ(probe(), HAL_ERROR);
    // 20 trials at 1 ms each, well inside the 500 ms limit.
    EXPECT_EQ(board().nowUs() - before, 20000u);
    EXPECT_EQ(write(0, {1}), HAL_ERROR);
    read(0, 1, HAL_ERROR);
    board().setEepromPresent(true);
    EXPECT_EQ(probe(), HAL_OK);
}

TEST_F(NativeEeprom, ReadinessTimeoutBoundsTheTrials) {
    board().setEepromPresent(false);
    uint64_t before = board().nowUs();
    // At 1 ms each, 1000 trials would take a second; the 50 ms limit ends them first.
    EXPECT_EQ(HAL_I2C_IsDeviceReady(&m_i2c, kDevice, 1000, 50), HAL_ERROR);
    EXPECT_EQ(board().nowUs() - before, 50000u);
}

TEST_F(NativeEeprom, ScriptedFailureHitsExactlyTheNthDataTransfer) {
    // Transfers 3 and 4 are to fail: the first write and read are 1 and 2, the write to 64 and the
    // read after it are 3 and 4, and the last read is 5.
    board().failEepromTransfer(3, 2);
    EXPECT_EQ(write(0, {1}), HAL_OK);
    waitWriteCycle();
    EXPECT_EQ(probe(), HAL_OK);  // probes do not count
    read(0, 1);
    EXPECT_EQ(write(64, {2}), HAL_ERROR);
    read(0, 1, HAL_ERROR);
    // Succeeds without a wait, because the failed write started no write cycle.
    EXPECT_EQ(read(0, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(board().eeprom()[64], 0xFF);

    auto log = board().i2cLog();
    std::vector<HAL_StatusTypeDef> results;
    for (const auto& t : log) {
        if (t.kind != sim::I2cTransfer::Probe) results.push_back(t.result);
    }
    EXPECT_EQ(results, (std::vector<HAL_StatusTypeDef>{HAL_OK, HAL_OK, HAL_ERROR, HAL_ERROR, HAL_OK}));
}

TEST_F(NativeEeprom, PowerCutMidWriteLandsPartOfThePageThenSilencesTheChip) {
    // The second write from here on loses power after 3 bytes: 0x20 to 0x22 land in cells 64 to
    // 66, and 67 stays erased.
    board().cutEepromPowerDuringWrite(2, 3);
    ASSERT_EQ(write(0, bytes(8, 0x10)), HAL_OK);
    waitWriteCycle();
    EXPECT_EQ(write(64, bytes(8, 0x20)), HAL_ERROR);
    auto e = board().eeprom();
    EXPECT_EQ((std::vector<uint8_t>(e.begin() + 64, e.begin() + 68)),
              (std::vector<uint8_t>{0x20, 0x21, 0x22, 0xFF}));
    EXPECT_FALSE(board().eepromPowered());
    EXPECT_EQ(probe(), HAL_ERROR);
    read(0, 1, HAL_ERROR);

    board().restoreEepromPower();
    EXPECT_EQ(read(0, 2), (std::vector<uint8_t>{0x10, 0x11}));
}

TEST_F(NativeEeprom, BoardPowerCycleRestoresTheChipAndKeepsItsContents) {
    ASSERT_EQ(write(100, {0x42}), HAL_OK);
    // Counting begins at this call, so the next write is the first one, not the earlier write to
    // 100.
    board().cutEepromPowerDuringWrite(1, 0);
    // Without this wait the next write would fail because of the write cycle and not because of
    // the power cut.
    waitWriteCycle();
    EXPECT_EQ(write(0, {1}), HAL_ERROR);
    board().powerCycle();
    EXPECT_EQ(read(100, 1), std::vector<uint8_t>{0x42});
}

TEST_F(NativeEeprom, StuckBusWaitsOutTheWholeTimeoutInVirtualTime) {
    board().setI2cBusStuck(true);
    uint64_t before = board().nowUs();
    read(0, 16, HAL_TIMEOUT);
    // The read helper passes a timeout of 1000 ms, and a stuck bus uses it up in full; the write
    // below adds its own 100 ms.
    EXPECT_EQ(board().nowUs() - before, 1'000'000u);
    EXPECT_EQ(write(0, {1}, 100), HAL_TIMEOUT);
    EXPECT_EQ(board().nowUs() - before, 1'100'000u);
}

// Left mid-read by a reset: the data line stays low, and with it the bus, until SCL rises as
// often as the EEPROM still waits for; the lines are pulled up on the board otherwise.
TEST_F(NativeEeprom, HeldDataLineHoldsTheBusUntilClockedFree) {
    using BoardPins::I2cScl;
    using BoardPins::I2cSda;
    EXPECT_TRUE(board().level(I2cSda));
    EXPECT_TRUE(board().level(I2cScl));
    board().holdEepromSda(2);
    EXPECT_FALSE(board().level(I2cSda));
    EXPECT_EQ(probe(), HAL_TIMEOUT);
    read(0, 1, HAL_TIMEOUT);
    GPIO_InitTypeDef init;
    init.Pin = GPIO_PIN_8;
    init.Mode = GPIO_MODE_OUTPUT_OD;
    // The latch is set high before the pin becomes an output, so taking over SCL neither pulls it
    // low nor makes a rise that would count.
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_SET);
    HAL_GPIO_Init(GPIOB, &init);
    for (int rise = 1; rise <= 2; ++rise) {
        EXPECT_TRUE(board().eepromHoldsSda()) << "before rise " << rise;
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_SET);  // already high: no rise
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_RESET);
        EXPECT_FALSE(board().level(I2cScl));
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_SET);
    }
    EXPECT_FALSE(board().eepromHoldsSda());
    EXPECT_TRUE(board().level(I2cSda));
    EXPECT_EQ(probe(), HAL_OK);
}

TEST_F(NativeEeprom, HeldDataLineEndsWithAPowerCycle) {
    board().holdEepromSda(9);
    board().powerCycle();
    EXPECT_FALSE(board().eepromHoldsSda());
}

TEST_F(NativeEeprom, TransferLongerThanItsTimeoutOnTheWireTimesOut) {
    board().setI2cByteTimeUs(1000);
    uint64_t before = board().nowUs();
    // The four extra bytes are the device address, two memory address bytes and the device address
    // again for reading.
    read(0, 996);  // 1000 bytes with the addresses: just within 1000 ms
    EXPECT_EQ(board().nowUs() - before, 1'000'000u);
    // One byte more would need 1001 ms, yet the clock moves by the timeout alone.
    read(0, 997, HAL_TIMEOUT);
    EXPECT_EQ(board().nowUs() - before, 2'000'000u);
}

TEST_F(NativeEeprom, ContentsCanLiveInAFile) {
    char dir[] = "/tmp/tessarin-eeprom-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/eeprom.bin";
    ASSERT_TRUE(board().useEepromFile(file));
    EXPECT_EQ(read(0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    ASSERT_EQ(write(0, {0xCC, 0x6F}), HAL_OK);
    // The file is read while the board still uses it, so a write has to reach it without the board
    // being shut down first.
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> stored{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(stored.size(), sim::kEepromSize);
    EXPECT_EQ(stored[0], 0xCC);
    EXPECT_EQ(stored[1], 0x6F);
    EXPECT_EQ(stored[2], 0xFF);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(NativeEeprom, RefusesMalformedRequests) {
    uint8_t byte = 0;
    EXPECT_EQ(HAL_I2C_Mem_Read(&m_i2c, kDevice, 0, I2C_MEMADD_SIZE_16BIT, &byte, 0, 100), HAL_ERROR);
    EXPECT_EQ(HAL_I2C_Mem_Read(&m_i2c, kDevice, 0, I2C_MEMADD_SIZE_16BIT, nullptr, 1, 100), HAL_ERROR);
    // The AT24C256 needs two address bytes.
    EXPECT_EQ(HAL_I2C_Mem_Write(&m_i2c, kDevice, 0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 100), HAL_ERROR);
    // This handle was given no instance and has not been through HAL_I2C_Init.
    I2C_HandleTypeDef other;
    EXPECT_EQ(HAL_I2C_Mem_Read(&other, kDevice, 0, I2C_MEMADD_SIZE_16BIT, &byte, 1, 100), HAL_ERROR);
}

}  // namespace
