// Register blocks of the STM32F446 peripherals this board uses, laid out as the reference
// manual lists them. The HAL's opaque port types are completed here; the linker script places
// each block's object at its bus address.
#pragma once

#include <cstdint>

#include "Hal/Hal.h"
#include "Hal/Pcd.h"
#include "RegisterAccess.h"

struct GPIO_TypeDef {
    reg32 MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR;
    reg32 AFR[2];
};

struct I2C_TypeDef {
    reg32 CR1, CR2, OAR1, OAR2, DR, SR1, SR2, CCR, TRISE, FLTR;
};

struct IWDG_TypeDef {
    reg32 KR, PR, RLR, SR;
};

struct RTC_TypeDef {
    reg32 TR, DR, CR, ISR, PRER, WUTR, CALIBR, ALRMAR, ALRMBR, WPR, SSR, SHIFTR, TSTR, TSDR,
        TSSSR, CALR, TAFCR, ALRMASSR, ALRMBSSR, reserved;
    reg32 BKPR[20];
};

struct TIM_TypeDef {
    reg32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    reg32 CCR[4];
    reg32 BDTR, DCR, DMAR, OR;
};

struct USART_TypeDef {
    reg32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
};

// The OTG FS core: global, device, IN and OUT endpoint and power registers; the FIFO windows
// follow at 0x1000 steps.
struct UsbInEndpointRegs {
    reg32 DIEPCTL, reserved0, DIEPINT, reserved1, DIEPTSIZ, reserved2, DTXFSTS, reserved3;
};
struct UsbOutEndpointRegs {
    reg32 DOEPCTL, reserved0, DOEPINT, reserved1, DOEPTSIZ, reserved2[3];
};
struct USB_OTG_GlobalTypeDef {
    reg32 GOTGCTL, GOTGINT, GAHBCFG, GUSBCFG, GRSTCTL, GINTSTS, GINTMSK, GRXSTSR, GRXSTSP,
        GRXFSIZ, DIEPTXF0, GNPTXSTS, reserved0[2], GCCFG, CID, GSNPSID, reserved1[4], GLPMCFG,
        reserved2[42];
    reg32 HPTXFSIZ;                // 0x100
    reg32 DIEPTXF[15];             // 0x104: FIFOs of IN endpoints 1..15
    reg32 reserved3[432];          // to 0x800
    reg32 DCFG, DCTL, DSTS, reserved4, DIEPMSK, DOEPMSK, DAINT, DAINTMSK, reserved5[2],
        DVBUSDIS, DVBUSPULSE, reserved6, DIEPEMPMSK;  // 0x800..0x834
    reg32 reserved7[50];           // to 0x900
    UsbInEndpointRegs IN[16];      // 0x900
    UsbOutEndpointRegs OUT[16];    // 0xB00
    reg32 reserved8[64];           // to 0xE00
    reg32 PCGCCTL;                 // 0xE00
    reg32 reserved9[127];          // to 0x1000
    struct {
        reg32 word;
        reg32 reserved[1023];
    } FIFO[16];                    // 0x1000 + 0x1000 * n
};

namespace stm32 {

struct RccRegs {
    reg32 CR, PLLCFGR, CFGR, CIR, AHB1RSTR, AHB2RSTR, AHB3RSTR, reserved0, APB1RSTR, APB2RSTR,
        reserved1[2], AHB1ENR, AHB2ENR, AHB3ENR, reserved2, APB1ENR, APB2ENR, reserved3[2],
        AHB1LPENR, AHB2LPENR, AHB3LPENR, reserved4, APB1LPENR, APB2LPENR, reserved5[2], BDCR,
        CSR, reserved6[2], SSCGR, PLLI2SCFGR, PLLSAICFGR, DCKCFGR, CKGATENR, DCKCFGR2;
};
struct FlashRegs {
    reg32 ACR, KEYR, OPTKEYR, SR, CR, OPTCR;
};
struct PwrRegs {
    reg32 CR, CSR;
};
struct DbgRegs {
    reg32 IDCODE, CR, APB1FZ, APB2FZ;
};
struct SysTickRegs {
    reg32 CTRL, LOAD, VAL, CALIB;
};
struct ScbRegs {
    reg32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
    volatile uint8_t SHPR[12];
    reg32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};
struct NvicRegs {
    reg32 ISER[8];
    reg32 reserved0[24];
    reg32 ICER[8];
    reg32 reserved1[24];
    reg32 ISPR[8];
    reg32 reserved2[24];
    reg32 ICPR[8];
    reg32 reserved3[24];
    reg32 IABR[8];
    reg32 reserved4[56];
    volatile uint8_t IP[240];
};

inline RccRegs& rcc() { return block<RccRegs>(0x40023800u); }
inline FlashRegs& flash() { return block<FlashRegs>(0x40023C00u); }
inline PwrRegs& pwr() { return block<PwrRegs>(0x40007000u); }
inline DbgRegs& dbg() { return block<DbgRegs>(0xE0042000u); }
inline SysTickRegs& sysTick() { return block<SysTickRegs>(0xE000E010u); }
inline ScbRegs& scb() { return block<ScbRegs>(0xE000ED00u); }
inline NvicRegs& nvic() { return block<NvicRegs>(0xE000E100u); }
inline reg32& cpacr() { return block<reg32>(0xE000ED88u); }
// EXTI pending register (EXTI_PR): a pending line is cleared by writing 1 to its bit.
inline reg32& extiPending() { return block<reg32>(0x40013C14u); }
inline TIM_TypeDef& tim5() { return block<TIM_TypeDef>(0x40000C00u); }
inline const volatile uint32_t* uniqueId() {
    return reinterpret_cast<const volatile uint32_t*>(0x1FFF7A10u);
}

// RCC bits used by more than one unit.
inline constexpr uint32_t RCC_APB1_TIM3 = 1u << 1;
inline constexpr uint32_t RCC_APB1_TIM4 = 1u << 2;
inline constexpr uint32_t RCC_APB1_TIM5 = 1u << 3;
inline constexpr uint32_t RCC_APB1_USART3 = 1u << 18;
inline constexpr uint32_t RCC_APB1_I2C1 = 1u << 21;
inline constexpr uint32_t RCC_APB1_PWR = 1u << 28;
inline constexpr uint32_t RCC_AHB2_OTGFS = 1u << 7;
inline constexpr uint32_t PWR_CR_DBP = 1u << 8;

// (Re)starts the 1 ms SysTick from the current core clock.
void startTick();
// Bus clocks as the clock controller is set now.
uint32_t hclkHz();
uint32_t pclk1Hz();
// The MPU region of no access below the stack, and the memory management fault (StackGuard.cpp).
void enableStackGuard();
// Busy wait that needs neither the tick nor interrupts (usable with interrupts masked).
void spinMicroseconds(uint32_t us);
// Waits until (reg & mask) == value, at most `us` microseconds; false on time-out.
bool waitBits(reg32& reg, uint32_t mask, uint32_t value, uint32_t us);

}  // namespace stm32
