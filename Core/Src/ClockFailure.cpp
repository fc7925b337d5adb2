// The clock failure path: a board whose crystal or PLL does not start is not silent, and it
// tries again after every watchdog restart.
#include "ClockFailure.h"

#include <cstdio>
#include <cstring>

#include "BoardPins.h"
#include "GpioInit.h"
#include "Hal/Hal.h"
#include "PeripheralHandles.h"
#include "Scratchpad.h"
#include "Start.h"

namespace {

constexpr uint32_t FlashOnMs = 150;
constexpr uint32_t FlashOffMs = 350;
constexpr uint32_t PauseMs = 1500;
constexpr uint32_t LineTimeoutMs = 100;

const char* stepText(ClockStep step) {
    switch (step) {
    case ClockStep::Crystal: return "HSE crystal not ready";
    case ClockStep::LowSpeed: return "LSI not ready";
    case ClockStep::Pll: return "PLL not locked";
    case ClockStep::Regulator: return "regulator scale 1 not ready (VOSRDY)";
    case ClockStep::Switch: return "SYSCLK did not switch to the PLL";
    case ClockStep::PeripheralClocks: return "RTC/USB clock selection refused";
    }
    return "unknown step";
}

void ledOn(bool on) {
    using BoardPins::LedGreen;
    HAL_GPIO_WritePin(gpioPort(LedGreen), gpioMask(LedGreen), on ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

}  // namespace

ERRH_NO clockFailureCode(ClockStep step) {
    return static_cast<ERRH_NO>(ERRH_CLOCK_FAILURE + static_cast<uint32_t>(step) - 1);
}

void clockFailureLine(ClockStep step, char* line, std::size_t size) {
    std::snprintf(line, size,
                  "\r\nClock failure (0x%04x): %s; on HSI 16 MHz, the watchdog restarts\r\n",
                  static_cast<unsigned>(clockFailureCode(step)), stepText(step));
}

void clockFailure(ClockStep step) {
    // Dividers 1 and the wait states of the full clock: right whatever the failed step left.
    RCC_ClkInitTypeDef hsi;
    hsi.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 |
                    RCC_CLOCKTYPE_PCLK2;
    hsi.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
    (void)HAL_RCC_ClockConfig(&hsi, FLASH_LATENCY_4);
    // Port power and data lines off, as at every start; the UART's and the LED's pins.
    MX_GPIO_Init();
    MX_USART3_UART_Init();
    char line[120];
    clockFailureLine(step, line, sizeof line);
    (void)HAL_UART_Transmit(&huart3, reinterpret_cast<const uint8_t*>(line),
                            static_cast<uint16_t>(std::strlen(line)), LineTimeoutMs);
    ScratchpadWriteNumber(ScratchpadErrorCode, clockFailureCode(step));
    // The LED's pin as a plain output: the PWM timer is not set up yet.
    using BoardPins::LedGreen;
    GPIO_InitTypeDef led;
    led.Pin = gpioMask(LedGreen);
    led.Mode = GPIO_MODE_OUTPUT_PP;
    led.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(gpioPort(LedGreen), &led);
    // Never refreshed: the watchdog ends this.
    for (;;) {
        for (uint8_t flash = 0; flash < static_cast<uint8_t>(step); ++flash) {
            ledOn(true);
            HAL_Delay(FlashOnMs);
            ledOn(false);
            HAL_Delay(FlashOffMs);
        }
        HAL_Delay(PauseMs);
    }
}
