// Minimal definitions of the chip layer so that everything links while the simulated chip is
// being built. Replaced piece by piece by the real model.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Hal/Hal.h"

// Gives the chip-layer calls trivial bodies so that code written against them links and runs on a
// host. Most calls ignore their arguments and report HAL_OK; the state kept is a tick count, one
// output word per GPIO port and the backup registers. Time moves only through HAL_Delay,
// HAL_IncTick and HAL_WaitForInterrupt, so a loop that polls HAL_GetTick without calling one of
// them does not end. Nothing is locked, so the calls belong on one thread.
struct GPIO_TypeDef { int id; };
struct I2C_TypeDef { int id; };
struct IWDG_TypeDef { int id; };
struct RTC_TypeDef { int id; };
struct TIM_TypeDef { int id; };
struct USART_TypeDef { int id; };

GPIO_TypeDef HalGpioPortA{0};
GPIO_TypeDef HalGpioPortB{1};
GPIO_TypeDef HalGpioPortC{2};
GPIO_TypeDef HalGpioPortD{3};
// The id is the port's index into g_out. Port H uses 7, which is why that array has 8 entries
// although only five ports exist.
GPIO_TypeDef HalGpioPortH{7};
I2C_TypeDef HalI2c1{1};
IWDG_TypeDef HalIwdg{0};
RTC_TypeDef HalRtc{0};
TIM_TypeDef HalTim3{3};
TIM_TypeDef HalTim4{4};
USART_TypeDef HalUsart3{3};

// HAL_TIM5_GetCounter relies on the same rate: 144000000 Hz is 144000 counts per millisecond.
// Change both together.
uint32_t SystemCoreClock = 144000000u;

namespace {
uint32_t g_tick = 0;
uint16_t g_out[8] = {};
uint32_t g_bkp[RTC_BKP_NUMBER] = {};
}  // namespace

void HAL_GPIO_EnablePortClock(GPIO_TypeDef*) {}
void HAL_GPIO_Init(GPIO_TypeDef*, GPIO_InitTypeDef*) {}
void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
    // Pins outside the mask keep their state: with 0x0006 stored, resetting 0x0002 leaves 0x0004.
    if (state == GPIO_PIN_SET) g_out[port->id] |= pins; else g_out[port->id] &= ~pins;
}
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pins) {
    // Reads back what HAL_GPIO_WritePin stored, so a pin never written reads as reset. With
    // several pins in the mask, one set pin is enough for GPIO_PIN_SET.
    return (g_out[port->id] & pins) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef*, uint16_t, uint32_t, uint32_t) {
    return HAL_OK;
}
// The data is dropped, so a later read does not return it.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef*, uint16_t, uint16_t, uint16_t, uint8_t*,
                                    uint16_t, uint32_t) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef*, uint16_t, uint16_t, uint16_t, uint8_t* data,
                                   uint16_t size, uint32_t) {
    // Every address reads as 0xFF, the content of an erased EEPROM.
    std::memset(data, 0xFF, size);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef*) { return HAL_OK; }
void HAL_DBGMCU_FreezeIWDG(void) {}

void HAL_MemoryRead(uint32_t, uint8_t* data, uint32_t length) { std::memset(data, 0, length); }

void HAL_NVIC_SetPriorityGrouping(uint32_t) {}
void HAL_NVIC_SetPriority(IRQn_Type, uint32_t, uint32_t) {}
void HAL_NVIC_EnableIRQ(IRQn_Type) {}
void HAL_NVIC_DisableIRQ(IRQn_Type) {}
// Reports disabled even after HAL_NVIC_EnableIRQ, because no enable state is kept.
uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type) { return 0; }
void HAL_DisableInterrupts(void) {}
void HAL_EnableInterrupts(void) {}

void HAL_PWR_EnableClock(void) {}
void HAL_PWR_SetVoltageScaling(uint32_t) {}
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef*, uint32_t) { return HAL_OK; }
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef*) { return HAL_OK; }
// The answer is fixed, so each start looks like a power-on and HAL_RCC_ClearResetFlags does not
// change it.
uint32_t HAL_RCC_GetResetFlags(void) { return RCC_FLAG_PORRST | RCC_FLAG_PINRST; }
void HAL_RCC_ClearResetFlags(void) {}
void HAL_NVIC_SystemReset(void) {
    std::fputs("system reset\n", stderr);
    // The declaration is noreturn, so the process has to end here. _Exit skips atexit handlers and
    // static destructors.
    std::_Exit(86);
}
uint32_t HAL_GetUIDw0(void) { return 0x00390041u; }
uint32_t HAL_GetUIDw1(void) { return 0x3438510Fu; }
uint32_t HAL_GetUIDw2(void) { return 0x20313756u; }

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef*) { return HAL_OK; }
uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef*, uint32_t reg) {
    // An index of 20 or more reads as 0, and the write below ignores it, so neither reaches past
    // the array.
    return reg < RTC_BKP_NUMBER ? g_bkp[reg] : 0;
}
void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef*, uint32_t reg, uint32_t data) {
    if (reg < RTC_BKP_NUMBER) g_bkp[reg] = data;
}
void HAL_PWR_EnableBkUpAccess(void) {}
void HAL_PWR_DisableBkUpAccess(void) {}

HAL_StatusTypeDef HAL_Init(void) { return HAL_OK; }
uint32_t HAL_GetTick(void) { return g_tick; }
// Returns at once and only moves the tick: at tick 100, a delay of 500 leaves 600.
void HAL_Delay(uint32_t ms) { g_tick += ms; }
void HAL_IncTick(void) { ++g_tick; }
// Counts each wait as one elapsed millisecond, so a loop that sleeps until a deadline makes
// progress.
void HAL_WaitForInterrupt(void) { ++g_tick; }

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef*, TIM_ClockConfigTypeDef*) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef*,
                                                        TIM_MasterConfigTypeDef*) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef*, TIM_OC_InitTypeDef*, uint32_t) {
    return HAL_OK;
}
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef*, uint32_t) { return HAL_OK; }
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef*, uint32_t) { return HAL_OK; }
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef*) { return HAL_OK; }
// No update flag is checked; every call counts as an elapsed period.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) { HAL_TIM_PeriodElapsedCallback(htim); }
// Weak, so a firmware definition of the callback takes its place at link time.
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
void HAL_TIM5_StartFreeRunning(uint32_t) {}
// The prescaler is ignored. The product wraps at 32 bits: tick 29826 gives 4294944000, and tick
// 29827 gives 120704.
uint32_t HAL_TIM5_GetCounter(void) { return g_tick * 144000u; }

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef*) { return HAL_OK; }
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef*, const uint8_t*, uint16_t, uint32_t) {
    return HAL_OK;
}
