// General-purpose timers: TIM3 time base and PWM on channels 1-3, TIM4 period interrupt, TIM5
// as the free-running 32-bit counter.
#include "Registers.h"

namespace {

constexpr uint32_t CR1_CEN = 1u << 0, CR1_ARPE = 1u << 7;
constexpr uint32_t DIER_UIE = 1u << 0, SR_UIF = 1u << 0, EGR_UG = 1u << 0;

// Callers rely on this check before they dereference Instance. TIM5 is not accepted, as it has its
// own functions below that take no handle.
bool known(TIM_HandleTypeDef* htim) {
    return htim != nullptr && (htim->Instance == TIM3 || htim->Instance == TIM4);
}

// Anything but TIM3 gets the TIM4 bit, so call this only after known(). The read-back lets the
// enable take effect before the first timer register access.
void enableClock(TIM_TypeDef* tim) {
    uint32_t bit = tim == TIM3 ? stm32::RCC_APB1_TIM3 : stm32::RCC_APB1_TIM4;
    stm32::rcc().APB1ENR |= bit;
    (void)stm32::rcc().APB1ENR;
}

}  // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    // PSC and ARR are 16 bits wide here and both count from zero: a prescaler of 89 and a period
    // of 999 divide the timer clock by 90 * 1000.
    if (!known(htim) || htim->Init.Prescaler > 0xFFFF || htim->Init.Period > 0xFFFF) {
        return HAL_ERROR;
    }
    enableClock(htim->Instance);
    TIM_TypeDef& t = *htim->Instance;
    // CEN is not in the mask, so a counter that is already running keeps running.
    uint32_t cr1 = t.CR1 & ~(CR1_ARPE | (3u << 8) | (3u << 5) | (1u << 4));  // up, no division
    if (htim->Init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_ENABLE) cr1 |= CR1_ARPE;
    t.CR1 = cr1;
    t.ARR = htim->Init.Period;
    t.PSC = htim->Init.Prescaler;
    // Load the prescaler now; the update it raises is not an elapsed period.
    t.EGR = EGR_UG;
    // Status flags clear on a written 0 and ignore a written 1, so this plain write leaves the
    // other flags alone.
    t.SR = ~SR_UIF;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* cfg) {
    if (!known(htim) || cfg == nullptr || cfg->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        return HAL_ERROR;
    }
    htim->Instance->SMCR &= ~((7u << 0) | (1u << 14));  // slave mode and external clock off
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* cfg) {
    if (!known(htim) || cfg == nullptr) return HAL_ERROR;
    TIM_TypeDef& t = *htim->Instance;
    // The trigger is a plain number from 0 to 7, shifted into place here: 2 becomes 0x20.
    t.CR2 = (t.CR2 & ~(7u << 4)) | ((cfg->MasterOutputTrigger & 7u) << 4);
    t.SMCR = (t.SMCR & ~(1u << 7)) | (cfg->MasterSlaveMode ? (1u << 7) : 0);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return HAL_TIM_Base_Init(htim); }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* cfg,
                                            uint32_t channel) {
    if (!known(htim) || cfg == nullptr || channel > TIM_CHANNEL_4 || cfg->Pulse > 0xFFFF) {
        return HAL_ERROR;
    }
    TIM_TypeDef& t = *htim->Instance;
    // The channel is a zero-based index: 2 uses CCER bits from 8 up, the low byte of CCMR2 and
    // CCR[2].
    uint32_t ccerShift = channel * 4;
    t.CCER &= ~(1u << ccerShift);  // the channel is reconfigured while off
    reg32& ccmr = channel < 2 ? t.CCMR1 : t.CCMR2;
    uint32_t shift = (channel & 1u) * 8;
    // Output mode (CCxS 00), mode bits, preload on so a new pulse starts with a period.
    uint32_t field = ((cfg->OCMode & 7u) << 4) | (1u << 3) | (cfg->OCFastMode ? (1u << 2) : 0);
    ccmr = (ccmr & ~((0xFFu) << shift)) | (field << shift);
    t.CCER = (t.CCER & ~(2u << ccerShift)) | (cfg->OCPolarity ? (2u << ccerShift) : 0);
    t.CCR[channel] = cfg->Pulse;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel) {
    if (!known(htim) || channel > TIM_CHANNEL_4) return HAL_ERROR;
    TIM_TypeDef& t = *htim->Instance;
    t.CCER |= 1u << (channel * 4);
    t.CR1 |= CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef* htim, uint32_t channel) {
    if (!known(htim) || channel > TIM_CHANNEL_4) return HAL_ERROR;
    TIM_TypeDef& t = *htim->Instance;
    // With channels 0 and 2 on, CCER holds 0x0101; stopping 0 leaves 0x0100, so the counter runs
    // on for channel 2.
    t.CCER &= ~(1u << (channel * 4));
    // The counter stops once no channel is on (and no period interrupt needs it).
    if ((t.CCER & 0x1111u) == 0 && !(t.DIER & DIER_UIE)) t.CR1 &= ~CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    if (!known(htim)) return HAL_ERROR;
    TIM_TypeDef& t = *htim->Instance;
    // A flag left from earlier counting would otherwise raise the interrupt as soon as it is
    // enabled.
    t.SR = ~SR_UIF;
    t.DIER |= DIER_UIE;
    t.CR1 |= CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim) {
    if (!known(htim)) return HAL_ERROR;
    TIM_TypeDef& t = *htim->Instance;
    t.DIER &= ~DIER_UIE;
    // A PWM channel that is still on needs the counter, so then only the interrupt ends.
    if ((t.CCER & 0x1111u) == 0) t.CR1 &= ~CR1_CEN;
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    if (!known(htim)) return;
    TIM_TypeDef& t = *htim->Instance;
    if ((t.SR & SR_UIF) && (t.DIER & DIER_UIE)) {
        // Cleared before the callback, so a period that ends during the callback raises the
        // interrupt again.
        t.SR = ~SR_UIF;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

void HAL_TIM5_StartFreeRunning(uint32_t prescaler) {
    stm32::rcc().APB1ENR |= stm32::RCC_APB1_TIM5;
    (void)stm32::rcc().APB1ENR;
    TIM_TypeDef& t = stm32::tim5();
    t.CR1 = 0;
    t.PSC = prescaler & 0xFFFFu;
    t.ARR = 0xFFFFFFFFu;
    // The update also resets the counter, so each call restarts the count from 0.
    t.EGR = EGR_UG;  // loads the prescaler
    t.SR = 0;
    t.CR1 = CR1_CEN;
}

// Wraps after 2^32 counts; an unsigned difference stays right across one wrap: 0x10 - 0xFFFFFFF0
// gives 32.
uint32_t HAL_TIM5_GetCounter(void) { return stm32::tim5().CNT; }
