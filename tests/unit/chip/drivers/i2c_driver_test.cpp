// The I2C master driver (Platform/Stm32f446/I2c.cpp) and the EEPROM driver above it, run against
// the I2C peripheral's register model with an AT24C256 on the bus. Every test ends with the
// model's verdict: no sequence the reference manual forbids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "At24Model.h"
#include "I2cModel.h"
#include "PeripheralHandles.h"
#include "Registers.h"
#include "at24c256.h"

I2C_HandleTypeDef hi2c1{I2C1, {}};
IWDG_HandleTypeDef hiwdg{};

namespace {

unsigned m_nRefreshes = 0;

}  // namespace

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef*) {
    ++m_nRefreshes;
    return HAL_OK;
}

namespace {

using chipmodel::At24Model;
using chipmodel::I2cModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint16_t Eeprom = 0xA0;
constexpr uint16_t Absent = 0xA2;
constexpr uint32_t SR1_BERR = 1u << 8, SR1_ARLO = 1u << 9, SR1_AF = 1u << 10;
constexpr uint32_t Timeout = 200;

class I2cDriver : public ::testing::Test {
protected:
    void SetUp() override {
        hi2c1.Instance = I2C1;
        hi2c1.Init.ClockSpeed = 10000;  // the board's bus clock
        hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
        ASSERT_EQ(HAL_I2C_Init(&hi2c1), HAL_OK);
        for (uint32_t i = 0; i < At24Model::Size; ++i) {
            m_eeprom.memory[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        }
    }
    void TearDown() override { EXPECT_THAT(m_bus.violations(), IsEmpty()); }

    HAL_StatusTypeDef read(uint16_t address, std::vector<uint8_t>& data, uint16_t device = Eeprom) {
        return HAL_I2C_Mem_Read(&hi2c1, device, address, I2C_MEMADD_SIZE_16BIT, data.data(),
                                static_cast<uint16_t>(data.size()), Timeout);
    }
    HAL_StatusTypeDef write(uint16_t address, std::vector<uint8_t> data, uint16_t device = Eeprom) {
        return HAL_I2C_Mem_Write(&hi2c1, device, address, I2C_MEMADD_SIZE_16BIT, data.data(),
                                 static_cast<uint16_t>(data.size()), Timeout);
    }
    std::vector<uint8_t> stored(uint16_t address, size_t length) const {
        return {m_eeprom.memory.begin() + address, m_eeprom.memory.begin() + address + length};
    }
    uint32_t sr1() const { return I2C1->SR1; }

    At24Model m_eeprom;
    I2cModel m_bus{I2C1, m_eeprom};
};

// The one-, two- and N-byte reception procedures, and the N-byte one at its smallest (3) and
// beyond a page: the data, and exactly the bytes asked for clocked (address, two memory address
// bytes, the repeated start's address, the data).
TEST_F(I2cDriver, ReadsEveryLengthWithItsReceptionProcedure) {
    for (uint16_t size : {1, 2, 3, 4, 5, 130}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        unsigned before = m_bus.bytesOnWire();
        ASSERT_EQ(read(0x1234, data), HAL_OK);
        EXPECT_EQ(data, stored(0x1234, size));
        EXPECT_EQ(m_bus.bytesOnWire() - before, size + 4u);
    }
}

TEST_F(I2cDriver, PageWriteLandsAfterItsWriteCycle) {
    std::vector<uint8_t> data(64);
    std::iota(data.begin(), data.end(), uint8_t{0x40});
    ASSERT_EQ(write(0x0200, data), HAL_OK);
    EXPECT_EQ(m_eeprom.pageWrites(), 1u);
    EXPECT_EQ(stored(0x0200, 64), data);
    // The chip is busy with its write cycle: a read is not acknowledged until it ends.
    std::vector<uint8_t> back(64);
    EXPECT_EQ(read(0x0200, back), HAL_ERROR);
    EXPECT_EQ(sr1() & SR1_AF, 0u);
    ASSERT_EQ(HAL_I2C_IsDeviceReady(&hi2c1, Eeprom, 20, 50), HAL_OK);
    ASSERT_EQ(read(0x0200, back), HAL_OK);
    EXPECT_EQ(back, data);
}

// A device that does not acknowledge its address: AF ends the transfer with STOP, AF is
// cleared, and the next transfer goes through.
TEST_F(I2cDriver, NackedAddressFailsAndLeavesTheBusUsable) {
    std::vector<uint8_t> data(4);
    std::vector<std::function<HAL_StatusTypeDef()>> const calls = {
        [&] { return read(0, data, Absent); },
        [&] { return write(0, data, Absent); },
        [&] { return HAL_I2C_IsDeviceReady(&hi2c1, Absent, 3, Timeout); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), HAL_ERROR);
        EXPECT_EQ(sr1() & SR1_AF, 0u);
        ASSERT_EQ(read(0x0010, data), HAL_OK);
        EXPECT_EQ(data, stored(0x0010, 4));
    }
}

// ES0298 "Spurious bus error detection in master mode": BERR is cleared and the transfer goes
// on, at whichever byte it shows (address, memory address, repeated start's address, data).
TEST_F(I2cDriver, SpuriousBusErrorIsClearedAndTheTransferGoesOn) {
    for (unsigned at = 1; at <= 7; ++at) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> data(3);
        m_bus.spuriousBusErrorAtByte(m_bus.bytesOnWire() + at);
        ASSERT_EQ(read(0x0300, data), HAL_OK);
        EXPECT_EQ(data, stored(0x0300, 3));
        EXPECT_EQ(sr1() & SR1_BERR, 0u);
    }
    m_bus.spuriousBusErrorAtByte(m_bus.bytesOnWire() + 4);
    EXPECT_EQ(write(0x0400, {1, 2, 3}), HAL_OK);
    EXPECT_EQ(stored(0x0400, 3), (std::vector<uint8_t>{1, 2, 3}));
}

