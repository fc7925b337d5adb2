// Pins of the simulated chip as the firmware and the board see them.
#include <gtest/gtest.h>

#include "Hal/Hal.h"
#include "board/SimBoard.h"

namespace {

using sim::board;

// Sets pins up with the HAL calls the firmware uses, acts on the same pins from outside through
// board(), and compares what HAL_GPIO_ReadPin returns with what the board reports. The level of a
// pin follows from its mode, output latch, pull and outside drive together, and the tests vary
// these to show which one wins. The fixture resets the shared board before each test, so that no
// setup is carried over from the one before.
class NativeGpio : public testing::Test {
protected:
    void SetUp() override { board().reset(); }

    static void configure(GPIO_TypeDef* port, uint16_t pin, uint32_t mode, uint32_t pull) {
        GPIO_InitTypeDef init;
        init.Pin = pin;
        init.Mode = mode;
        init.Pull = pull;
        HAL_GPIO_Init(port, &init);
    }
};

struct InputCase {
    uint32_t mode;
    uint32_t pull;
    int drive;  // -1 not driven, 0 low, 1 high
    GPIO_PinState expected;
};

TEST_F(NativeGpio, InputReadsDriveElsePull) {
    const InputCase cases[] = {
        {GPIO_MODE_INPUT, GPIO_PULLUP, -1, GPIO_PIN_SET},
        {GPIO_MODE_INPUT, GPIO_PULLDOWN, -1, GPIO_PIN_RESET},
        {GPIO_MODE_INPUT, GPIO_NOPULL, -1, GPIO_PIN_RESET},
        {GPIO_MODE_INPUT, GPIO_PULLUP, 0, GPIO_PIN_RESET},
        {GPIO_MODE_INPUT, GPIO_PULLDOWN, 1, GPIO_PIN_SET},
        {GPIO_MODE_INPUT, GPIO_NOPULL, 1, GPIO_PIN_SET},
        // An analog pin has its digital input switched off.
        {GPIO_MODE_ANALOG, GPIO_PULLUP, 1, GPIO_PIN_RESET},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " pull " << c.pull << " drive "
                                        << c.drive);
        board().reset();
        configure(GPIOC, GPIO_PIN_1, c.mode, c.pull);
        // With -1 the pin is left undriven, so the pull decides, and without a pull it reads low.
        if (c.drive >= 0) board().drive({sim::Port::C, 1}, c.drive == 1);
        EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_1), c.expected);
    }
}

TEST_F(NativeGpio, ReleasedInputFallsBackToItsPull) {
    configure(GPIOB, GPIO_PIN_0, GPIO_MODE_INPUT, GPIO_PULLUP);
    board().drive({sim::Port::B, 0}, false);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_0), GPIO_PIN_RESET);
    board().release({sim::Port::B, 0});
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_0), GPIO_PIN_SET);
}

TEST_F(NativeGpio, LevelWrittenBeforeConfigurationAppearsWhenPinBecomesOutput) {
    const sim::Pin pc9{sim::Port::C, 9};
    // On an input this reaches the output latch alone. The level appears as soon as the pin
    // becomes an output, so firmware can choose the first level before it lets the pin drive.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_9, GPIO_PIN_SET);
    EXPECT_EQ(board().mode(pc9), sim::PinMode::Input);
    EXPECT_FALSE(board().level(pc9));
    EXPECT_TRUE(board().outputLatch(pc9));

    configure(GPIOC, GPIO_PIN_9, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    EXPECT_TRUE(board().isOutput(pc9));
    EXPECT_TRUE(board().level(pc9));
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_9), GPIO_PIN_SET);

    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_9, GPIO_PIN_RESET);
    EXPECT_FALSE(board().level(pc9));
}

TEST_F(NativeGpio, PushPullOutputIgnoresOutsideDrive) {
    configure(GPIOB, GPIO_PIN_14, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_14, GPIO_PIN_SET);
    // The board's own view does not change either: PB14 switches the power of port 1, which stays
    // on.
    board().drive({sim::Port::B, 14}, false);
    EXPECT_TRUE(board().portPower(1));
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_14), GPIO_PIN_SET);
}

