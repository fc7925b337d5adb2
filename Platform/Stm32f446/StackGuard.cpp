// The stack's guard and the fault handlers. The Cortex-M4 has no stack-limit register, so an
// MPU region without access lies right below the stack (stm32f446.ld): a push into it faults.
#include "Registers.h"

extern "C" {
extern uint32_t __stack_guard_start[], __stack_guard_end[];
void HardFault_Handler(void);
void MemManage_Handler(void);
[[noreturn]] void faultOnKnownStack(uint32_t faultSp);
}

namespace {

struct MpuRegs {
    reg32 TYPE, CTRL, RNR, RBAR, RASR;
};
MpuRegs& mpu() { return stm32::block<MpuRegs>(0xE000ED90u); }

constexpr uint32_t CTRL_ENABLE = 1u << 0, CTRL_PRIVDEFENA = 1u << 2;
constexpr uint32_t RASR_ENABLE = 1u << 0, RASR_XN = 1u << 28;  // AP = 000: no access at all
constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16;
constexpr uint32_t CFSR_MSTKERR = 1u << 4, CFSR_MMARVALID = 1u << 7;

uint32_t log2(uint32_t size) {
    uint32_t n = 0;
    while ((1u << n) < size) ++n;
    return n;
}

bool inGuard(uint32_t address) {
    return address >= reinterpret_cast<uint32_t>(__stack_guard_start) &&
           address < reinterpret_cast<uint32_t>(__stack_guard_end);
}

}  // namespace

namespace stm32 {

void enableStackGuard() {
    uint32_t const base = reinterpret_cast<uint32_t>(__stack_guard_start);
    uint32_t const size = reinterpret_cast<uint32_t>(__stack_guard_end) - base;
    // ARMv7-M ARM, "Protected Memory System Architecture, PMSAv7": a region of 2^(SIZE+1)
    // bytes at a base aligned to its size; PRIVDEFENA keeps the default memory map everywhere
    // else. MemManage enabled, or a guard hit escalates to HardFault.
    MpuRegs& m = mpu();
    m.RNR = 0;
    m.RBAR = base;
    m.RASR = RASR_XN | ((log2(size) - 1) << 1) | RASR_ENABLE;
    m.CTRL = CTRL_PRIVDEFENA | CTRL_ENABLE;
    scb().SHCSR |= SHCSR_MEMFAULTENA;
    // The region is in force before the next memory access (ARMv7-M ARM, "MPU_CTRL").
    dataBarrier();
    instructionBarrier();
}

}  // namespace stm32

// Both faults leave the stack pointer where it was, perhaps inside the guard, where a handler
// could not push a word: the handlers take the top of the stack (nothing below it is needed
// again: the chip restarts) before any C code runs.
extern "C" __attribute__((naked)) void HardFault_Handler(void) {
    __asm volatile(
        "mrs r0, msp\n"
        "ldr r1, =_estack\n"
        "msr msp, r1\n"
        "b faultOnKnownStack\n");
}
// The same entry: faultOnKnownStack reads the cause from CFSR, not from the exception taken.
extern "C" void MemManage_Handler(void) __attribute__((alias("HardFault_Handler")));

void faultOnKnownStack(uint32_t faultSp) {
    // Off first: the firmware's handler may write anywhere, the guard included.
    mpu().CTRL = 0;
    stm32::dataBarrier();
    stm32::instructionBarrier();
    uint32_t const cfsr = stm32::scb().CFSR;
    // A stacking fault, an access inside the guard, or a stack pointer already in it or
    // below it.
    bool const overflow = (cfsr & CFSR_MSTKERR) ||
                          ((cfsr & CFSR_MMARVALID) && inGuard(stm32::scb().MMFAR)) ||
                          faultSp < reinterpret_cast<uint32_t>(__stack_guard_end);
    HAL_FatalFault(overflow ? HAL_FAULT_STACK_OVERFLOW : HAL_FAULT_OTHER);
}
