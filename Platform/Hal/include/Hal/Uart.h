// USART3: the trace output.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

// Sets up a serial port and sends bytes on it. The caller puts the port's address and line
// settings into a handle, passes it to the init call, then uses the same handle for each transmit.
struct USART_TypeDef;
extern USART_TypeDef HalUsart3;
inline USART_TypeDef* const USART3 = &HalUsart3;

inline constexpr uint32_t UART_WORDLENGTH_8B = 0;
inline constexpr uint32_t UART_STOPBITS_1 = 0;
inline constexpr uint32_t UART_PARITY_NONE = 0;
inline constexpr uint32_t UART_PARITY_EVEN = 1;
inline constexpr uint32_t UART_PARITY_ODD = 2;
inline constexpr uint32_t UART_MODE_TX_RX = 3;
inline constexpr uint32_t UART_HWCONTROL_NONE = 0;
inline constexpr uint32_t UART_OVERSAMPLING_16 = 0;
inline constexpr uint32_t UART_OVERSAMPLING_8 = 1;

struct UART_InitTypeDef {
    uint32_t BaudRate = 115200;
    uint32_t WordLength = UART_WORDLENGTH_8B;
    uint32_t StopBits = UART_STOPBITS_1;
    uint32_t Parity = UART_PARITY_NONE;
    uint32_t Mode = UART_MODE_TX_RX;
    uint32_t HwFlowCtl = UART_HWCONTROL_NONE;
    uint32_t OverSampling = UART_OVERSAMPLING_16;
};

// Instance starts null, so the caller sets the port before HAL_UART_Init. The default settings put
// 10 bits on the wire per byte (start, 8 data, stop), about 87 us at 115200 baud.
struct UART_HandleTypeDef {
    USART_TypeDef* Instance = nullptr;
    UART_InitTypeDef Init;
};

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Blocking transmit of `size` bytes within `timeout` ms.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout);