TEST_F(NativeGpio, OpenDrainOutputOnlyPullsLow) {
    const sim::Pin pin{sim::Port::A, 3};
    configure(GPIOA, GPIO_PIN_3, GPIO_MODE_OUTPUT_OD, GPIO_PULLUP);
    // A high open-drain output merely lets go of the line; the pull-up makes it high, and a low
    // from outside wins.
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_3, GPIO_PIN_SET);
    EXPECT_TRUE(board().level(pin));
    board().drive(pin, false);
    EXPECT_FALSE(board().level(pin));
    // Released first, so that the low level below has to come from the pin itself.
    board().release(pin);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_3, GPIO_PIN_RESET);
    EXPECT_FALSE(board().level(pin));
}

TEST_F(NativeGpio, WriteAndReadOfAMaskActOnEveryPin) {
    configure(GPIOC, GPIO_PIN_10 | GPIO_PIN_11 | GPIO_PIN_12, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    // Pins 10, 11 and 12 switch the power of ports 3, 4 and 5; 11 is left out of the mask, so port
    // 4 stays off.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_10 | GPIO_PIN_12, GPIO_PIN_SET);
    EXPECT_TRUE(board().portPower(3));
    EXPECT_FALSE(board().portPower(4));
    EXPECT_TRUE(board().portPower(5));
    // Read of a mask: high when any pin of it is high.
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_11 | GPIO_PIN_12), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_11), GPIO_PIN_RESET);
}

TEST_F(NativeGpio, BoardSignalsUseTheirWiring) {
    configure(GPIOA, GPIO_PIN_4, GPIO_MODE_INPUT, GPIO_PULLUP);   // port 3 overcurrent
    configure(GPIOB, GPIO_PIN_1 | GPIO_PIN_2, GPIO_MODE_INPUT, GPIO_NOPULL);
    configure(GPIOB, GPIO_PIN_9, GPIO_MODE_INPUT, GPIO_PULLDOWN);
    configure(GPIOC, GPIO_PIN_0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);

    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_4), GPIO_PIN_SET);
    // Overcurrent is signalled by a low level against the pull-up, while host presence and the
    // restart button below are signalled by a high one.
    board().setOvercurrent(3, true);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_4), GPIO_PIN_RESET);
    board().setOvercurrent(3, false);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_4), GPIO_PIN_SET);

    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_1), GPIO_PIN_RESET);
    // Host 2 is wired to PB1 and host 1 to PB2, so the numbers run opposite ways.
    board().plugHost(2, true);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_1), GPIO_PIN_SET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_2), GPIO_PIN_RESET);

    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9), GPIO_PIN_RESET);
    board().pressRestartButton();
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9), GPIO_PIN_SET);
    board().releaseRestartButton();
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9), GPIO_PIN_RESET);

    EXPECT_EQ(board().selectedHost(), 1);
    // A low PC0 selects host 1, a high one host 2.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_0, GPIO_PIN_SET);
    EXPECT_EQ(board().selectedHost(), 2);
}

TEST_F(NativeGpio, PowerCycleReturnsPinsToInputsButKeepsOutsideDrives) {
    const sim::Pin pb14{sim::Port::B, 14};
    configure(GPIOB, GPIO_PIN_14, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_14, GPIO_PIN_SET);
    board().plugHost(1, true);
    // The chip loses its modes and latches, while a plugged-in host is outside the chip and goes
    // on driving its pin.
    board().powerCycle();
    EXPECT_EQ(board().mode(pb14), sim::PinMode::Input);
    EXPECT_FALSE(board().outputLatch(pb14));
    EXPECT_TRUE(board().level(BoardPins::Host1Present));
}

TEST_F(NativeGpio, PinOfTranslatesTheFirmwareForm) {
    // The firmware names a pin by port and bit mask, the board by port and number: GPIO_PIN_1 is
    // bit 1, hence PH1 below.
    EXPECT_EQ(sim::pinOf(GPIOB, GPIO_PIN_9), BoardPins::RestartButton);
    EXPECT_EQ(sim::pinName(sim::pinOf(GPIOH, GPIO_PIN_1)), "PH1");
}

}  // namespace
