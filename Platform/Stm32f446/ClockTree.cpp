// Clock tree of the start-up (HSE 8 MHz through the PLL to 144 MHz, 48 MHz for USB), power
// interface, reset-cause flags, system reset and the unique device ID.
#include "Registers.h"

uint32_t SystemCoreClock = 16'000'000u;  // the HSI until the clock configuration runs

namespace stm32 {

namespace {

constexpr uint32_t HsiHz = 16'000'000u;
constexpr uint32_t HseHz = 8'000'000u;

// Ready-flag time-outs: the HSE needs up to a few ms, the PLL and the LSI well under 1 ms.
constexpr uint32_t HseTimeoutUs = 100'000;
constexpr uint32_t PllTimeoutUs = 10'000;
constexpr uint32_t LsiTimeoutUs = 10'000;
constexpr uint32_t SwitchTimeoutUs = 50'000;
// The regulator reaches its new scale within some tens of microseconds of the PLL's start.
constexpr uint32_t VoltageScaleTimeoutUs = 10'000;

constexpr uint32_t CR_HSEON = 1u << 16,
                   CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18, CR_PLLON = 1u << 24,
                   CR_PLLRDY = 1u << 25;
constexpr uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24;
constexpr uint32_t PLLCFGR_SRC_HSE = 1u << 22;
constexpr uint32_t CFGR_SW_MASK = 3u, CFGR_SW_HSI = 0u, CFGR_SW_PLL = 2u, CFGR_SWS_MASK = 3u << 2;
constexpr uint32_t DCKCFGR_TIMPRE = 1u << 24;
constexpr uint32_t DCKCFGR2_CK48MSEL = 1u << 27;
constexpr uint32_t BDCR_RTCSEL_MASK = 3u << 8, BDCR_RTCSEL_LSI = 2u << 8, BDCR_RTCEN = 1u << 15,
                   BDCR_BDRST = 1u << 16;
constexpr uint32_t ACR_LATENCY_MASK = 0xFu;
constexpr uint32_t PWR_CR_VOS_MASK = 3u << 14, PWR_CR_VOS_SCALE1 = 3u << 14;
constexpr uint32_t PWR_CSR_VOSRDY = 1u << 14;

// Divider of a PPRE field (3 bits: 0xx = 1, 100 = 2 ... 111 = 16) and of HPRE (4 bits).
uint32_t apbShift(uint32_t ppre) { return ppre < 4 ? 0 : ppre - 3; }
uint32_t ahbShift(uint32_t hpre) {
    static constexpr uint8_t shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return hpre < 8 ? 0 : shifts[hpre - 8];
}
uint32_t apbBits(uint32_t divider) {
    switch (divider) {
    case 2: return 4;
    case 4: return 5;
    case 8: return 6;
    case 16: return 7;
    default: return 0;
    }
}

uint32_t sysclkHz() {
    RccRegs& r = rcc();
    uint32_t sws = (r.CFGR & CFGR_SWS_MASK) >> 2;
    if (sws == 1) return HseHz;
    if (sws == 0) return HsiHz;
    uint32_t pll = r.PLLCFGR;
    uint32_t m = pll & 0x3Fu;
    uint32_t n = (pll >> 6) & 0x1FFu;
    uint32_t p = (((pll >> 16) & 3u) + 1) * 2;
    uint32_t in = (pll & PLLCFGR_SRC_HSE) ? HseHz : HsiHz;
    if (m == 0) return HsiHz;
    return static_cast<uint32_t>(uint64_t{in} / m * n / p);
}

}  // namespace

uint32_t hclkHz() { return sysclkHz() >> ahbShift((rcc().CFGR >> 4) & 0xFu); }
uint32_t pclk1Hz() { return hclkHz() >> apbShift((rcc().CFGR >> 10) & 7u); }

void spinMicroseconds(uint32_t us) {
    // About 4 cycles per round of this loop on the M4 (flash wait states make it slower, never
    // faster), so the wait is at least as long as asked.
    uint32_t rounds = (SystemCoreClock / 1'000'000u) * us / 4u + 1u;
    for (uint32_t i = 0; i < rounds; ++i) __asm volatile("nop");
}

bool waitBits(reg32& reg, uint32_t mask, uint32_t value, uint32_t us) {
    for (uint32_t waited = 0;; waited += 10) {
        if ((reg & mask) == value) return true;
        if (waited >= us) return false;
        spinMicroseconds(10);
    }
}

}  // namespace stm32

