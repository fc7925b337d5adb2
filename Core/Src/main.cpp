// The firmware's entry: configures the chip and starts the device. Never returns.
#include "Clock.h"
#include "ClockFailure.h"
#include "Error.h"
#include "GpioInit.h"
#include "ImageCheck.h"
#include "Hal/Hal.h"
#include "Led.h"
#include "PeripheralHandles.h"
#include "Start.h"
#include "WatchdogTimer.h"

namespace {

// A peripheral that does not come up stops the firmware; the running watchdog restarts it.
void require(HAL_StatusTypeDef status) {
    if (status != HAL_OK) Error_Handler();
}

// Once started, the watchdog runs until a reset, so the set-up that follows has to finish or
// refresh it within (4095 + 1) x 128 / 32000 = 16.4 s. The EEPROM driver refreshes it through this
// same handle.
void MX_IWDG_Init() {
    hiwdg.Instance = IWDG;
    hiwdg.Init.Prescaler = IWDG_PRESCALER_128;
    hiwdg.Init.Reload = WatchdogTimer::Reload;
    require(HAL_IWDG_Init(&hiwdg));
}

void MX_RTC_Init() {
    hrtc.Instance = RTC;
    hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
    // The hardware adds one to each prescaler, so together they divide the RTC clock by 128 x 256
    // = 32768.
    hrtc.Init.AsynchPrediv = 127;
    hrtc.Init.SynchPrediv = 255;
    hrtc.Init.OutPut = RTC_OUTPUT_DISABLE;
    require(HAL_RTC_Init(&hrtc));
    // Enabled as the board has always had it; no alarm is ever set.
    HAL_NVIC_SetPriority(RTC_Alarm_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(RTC_Alarm_IRQn);
}

// Configures an up-counter on the undivided internal timer clock that wraps after 0xFFFF + 1 =
// 65536 ticks; nothing here starts it.
void timeBase(TIM_HandleTypeDef& htim, TIM_TypeDef* instance) {
    htim.Instance = instance;
    htim.Init.Prescaler = 0;
    htim.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim.Init.Period = 0xFFFF;
    htim.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    require(HAL_TIM_Base_Init(&htim));
    TIM_ClockConfigTypeDef clock;
    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    require(HAL_TIM_ConfigClockSource(&htim, &clock));
    TIM_MasterConfigTypeDef master;
    master.MasterOutputTrigger = TIM_TRGO_RESET;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    require(HAL_TIMEx_MasterConfigSynchronization(&htim, &master));
}

void MX_TIM3_Init() {
    timeBase(htim3, TIM3);
    // Hands the LED pin to the timer only after the time base is set up; TIM4 drives no pin and
    // skips this.
    HAL_TIM_MspPostInit(&htim3);
}

void MX_TIM4_Init() { timeBase(htim4, TIM4); }

void MX_I2C1_Init() {
    hi2c1.Instance = I2C1;
    // At 10 kHz a full EEPROM page takes about (64 + 3) bytes x 9 bits = 603 clocks, or 60 ms,
    // which fits the driver's 100 ms page timeout; a much slower bus would not.
    hi2c1.Init.ClockSpeed = 10000;
    hi2c1.Init.DutyCycle = I2C_DUTYCYCLE_2;
    hi2c1.Init.OwnAddress1 = 0;
    hi2c1.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    hi2c1.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
    hi2c1.Init.OwnAddress2 = 0;
    hi2c1.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
    hi2c1.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
    // Has to precede HAL_I2C_Init: it frees a held data line, and the init then resets the
    // peripheral.
    HAL_I2C_MspInit(&hi2c1);
    require(HAL_I2C_Init(&hi2c1));
}

}  // namespace

void MX_USART3_UART_Init() {
    huart3.Instance = USART3;
    huart3.Init.BaudRate = 115200;
    huart3.Init.WordLength = UART_WORDLENGTH_8B;
    huart3.Init.StopBits = UART_STOPBITS_1;
    huart3.Init.Parity = UART_PARITY_NONE;
    huart3.Init.Mode = UART_MODE_TX_RX;
    huart3.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart3.Init.OverSampling = UART_OVERSAMPLING_16;
    HAL_UART_MspInit(&huart3);
    require(HAL_UART_Init(&huart3));
}

void SystemClock_Config() {
    // Each oscillator on its own, so that a failure names its step (ClockFailure.h).
    HAL_PWR_EnableClock();
    HAL_PWR_SetVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1);

    RCC_OscInitTypeDef hse;
    hse.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    hse.HSEState = RCC_HSE_ON;
    if (HAL_RCC_OscConfig(&hse) != HAL_OK) clockFailure(ClockStep::Crystal);

    RCC_OscInitTypeDef lsi;
    lsi.OscillatorType = RCC_OSCILLATORTYPE_LSI;
    lsi.LSIState = RCC_LSI_ON;
    if (HAL_RCC_OscConfig(&lsi) != HAL_OK) clockFailure(ClockStep::LowSpeed);

    RCC_OscInitTypeDef pll;
    pll.PLL.PLLState = RCC_PLL_ON;
    pll.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    pll.PLL.PLLM = 4;
    pll.PLL.PLLN = 144;
    pll.PLL.PLLP = RCC_PLLP_DIV2;
    pll.PLL.PLLQ = 6;
    pll.PLL.PLLR = 2;
    if (HAL_RCC_OscConfig(&pll) != HAL_OK) clockFailure(ClockStep::Pll);
    // The voltage scale takes effect with the PLL running: 144 MHz only once it is in force.
    if (HAL_PWR_WaitVoltageScaling() != HAL_OK) clockFailure(ClockStep::Regulator);

    RCC_ClkInitTypeDef clk;
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 |
                    RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV4;
    clk.APB2CLKDivider = RCC_HCLK_DIV2;
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4) != HAL_OK) clockFailure(ClockStep::Switch);

    RCC_PeriphCLKInitTypeDef periph;
    periph.PeriphClockSelection = RCC_PERIPHCLK_RTC | RCC_PERIPHCLK_CLK48;
    periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSI;
    periph.Clk48ClockSelection = RCC_CLK48CLKSOURCE_PLLQ;
    if (HAL_RCCEx_PeriphCLKConfig(&periph) != HAL_OK) clockFailure(ClockStep::PeripheralClocks);
}

int main(void) {
    // A damaged image does not run: before anything else, and before the watchdog, so that the
    // board stays dark (Error_Handler sleeps for good) and off the bus until it is flashed again.
    if (!ImageCheck::imageIntact()) Error_Handler();
    HAL_Init();
    // Every interrupt at priority 0: no handler pre-empts another.
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_0);
    MX_NVIC_Init();
    // The watchdog before the clock tree (on the LSI, which it starts itself): a clock that does
    // not come up ends in clockFailure, which the watchdog restarts. Its timeout is far above the
    // clock set-up's bounded waits.
    MX_IWDG_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_RTC_Init();
    MX_TIM3_Init();
    MX_TIM4_Init();
    MX_I2C1_Init();
    MX_USART3_UART_Init();
    clockInit();
    LedInit();
    Start();
}
