// Independent watchdog (LSI clocked) and its freeze while a debugger halts the core.
#include "Registers.h"

namespace {

constexpr uint32_t KeyStart = 0xCCCC, KeyAccess = 0x5555, KeyReload = 0xAAAA;
constexpr uint32_t SR_PVU = 1u << 0, SR_RVU = 1u << 1;
// The prescaler and reload updates cross into the LSI domain: a few LSI periods, at most ~6 ms
// at the LSI's slowest.
constexpr uint32_t UpdateTimeoutUs = 50'000;

}  // namespace

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance != IWDG || hiwdg->Init.Prescaler > IWDG_PRESCALER_256 ||
        hiwdg->Init.Reload > 0xFFF) {
        return HAL_ERROR;
    }
    IWDG_TypeDef& w = *hiwdg->Instance;
    w.KR = KeyStart;  // also starts the LSI
    w.KR = KeyAccess;
    w.PR = hiwdg->Init.Prescaler;
    w.RLR = hiwdg->Init.Reload;
    if (!stm32::waitBits(w.SR, SR_PVU | SR_RVU, 0, UpdateTimeoutUs)) return HAL_TIMEOUT;
    w.KR = KeyReload;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance != IWDG) return HAL_ERROR;
    hiwdg->Instance->KR = KeyReload;
    return HAL_OK;
}

void HAL_DBGMCU_FreezeIWDG(void) {
    constexpr uint32_t DBG_IWDG_STOP = 1u << 12;
    stm32::dbg().APB1FZ |= DBG_IWDG_STOP;
}
