// Vector table and reset handler of the STM32F446: the core starts at Reset_Handler with the
// stack pointer taken from the table's first word.
#include <cstdint>

#include "Registers.h"

extern "C" {
// Laid down by the linker script.
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
}

int main(void);

namespace {

// Plain loops in functions of their own: nothing here may run before the FPU is on, and the
// compiler must not turn them into library calls that need initialised data.
__attribute__((noinline, optimize("no-tree-loop-distribute-patterns"))) void copyData() {
    const uint32_t* from = &_sidata;
    for (uint32_t* to = &_sdata; to < &_edata;) *to++ = *from++;
}

__attribute__((noinline, optimize("no-tree-loop-distribute-patterns"))) void zeroBss() {
    for (uint32_t* to = &_sbss; to < &_ebss;) *to++ = 0;
}

__attribute__((noinline)) void runConstructors() {
    for (auto p = __preinit_array_start; p < __preinit_array_end; ++p) (*p)();
    for (auto p = __init_array_start; p < __init_array_end; ++p) (*p)();
}

}  // namespace

// An unexpected interrupt or fault: stop here; the watchdog restarts the device once it runs.
void Default_Handler(void) {
    for (;;) {
    }
}

// Handlers of interrupts that the firmware may leave out (see Hal/Nvic.h).
extern "C" {
__attribute__((weak)) void SysTick_Handler(void) { HAL_IncTick(); }
void DefaultIgnore_Handler(void) {}
void TIM3_IRQHandler(void) __attribute__((weak, alias("DefaultIgnore_Handler")));
void TIM4_IRQHandler(void) __attribute__((weak, alias("DefaultIgnore_Handler")));
void USART3_IRQHandler(void) __attribute__((weak, alias("DefaultIgnore_Handler")));
void RTC_Alarm_IRQHandler(void) __attribute__((weak, alias("DefaultIgnore_Handler")));
void OTG_FS_IRQHandler(void) __attribute__((weak, alias("DefaultIgnore_Handler")));
}

namespace {

using Vector = void (*)(void);
constexpr uint32_t IrqCount = 97;  // interrupts 0..96 of the F446

struct VectorTable {
    uint32_t* stack;
    Vector system[15];
    Vector irq[IrqCount];
};

constexpr VectorTable makeTable() {
    VectorTable t{&_estack, {}, {}};
    Vector d = Default_Handler;
    t.system[0] = Reset_Handler;
    for (int i = 1; i < 15; ++i) t.system[i] = d;
    t.system[2] = HardFault_Handler;  // exception 3
    t.system[3] = MemManage_Handler;  // exception 4
    // Exceptions 7-10 and 13 are reserved and stay 0.
    t.system[6] = t.system[7] = t.system[8] = t.system[9] = t.system[12] = nullptr;
    t.system[14] = SysTick_Handler;  // exception 15
    for (uint32_t i = 0; i < IrqCount; ++i) t.irq[i] = d;
    t.irq[TIM3_IRQn] = TIM3_IRQHandler;
    t.irq[TIM4_IRQn] = TIM4_IRQHandler;
    t.irq[USART3_IRQn] = USART3_IRQHandler;
    t.irq[RTC_Alarm_IRQn] = RTC_Alarm_IRQHandler;
    t.irq[OTG_FS_IRQn] = OTG_FS_IRQHandler;
    return t;
}

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used))
const VectorTable g_vectorTable = makeTable();

void Reset_Handler(void) {
    // The table by its own address, not through the alias at 0, which maps system memory after
    // a jump from the bootloader. ARMv7-M ARM B3.2.5: VTOR selects the table of every exception;
    // a DSB and an ISB make the write take effect before anything can raise one.
    stm32::scb().VTOR = reinterpret_cast<uint32_t>(&g_vectorTable);
    // Full access to the FPU (coprocessors 10 and 11) before any floating-point instruction.
    stm32::cpacr() = stm32::cpacr() | (0xFu << 20);
    stm32::dataBarrier();
    stm32::instructionBarrier();
    stm32::enableStackGuard();
    copyData();
    zeroBss();
    runConstructors();
    main();
    for (;;) {
    }
}
