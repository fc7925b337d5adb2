// What the drivers call besides their registers, for the host build: the blocks the target's
// linker script places, the waits (virtual time), the tick and the interrupt controller's enable
// bits. The target defines these in ClockTree.cpp, Nvic.cpp and stm32f446.ld.
#include <bitset>

#include "Registers.h"

USB_OTG_GlobalTypeDef HalUsbOtgFs;
I2C_TypeDef HalI2c1;

namespace {

std::bitset<256> m_enabledIrqs;

}  // namespace

namespace stm32 {

// The board's bus clocks (HCLK 180 MHz, APB1 at a quarter).
uint32_t hclkHz() { return 180'000'000u; }
uint32_t pclk1Hz() { return 45'000'000u; }

void spinMicroseconds(uint32_t us) { chipmodel::elapse(us); }

// As on the target: the register is looked at every 10 us until the time is up.
bool waitBits(reg32& reg, uint32_t mask, uint32_t value, uint32_t us) {
    uint64_t const deadline = chipmodel::nowUs() + us;
    while ((reg & mask) != value) {
        if (chipmodel::nowUs() >= deadline) return false;
        chipmodel::elapse(10);
    }
    return true;
}

}  // namespace stm32

// Each look at the clock lets a microsecond pass, so a loop polling it ends.
uint32_t HAL_GetTick(void) {
    chipmodel::elapse(1);
    return static_cast<uint32_t>(chipmodel::nowUs() / 1000u);
}

void HAL_NVIC_EnableIRQ(IRQn_Type irq) { m_enabledIrqs.set(static_cast<size_t>(irq)); }
void HAL_NVIC_DisableIRQ(IRQn_Type irq) { m_enabledIrqs.reset(static_cast<size_t>(irq)); }
uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type irq) {
    return m_enabledIrqs.test(static_cast<size_t>(irq)) ? 1u : 0u;
}
