// The USART's baud rate divider and control bits, worked out from the set-up alone: pure
// functions that the driver writes into the registers and the host tests check.
#pragma once

#include <cstdint>

#include "Hal/Uart.h"

namespace stm32::uart {

inline constexpr uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_PS = 1u << 9,
                          CR1_PCE = 1u << 10, CR1_M = 1u << 12, CR1_UE = 1u << 13,
                          CR1_OVER8 = 1u << 15;

// RM0390, USART "Fractional baud rate generation": baud = fck / (8 x (2 - OVER8) x USARTDIV).
// USARTDIV is kept in 1/16ths by 16-fold and in 1/8ths by 8-fold oversampling; either way its
// fixed-point value is fck / baud (rounded), and with OVER8 the three fraction bits sit in
// BRR[2:0] with BRR[3] kept clear. 0 for a rate of 0.
constexpr uint32_t baudRateRegister(uint32_t fck, uint32_t baud, bool over8) {
    if (baud == 0) return 0;
    uint32_t const div = static_cast<uint32_t>((uint64_t{fck} + baud / 2) / baud);
    if (!over8) return div;
    return ((div >> 3) << 4) | (div & 7u);
}

// CR1 for the set-up: enabled, the directions asked for, parity control with odd parity (PS)
// when asked; a parity bit makes the word 9 bits long (M) so that 8 data bits stay 8.
constexpr uint32_t controlRegister1(const UART_InitTypeDef& in) {
    uint32_t cr1 = CR1_UE;
    if (in.Mode & 1u) cr1 |= CR1_RE;
    if (in.Mode & 2u) cr1 |= CR1_TE;
    if (in.Parity != UART_PARITY_NONE) cr1 |= CR1_PCE | CR1_M;
    if (in.Parity == UART_PARITY_ODD) cr1 |= CR1_PS;
    if (in.OverSampling == UART_OVERSAMPLING_8) cr1 |= CR1_OVER8;
    return cr1;
}

}  // namespace stm32::uart