using namespace stm32;

void HAL_PWR_EnableClock(void) {
    rcc().APB1ENR |= RCC_APB1_PWR;
    (void)rcc().APB1ENR;  // the clock is on once the write has landed
}

void HAL_PWR_SetVoltageScaling(uint32_t scale) {
    // Only scale 1 is used; it is applied once the PLL runs.
    uint32_t bits = scale == PWR_REGULATOR_VOLTAGE_SCALE1 ? PWR_CR_VOS_SCALE1 : (1u << 14);
    pwr().CR = (pwr().CR & ~PWR_CR_VOS_MASK) | bits;
    (void)pwr().CR;
}

HAL_StatusTypeDef HAL_PWR_WaitVoltageScaling(void) {
    // RM0390, PWR "Voltage regulator": the VOS selection takes effect once the PLL is on, and
    // VOSRDY tells when the regulator has reached it; the core may run at the higher clock only
    // from then on.
    if (!(rcc().CR & CR_PLLRDY)) return HAL_ERROR;
    return waitBits(pwr().CSR, PWR_CSR_VOSRDY, PWR_CSR_VOSRDY, VoltageScaleTimeoutUs) ? HAL_OK
                                                                                     : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
    if (osc == nullptr) return HAL_ERROR;
    RccRegs& r = rcc();
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) && osc->HSEState == RCC_HSE_ON) {
        r.CR = (r.CR & ~CR_HSEBYP) | CR_HSEON;
        if (!waitBits(r.CR, CR_HSERDY, CR_HSERDY, HseTimeoutUs)) return HAL_TIMEOUT;
    }
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) && osc->LSIState == RCC_LSI_ON) {
        r.CSR |= CSR_LSION;
        if (!waitBits(r.CSR, CSR_LSIRDY, CSR_LSIRDY, LsiTimeoutUs)) return HAL_TIMEOUT;
    }
    const RCC_PLLInitTypeDef& pll = osc->PLL;
    if (pll.PLLState == RCC_PLL_ON) {
        bool valid = pll.PLLM >= 2 && pll.PLLM <= 63 && pll.PLLN >= 50 && pll.PLLN <= 432 &&
                     pll.PLLP >= 2 && pll.PLLP <= 8 && pll.PLLP % 2 == 0 && pll.PLLQ >= 2 &&
                     pll.PLLQ <= 15 && pll.PLLR >= 2 && pll.PLLR <= 7;
        if (!valid) return HAL_ERROR;
        // The PLL cannot be reconfigured while it clocks the system.
        if (((r.CFGR & CFGR_SWS_MASK) >> 2) == 2) return HAL_ERROR;
        r.CR &= ~CR_PLLON;
        if (!waitBits(r.CR, CR_PLLRDY, 0, PllTimeoutUs)) return HAL_TIMEOUT;
        r.PLLCFGR = pll.PLLM | (pll.PLLN << 6) | ((pll.PLLP / 2 - 1) << 16) |
                    (pll.PLLSource == RCC_PLLSOURCE_HSE ? PLLCFGR_SRC_HSE : 0) | (pll.PLLQ << 24) |
                    (pll.PLLR << 28);
        r.CR |= CR_PLLON;
        if (!waitBits(r.CR, CR_PLLRDY, CR_PLLRDY, PllTimeoutUs)) return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t flashLatency) {
    if (clk == nullptr || flashLatency > 15) return HAL_ERROR;
    RccRegs& r = rcc();
    FlashRegs& f = flash();
    // More wait states before the clock rises; fewer only after it has fallen.
    if (flashLatency > (f.ACR & ACR_LATENCY_MASK)) {
        f.ACR = (f.ACR & ~ACR_LATENCY_MASK) | flashLatency;
        if ((f.ACR & ACR_LATENCY_MASK) != flashLatency) return HAL_ERROR;
    }
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
        // The slowest setting during the switch, the final one after it.
        r.CFGR = (r.CFGR & ~(7u << 10)) | (7u << 10);
    }
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK2) r.CFGR = (r.CFGR & ~(7u << 13)) | (7u << 13);
    if (clk->ClockType & RCC_CLOCKTYPE_HCLK) r.CFGR &= ~(0xFu << 4);  // AHB divider 1
    if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
        uint32_t sw;
        if (clk->SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK) {
            // Not before the regulator's scale is in force (HAL_PWR_WaitVoltageScaling).
            if (!(r.CR & CR_PLLRDY) || !(pwr().CSR & PWR_CSR_VOSRDY)) return HAL_ERROR;
            sw = CFGR_SW_PLL;
        } else if (clk->SYSCLKSource == RCC_SYSCLKSOURCE_HSI) {
            sw = CFGR_SW_HSI;  // always on: nothing here turns it off
        } else {
            return HAL_ERROR;
        }
        r.CFGR = (r.CFGR & ~CFGR_SW_MASK) | sw;
        if (!waitBits(r.CFGR, CFGR_SWS_MASK, sw << 2, SwitchTimeoutUs)) return HAL_TIMEOUT;
    }
    if (flashLatency < (f.ACR & ACR_LATENCY_MASK)) {
        f.ACR = (f.ACR & ~ACR_LATENCY_MASK) | flashLatency;
    }
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
        r.CFGR = (r.CFGR & ~(7u << 10)) | (apbBits(clk->APB1CLKDivider) << 10);
    }
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK2) {
        r.CFGR = (r.CFGR & ~(7u << 13)) | (apbBits(clk->APB2CLKDivider) << 13);
    }
    // The APB1 timers (TIM3, TIM4, TIM5) run at the core clock, which the timebase and the LED
    // timing take as their count rate.
    r.DCKCFGR |= DCKCFGR_TIMPRE;
    SystemCoreClock = hclkHz();
    startTick();  // the tick follows the new core clock
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* periph) {
    if (periph == nullptr) return HAL_ERROR;
    RccRegs& r = rcc();
    if (periph->PeriphClockSelection & RCC_PERIPHCLK_CLK48) {
        if (periph->Clk48ClockSelection != RCC_CLK48CLKSOURCE_PLLQ) return HAL_ERROR;
        r.DCKCFGR2 &= ~DCKCFGR2_CK48MSEL;
    }
    if (periph->PeriphClockSelection & RCC_PERIPHCLK_RTC) {
        if (periph->RTCClockSelection != RCC_RTCCLKSOURCE_LSI) return HAL_ERROR;
        HAL_PWR_EnableClock();
        bool wasOpen = (pwr().CR & PWR_CR_DBP) != 0;
        pwr().CR |= PWR_CR_DBP;
        if (!waitBits(pwr().CR, PWR_CR_DBP, PWR_CR_DBP, 1000)) return HAL_TIMEOUT;
        uint32_t sel = r.BDCR & BDCR_RTCSEL_MASK;
        if (sel != 0 && sel != BDCR_RTCSEL_LSI) {
            // Another source can only be left through a backup domain reset.
            r.BDCR |= BDCR_BDRST;
            r.BDCR &= ~BDCR_BDRST;
        }
        r.BDCR = (r.BDCR & ~BDCR_RTCSEL_MASK) | BDCR_RTCSEL_LSI | BDCR_RTCEN;
        if (!wasOpen) pwr().CR &= ~PWR_CR_DBP;
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetResetFlags(void) {
    uint32_t csr = rcc().CSR;
    uint32_t flags = 0;
    if (csr & (1u << 25)) flags |= RCC_FLAG_BORRST;
    if (csr & (1u << 26)) flags |= RCC_FLAG_PINRST;
    if (csr & (1u << 27)) flags |= RCC_FLAG_PORRST;
    if (csr & (1u << 28)) flags |= RCC_FLAG_SFTRST;
    if (csr & (1u << 29)) flags |= RCC_FLAG_IWDGRST;
    if (csr & (1u << 30)) flags |= RCC_FLAG_WWDGRST;
    if (csr & (1u << 31)) flags |= RCC_FLAG_LPWRRST;
    return flags;
}

void HAL_RCC_ClearResetFlags(void) { rcc().CSR |= CSR_RMVF; }

void HAL_NVIC_SystemReset(void) {
    dataBarrier();
    constexpr uint32_t VectKey = 0x05FAu << 16, SysResetReq = 1u << 2, PriGroupMask = 7u << 8;
    scb().AIRCR = VectKey | (scb().AIRCR & PriGroupMask) | SysResetReq;
    dataBarrier();
    for (;;) {
    }
}

uint32_t HAL_GetUIDw0(void) { return uniqueId()[0]; }
uint32_t HAL_GetUIDw1(void) { return uniqueId()[1]; }
uint32_t HAL_GetUIDw2(void) { return uniqueId()[2]; }