// Another master wins the bus: the transfer fails, ARLO is cleared, and the next transfer waits
// until the other master's STOP frees the bus.
TEST_F(I2cDriver, ArbitrationLostFailsAndTheNextTransferWaitsForTheBus) {
    for (unsigned at = 1; at <= 3; ++at) {
        SCOPED_TRACE(at);
        m_bus.loseArbitrationAtByte(m_bus.bytesOnWire() + at);
        EXPECT_EQ(write(0x0500, {9, 8, 7}), HAL_ERROR);
        EXPECT_EQ(sr1() & SR1_ARLO, 0u);
        EXPECT_EQ(m_eeprom.pageWrites(), at - 1);
        ASSERT_EQ(write(0x0500, {9, 8, 7}), HAL_OK);
        ASSERT_EQ(HAL_I2C_IsDeviceReady(&hi2c1, Eeprom, 20, 50), HAL_OK);
    }
    EXPECT_EQ(stored(0x0500, 3), (std::vector<uint8_t>{9, 8, 7}));
}

// A bus another master holds past the transfer's time: HAL_BUSY, nothing started on it.
TEST_F(I2cDriver, BusHeldPastTheTimeoutGivesBusy) {
    std::vector<uint8_t> data(2);
    m_bus.otherMasterHolds(10'000'000);
    unsigned before = m_bus.bytesOnWire();
    EXPECT_EQ(read(0, data), HAL_BUSY);
    EXPECT_EQ(write(0, data), HAL_BUSY);
    EXPECT_EQ(HAL_I2C_IsDeviceReady(&hi2c1, Eeprom, 3, Timeout), HAL_BUSY);
    EXPECT_EQ(m_bus.bytesOnWire(), before);
    chipmodel::elapse(10'000'000);
    ASSERT_EQ(read(0x0020, data), HAL_OK);
    EXPECT_EQ(data, stored(0x0020, 2));
}

// The one-byte read's STOP must be set before that byte ends (0.9 ms at 10 kHz); an interrupt
// longer than that arriving right after ADDR is cleared must not delay it.
TEST_F(I2cDriver, OneByteReadSetsStopBeforeAnInterruptCanRun) {
    m_bus.interruptAfterAddrClear(2000);
    std::vector<uint8_t> data(1);
    unsigned before = m_bus.bytesOnWire();
    ASSERT_EQ(read(0x0042, data), HAL_OK);
    EXPECT_EQ(data, stored(0x0042, 1));
    EXPECT_EQ(m_bus.bytesOnWire() - before, 5u);
}

