// Clearing the EEPROM's I2C bus at start-up when a reset left the EEPROM holding the data line.
#include <gtest/gtest.h>

#include "Hal/Hal.h"
#include "I2cBusRecovery.h"
#include "board/SimBoard.h"
#include "Start.h"

namespace {

using sim::board;
using BoardPins::I2cScl;
using BoardPins::I2cSda;

struct HeldCase {
    const char* name;
    uint32_t clocks;   // SCL rises the EEPROM still waits for (0: bus free)
    bool recovered;
};

class I2cBusRecovery : public testing::TestWithParam<HeldCase> {
protected:
    void SetUp() override { board().reset(); }
};

// Nine clocks, then the STOP's own clock: a device that waits for more stays stuck.
TEST_P(I2cBusRecovery, ClocksAtMostNineTimesThenStops) {
    board().holdEepromSda(GetParam().clocks);
    EXPECT_EQ(i2cBus::recover(GPIOB, GPIO_PIN_8, GPIO_PIN_7), GetParam().recovered);
    EXPECT_EQ(board().eepromHoldsSda(), !GetParam().recovered);
    // A free bus is left as it was; a held one ends released, with SCL high.
    EXPECT_EQ(board().mode(I2cScl),
              GetParam().clocks == 0 ? sim::PinMode::Input : sim::PinMode::OutputOpenDrain);
    EXPECT_TRUE(board().level(I2cScl));
    EXPECT_EQ(board().level(I2cSda), GetParam().recovered);
}

INSTANTIATE_TEST_SUITE_P(Held, I2cBusRecovery,
                         testing::Values(HeldCase{"Free", 0, true}, HeldCase{"OneBit", 1, true},
                                         HeldCase{"WholeByte", 8, true},
                                         HeldCase{"ByteAndAcknowledge", 9, true},
                                         HeldCase{"BeyondNineAndTheStop", 11, false}),
                         [](const testing::TestParamInfo<HeldCase>& info) {
                             return std::string(info.param.name);
                         });

// The start-up's pin set-up does the clearing before the pins go to the peripheral.
TEST(I2cBusRecoveryAtInit, PinSetUpFreesTheBusAndHandsThePinsToI2c) {
    board().reset();
    board().holdEepromSda(9);
    I2C_HandleTypeDef i2c;
    i2c.Instance = I2C1;
    HAL_I2C_MspInit(&i2c);
    EXPECT_FALSE(board().eepromHoldsSda());
    EXPECT_EQ(board().mode(I2cSda), sim::PinMode::AlternateOpenDrain);
    EXPECT_EQ(board().mode(I2cScl), sim::PinMode::AlternateOpenDrain);
    ASSERT_EQ(HAL_I2C_Init(&i2c), HAL_OK);
    EXPECT_EQ(HAL_I2C_IsDeviceReady(&i2c, 0xA0, 20, 500), HAL_OK);
}

}  // namespace
