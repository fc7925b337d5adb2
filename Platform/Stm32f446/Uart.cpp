// USART3: the set word, parity and oversampling at the set baud rate, blocking transmit.
#include "Registers.h"
#include "UartSettings.h"

namespace {

constexpr uint32_t SR_TC = 1u << 6, SR_TXE = 1u << 7;
using stm32::uart::CR1_TE;
using stm32::uart::CR1_UE;

bool waitFlag(USART_TypeDef& u, uint32_t flag, uint32_t start, uint32_t timeout) {
    while (!(u.SR & flag)) {
        if (timeout != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout) return false;
    }
    return true;
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || huart->Instance != USART3 || huart->Init.BaudRate == 0) return HAL_ERROR;
    stm32::rcc().APB1ENR |= stm32::RCC_APB1_USART3;
    (void)stm32::rcc().APB1ENR;
    USART_TypeDef& u = *huart->Instance;
    const UART_InitTypeDef& in = huart->Init;
    u.CR1 = 0;
    u.CR2 = 0;  // one stop bit
    u.CR3 = 0;  // no flow control
    // The divider from the APB1 clock as it is set now (the PLL's, or the HSI's when the clock
    // tree did not come up).
    u.BRR = stm32::uart::baudRateRegister(stm32::pclk1Hz(), in.BaudRate,
                                          in.OverSampling == UART_OVERSAMPLING_8);
    u.CR1 = stm32::uart::controlRegister1(in);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout) {
    if (huart == nullptr || huart->Instance != USART3 || data == nullptr || size == 0) {
        return HAL_ERROR;
    }
    USART_TypeDef& u = *huart->Instance;
    // Before its set-up the USART is off (and maybe unclocked): nothing would ever leave.
    if (!(u.CR1 & CR1_UE) || !(u.CR1 & CR1_TE)) return HAL_ERROR;
    uint32_t start = HAL_GetTick();
    for (uint16_t i = 0; i < size; ++i) {
        if (!waitFlag(u, SR_TXE, start, timeout)) return HAL_TIMEOUT;
        u.DR = data[i];
    }
    return waitFlag(u, SR_TC, start, timeout) ? HAL_OK : HAL_TIMEOUT;
}