// Acknowledge polling (at24c256.cpp) through a write cycle longer than the 10 ms the driver once
// waited: the writes wait for the chip's acknowledge, pages in turn, and read back.
TEST_F(I2cDriver, EepromWriteWaitsOutTheWriteCycleByAcknowledgePolling) {
    m_eeprom.setWriteCycleUs(25'000);
    std::vector<uint8_t> data(100);
    std::iota(data.begin(), data.end(), uint8_t{1});
    ASSERT_TRUE(at24_write(0, 0x0620, data.data(), static_cast<uint32_t>(data.size()), 1000));
    EXPECT_EQ(m_eeprom.pageWrites(), 3u);  // 0x620..0x63F, 0x640..0x67F, 0x680..0x683
    EXPECT_GT(m_eeprom.busyNacks(), 3u);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(at24_read(0, 0x0620, back.data(), static_cast<uint32_t>(back.size()), 1000));
    EXPECT_EQ(back, data);
}

// A write cycle beyond the slowest compatible part's bound fails the write instead of waiting on.
TEST_F(I2cDriver, EepromWriteGivesUpOnAWriteCycleBeyondItsBound) {
    m_eeprom.setWriteCycleUs(80'000);
    uint8_t byte = 0x5A;
    EXPECT_FALSE(at24_write(0, 0x0700, &byte, 1, 1000));
    chipmodel::elapse(80'000);
}

// The model's own judgement: register sequences the manual forbids, each recorded.
class I2cModelJudges : public ::testing::Test {
protected:
    // START and the address byte (the clearing sequence of SB done right), ADDR left set.
    void addressed(uint8_t address) {
        I2C1->CR1 |= 1u << 8;
        while (!(I2C1->SR1 & 1u)) chipmodel::elapse(1);
        I2C1->DR = address;
        while (!(I2C1->SR1 & 2u)) chipmodel::elapse(1);
    }
    void waitSr1(uint32_t flag) {
        while (!(I2C1->SR1 & flag)) chipmodel::elapse(1);
    }

    At24Model m_eeprom;
};

TEST_F(I2cModelJudges, RecordsSequencesTheManualForbids) {
    constexpr uint32_t ACK = 1u << 10, STOP = 1u << 9, RXNE = 1u << 6;
    struct Case {
        char const* name;
        std::function<void()> run;
        char const* verdict;
    };
    std::vector<Case> const cases = {
        {"DR read before ADDR is cleared",
         [&] { addressed(0xA1); (void)static_cast<uint32_t>(I2C1->DR); },
         "DR read before ADDR was cleared"},
        {"one-byte read with ACK cleared after ADDR",
         [&] {
             I2C1->CR1 |= ACK;
             addressed(0xA1);
             stm32::discardRead(I2C1->SR2);
             I2C1->CR1 &= ~ACK;
             I2C1->CR1 |= STOP;
             waitSr1(RXNE);
             (void)static_cast<uint32_t>(I2C1->DR);
         },
         "ACK changed while the byte it answers was on the wire"},
        {"STOP set after the one byte ended",
         [&] {
             I2C1->CR1 &= ~ACK;
             addressed(0xA1);
             stm32::discardRead(I2C1->SR2);
             chipmodel::elapse(1000);
             I2C1->CR1 |= STOP;
         },
         "clocks another byte after NACKing"},
        {"STOP after an acknowledged byte",
         [&] {
             I2C1->CR1 |= ACK;
             addressed(0xA1);
             stm32::discardRead(I2C1->SR2);
             I2C1->CR1 |= STOP;
             waitSr1(RXNE);
         },
         "STOP after a byte the master acknowledged"},
        {"SB cleared without reading SR1", [&] {
             I2C1->CR1 |= 1u << 8;
             I2C1->DR = 0xA0;
         },
         "DR written with SB set before SR1 was read"},
        {"CCR written while enabled", [&] { I2C1->CCR = 50; }, "CCR written while PE=1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        I2cModel bus{I2C1, m_eeprom};
        hi2c1.Init.ClockSpeed = 10000;
        ASSERT_EQ(HAL_I2C_Init(&hi2c1), HAL_OK);
        c.run();
        std::vector<std::string> const found = bus.violations();
        ASSERT_FALSE(found.empty());
        EXPECT_THAT(found.front(), HasSubstr(c.verdict));
    }
}

}  // namespace
