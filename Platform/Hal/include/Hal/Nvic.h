// Interrupt controller: the firmware's interrupts, priorities, masking.
#pragma once

#include <cstdint>

enum IRQn_Type : int32_t {
    SysTick_IRQn = -1,
    RTC_Alarm_IRQn = 41,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    USART3_IRQn = 39,
    OTG_FS_IRQn = 67,
};

inline constexpr uint32_t NVIC_PRIORITYGROUP_0 = 7;  // no pre-emption levels
inline constexpr uint32_t NVIC_PRIORITYGROUP_4 = 3;

void HAL_NVIC_SetPriorityGrouping(uint32_t group);
void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preempt, uint32_t sub);
void HAL_NVIC_EnableIRQ(IRQn_Type irq);
void HAL_NVIC_DisableIRQ(IRQn_Type irq);
// 1 when the interrupt is enabled (unmasked), else 0.
uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type irq);

// Global interrupt mask (PRIMASK).
void HAL_DisableInterrupts(void);
void HAL_EnableInterrupts(void);

// True while the core runs an interrupt handler, false in the main loop.
bool HAL_InInterruptContext(void);

// A fault the core cannot go on from (the stack ran into its guard, or any other fault). The
// chip's fault handler calls the firmware's HAL_FatalFault on a stack of its own, with the
// memory protection off; it records and resets, and never returns.
inline constexpr uint32_t HAL_FAULT_STACK_OVERFLOW = 1;
inline constexpr uint32_t HAL_FAULT_OTHER = 2;
[[noreturn]] void HAL_FatalFault(uint32_t kind);

// Interrupt handlers of the firmware (vector table names). A build without one of them gets a
// default that does nothing (SysTick: HAL_IncTick).
extern "C" {
void SysTick_Handler(void);
void TIM3_IRQHandler(void);
void TIM4_IRQHandler(void);
void USART3_IRQHandler(void);
void RTC_Alarm_IRQHandler(void);
void OTG_FS_IRQHandler(void);
}
