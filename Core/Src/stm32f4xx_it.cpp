// Interrupt handlers of the firmware. All run at priority 0, so none pre-empts another; the
// LED's blink timer handler lives with the LED.
#include "Hal/Nvic.h"
#include "Hal/Tick.h"
#include "Start.h"
#include "usbd_conf4.h"

void MX_NVIC_Init() {
    for (IRQn_Type irq : {SysTick_IRQn, OTG_FS_IRQn, TIM4_IRQn, RTC_Alarm_IRQn}) {
        HAL_NVIC_SetPriority(irq, 0, 0);
    }
}

extern "C" void SysTick_Handler(void) { HAL_IncTick(); }

extern "C" void OTG_FS_IRQHandler(void) { HAL_PCD_IRQHandler(&hpcd_USB_OTG_FS); }
