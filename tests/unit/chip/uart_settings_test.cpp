// The USART's baud rate divider and control bits, read back by the reference manual's rule
// (baud = fck / (8 x (2 - OVER8) x USARTDIV)) for the clocks the board can run at.
#include <gtest/gtest.h>

#include <cmath>

#include "UartSettings.h"

namespace {

using stm32::uart::baudRateRegister;
using stm32::uart::controlRegister1;

// The rate the USART produces from BRR: the mantissa in BRR[15:4]; the fraction in BRR[3:0]
// (1/16ths) or, with OVER8, in BRR[2:0] (1/8ths) with BRR[3] clear.
double producedBaud(uint32_t fck, uint32_t brr, bool over8) {
    double const mantissa = brr >> 4;
    double const usartdiv = over8 ? mantissa + (brr & 7u) / 8.0 : mantissa + (brr & 15u) / 16.0;
    return fck / (8.0 * (over8 ? 1 : 2) * usartdiv);
}

TEST(UartSettings, DividerGivesTheRateInBothOversamplingModes) {
    // APB1 at 36 MHz (PLL), 16 MHz (HSI after a clock failure), 42 and 45 MHz (faster trees).
    const uint32_t clocks[] = {16'000'000, 36'000'000, 42'000'000, 45'000'000};
    const uint32_t rates[] = {9600, 19200, 57600, 115200, 230400, 460800, 921600};
    for (uint32_t fck : clocks) {
        for (uint32_t baud : rates) {
            for (bool over8 : {false, true}) {
                // 16-fold sampling reaches fck / 16 at most.
                if (!over8 && baud * 16ull > fck) continue;
                SCOPED_TRACE(testing::Message() << fck << " Hz, " << baud << " Bd, OVER8 " << over8);
                uint32_t const brr = baudRateRegister(fck, baud, over8);
                if (over8) EXPECT_EQ(brr & 8u, 0u) << "BRR[3] must stay clear with OVER8";
                double const error = std::fabs(producedBaud(fck, brr, over8) - baud) / baud;
                // The divider's fixed-point value is fck / baud in both modes, rounded: at most
                // half a step of it off.
                EXPECT_LE(error, 0.5 / (double(fck) / baud - 0.5));
                EXPECT_LT(error, 0.025);
            }
        }
    }
}

TEST(UartSettings, KnownDividers) {
    // 36 MHz / 115200 = 312.5 sixteenths (19.53), 312.5 eighths (39.06).
    EXPECT_EQ(baudRateRegister(36'000'000, 115200, false), 0x139u);
    EXPECT_EQ(baudRateRegister(36'000'000, 115200, true), 0x271u);
    // 16 MHz / 115200 = 138.9 sixteenths (8.69), 138.9 eighths (17.38).
    EXPECT_EQ(baudRateRegister(16'000'000, 115200, false), 0x8Bu);
    EXPECT_EQ(baudRateRegister(16'000'000, 115200, true), 0x113u);
}

TEST(UartSettings, ParityAsAsked) {
    struct Case {
        uint32_t parity;
        uint32_t bits;
    };
    using namespace stm32::uart;
    const Case cases[] = {{UART_PARITY_NONE, 0}, {UART_PARITY_EVEN, CR1_PCE | CR1_M},
                          {UART_PARITY_ODD, CR1_PCE | CR1_M | CR1_PS}};
    for (const Case& c : cases) {
        UART_InitTypeDef in;
        in.Parity = c.parity;
        EXPECT_EQ(controlRegister1(in) & (CR1_PCE | CR1_M | CR1_PS), c.bits) << c.parity;
        EXPECT_EQ(controlRegister1(in) & (CR1_UE | CR1_TE | CR1_RE), CR1_UE | CR1_TE | CR1_RE);
    }
    UART_InitTypeDef in;
    in.OverSampling = UART_OVERSAMPLING_8;
    EXPECT_NE(controlRegister1(in) & CR1_OVER8, 0u);
}

}  // namespace
