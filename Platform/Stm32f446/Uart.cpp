// USART3: 8N1 at the set baud rate, blocking transmit.
#include "Registers.h"

namespace {

constexpr uint32_t SR_TC = 1u << 6, SR_TXE = 1u << 7;
constexpr uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_PCE = 1u << 10, CR1_M = 1u << 12,
                   CR1_UE = 1u << 13, CR1_OVER8 = 1u << 15;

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
    // Oversampling by 16: BRR holds the divider in 1/16ths, rounded.
    uint32_t pclk = stm32::pclk1Hz();
    u.BRR = (pclk + in.BaudRate / 2) / in.BaudRate;
    uint32_t cr1 = CR1_UE;
    if (in.Mode & 1u) cr1 |= CR1_RE;
    if (in.Mode & 2u) cr1 |= CR1_TE;
    if (in.Parity != UART_PARITY_NONE) cr1 |= CR1_PCE | CR1_M;
    if (in.OverSampling != UART_OVERSAMPLING_16) cr1 |= CR1_OVER8;
    u.CR1 = cr1;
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
