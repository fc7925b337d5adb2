// The trace UART's pins as its set-up leaves them.
#include <gtest/gtest.h>

#include "BoardPins.h"
#include "Hal/Hal.h"
#include "board/SimBoard.h"
#include "Start.h"

namespace {

using sim::board;

TEST(UartPins, ReceiveLineIsPulledUpSoAnOpenConnectorReadsIdle) {
    board().reset();
    UART_HandleTypeDef uart;
    uart.Instance = USART3;
    HAL_UART_MspInit(&uart);
    EXPECT_EQ(board().mode(BoardPins::UartTx), sim::PinMode::Alternate);
    EXPECT_EQ(board().pull(BoardPins::UartTx), sim::Pull::None);
    EXPECT_EQ(board().mode(BoardPins::UartRx), sim::PinMode::Alternate);
    // Idle is high on a UART line: a floating input would read noise as start bits.
    EXPECT_EQ(board().pull(BoardPins::UartRx), sim::Pull::Up);
    EXPECT_TRUE(board().level(BoardPins::UartRx));
}

}  // namespace
