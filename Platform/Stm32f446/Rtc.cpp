// RTC set-up and its 20 backup registers; the backup domain's write protection.
#include "Registers.h"

namespace {

constexpr uint32_t ISR_INITF = 1u << 6, ISR_INIT = 1u << 7, ISR_ALRAF = 1u << 8,
                   ISR_ALRBF = 1u << 9;
// The alarms reach the interrupt controller through EXTI line 17.
constexpr uint32_t ExtiLineRtcAlarm = 1u << 17;
constexpr uint32_t CR_FMT = 1u << 6, CR_OSEL_MASK = 3u << 21;
constexpr uint32_t InitTimeoutUs = 100'000;  // entering init mode takes up to two RTC clocks

void lock(RTC_TypeDef& r) { r.WPR = 0xFF; }
void unlock(RTC_TypeDef& r) {
    r.WPR = 0xCA;
    r.WPR = 0x53;
}

}  // namespace

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
    if (hrtc == nullptr || hrtc->Instance != RTC || hrtc->Init.AsynchPrediv > 0x7F ||
        hrtc->Init.SynchPrediv > 0x7FFF) {
        return HAL_ERROR;
    }
    stm32::PwrRegs& p = stm32::pwr();
    HAL_PWR_EnableClock();
    bool wasOpen = (p.CR & stm32::PWR_CR_DBP) != 0;
    p.CR |= stm32::PWR_CR_DBP;
    RTC_TypeDef& r = *hrtc->Instance;
    unlock(r);
    r.ISR |= ISR_INIT;
    HAL_StatusTypeDef result = HAL_OK;
    if (!stm32::waitBits(r.ISR, ISR_INITF, ISR_INITF, InitTimeoutUs)) {
        result = HAL_TIMEOUT;
    } else {
        uint32_t cr = r.CR & ~(CR_FMT | CR_OSEL_MASK);
        r.CR = cr | (hrtc->Init.HourFormat ? CR_FMT : 0);
        // Two writes: the synchronous divider first, then the asynchronous one.
        r.PRER = hrtc->Init.SynchPrediv;
        r.PRER = hrtc->Init.SynchPrediv | (hrtc->Init.AsynchPrediv << 16);
    }
    r.ISR &= ~ISR_INIT;
    lock(r);
    if (!wasOpen) p.CR &= ~stm32::PWR_CR_DBP;
    return result;
}

uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef* hrtc, uint32_t reg) {
    return reg < RTC_BKP_NUMBER ? RTC->BKPR[reg] : 0;
}

void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef* hrtc, uint32_t reg, uint32_t data) {
    // Ignored by the chip while backup write access is off.
    if (reg < RTC_BKP_NUMBER) RTC->BKPR[reg] = data;
}

void HAL_PWR_EnableBkUpAccess(void) {
    HAL_PWR_EnableClock();
    stm32::pwr().CR |= stm32::PWR_CR_DBP;
    (void)stm32::pwr().CR;
}

void HAL_PWR_DisableBkUpAccess(void) { stm32::pwr().CR &= ~stm32::PWR_CR_DBP; }

// The alarm interrupt: nothing sets an alarm, but one that fires must not fire for ever. RM0390,
// RTC "Alarm interrupt": ALRAF/ALRBF stay set until software writes 0 to them (the flags, unlike
// the rest of RTC_ISR, need no write-protection key, but the backup domain must be open), and the
// EXTI line 17 pending bit stays until written with 1; an interrupt left with either set is taken
// again at once.
extern "C" void RTC_Alarm_IRQHandler(void) {
    stm32::PwrRegs& p = stm32::pwr();
    bool wasOpen = (p.CR & stm32::PWR_CR_DBP) != 0;
    p.CR |= stm32::PWR_CR_DBP;
    RTC_TypeDef& r = *RTC;
    // Writing 1 leaves the other flags as they are; INIT is written back as it stands.
    r.ISR = (~(ISR_ALRAF | ISR_ALRBF | ISR_INIT) & 0x0001FFFFu) | (r.ISR & ISR_INIT);
    if (!wasOpen) p.CR &= ~stm32::PWR_CR_DBP;
    stm32::extiPending() = ExtiLineRtcAlarm;
    // The pending bit must be clear before the handler returns, or the interrupt is taken again.
    stm32::dataBarrier();
}
