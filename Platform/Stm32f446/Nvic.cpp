// Interrupt controller, interrupt mask, the 1 ms SysTick and the blocking delay.
#include "Registers.h"

namespace {

volatile uint32_t m_nTickMs = 0;

// The F446 implements the upper four bits of every priority byte.
constexpr uint32_t PriorityBits = 4;

uint32_t encodePriority(uint32_t preempt, uint32_t sub) {
    uint32_t group = (stm32::scb().AIRCR >> 8) & 7u;
    uint32_t preemptBits = 7u - group > PriorityBits ? PriorityBits : 7u - group;
    uint32_t subBits = group + PriorityBits < 7u ? 0 : group + PriorityBits - 7u;
    return ((preempt & ((1u << preemptBits) - 1)) << subBits) | (sub & ((1u << subBits) - 1));
}

}  // namespace

namespace stm32 {

void startTick() {
    SysTickRegs& t = sysTick();
    t.CTRL = 0;
    t.LOAD = SystemCoreClock / 1000u - 1u;
    t.VAL = 0;
    scb().SHPR[11] = 0;        // SysTick at priority 0 like every other interrupt
    t.CTRL = (1u << 2) | (1u << 1) | 1u;  // core clock, interrupt, enable
}

}  // namespace stm32

using namespace stm32;

HAL_StatusTypeDef HAL_Init(void) {
    // Flash prefetch, instruction and data caches.
    flash().ACR |= (1u << 8) | (1u << 9) | (1u << 10);
    startTick();
    return HAL_OK;
}

uint32_t HAL_GetTick(void) { return m_nTickMs; }

void HAL_IncTick(void) { m_nTickMs = m_nTickMs + 1; }

namespace {

// A point in time to the core clock cycle: the tick count and the SysTick counter (which counts
// down from LOAD). A wrap whose interrupt has not run yet counts as the next tick.
struct Instant {
    uint32_t ticks;
    uint32_t value;
};

Instant now() {
    SysTickRegs& t = sysTick();
    constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
    Instant i;
    bool pending;
    do {
        i.ticks = m_nTickMs;
        i.value = t.VAL;
        pending = (scb().ICSR & ICSR_PENDSTSET) != 0;
    } while (i.ticks != m_nTickMs);
    if (pending && i.value > t.LOAD / 2) ++i.ticks;  // wrapped after the count was read
    return i;
}

// Cycles from `a` to `b`; the tick difference is taken modulo 2^32, so a tick wrap is harmless.
uint64_t cyclesBetween(Instant a, Instant b, uint64_t period) {
    return uint64_t{b.ticks - a.ticks} * period + a.value - b.value;
}

}  // namespace

void HAL_Delay(uint32_t ms) {
    // Measured to the core clock cycle, so the wait is at least `ms` and not a tick more: the
    // start-up timer test compares a 100 ms delay with the timebase to 1 %.
    uint64_t period = uint64_t{sysTick().LOAD} + 1;
    Instant start = now();
    uint64_t wait = uint64_t{ms} * period;
    while (cyclesBetween(start, now(), period) < wait) {
    }
}

// Cortex-M4 "Interrupt Program Status Register": IPSR holds the number of the exception being
// handled, 0 in thread mode.
bool HAL_InInterruptContext(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr != 0;
}

void HAL_WaitForInterrupt(void) {
    dataBarrier();
    __asm volatile("wfi");
}

void HAL_NVIC_SetPriorityGrouping(uint32_t group) {
    constexpr uint32_t VectKey = 0x05FAu << 16;
    uint32_t aircr = scb().AIRCR & ~((0xFFFFu << 16) | (7u << 8));
    scb().AIRCR = aircr | VectKey | ((group & 7u) << 8);
}

void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preempt, uint32_t sub) {
    uint8_t value = static_cast<uint8_t>(encodePriority(preempt, sub) << (8 - PriorityBits));
    if (irq < 0) {
        // System handlers 4..15 sit in SHPR bytes 0..11.
        scb().SHPR[(static_cast<uint32_t>(irq) & 0xFu) - 4] = value;
    } else {
        nvic().IP[irq] = value;
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq < 0) return;
    nvic().ISER[irq >> 5] = 1u << (irq & 31);
}

void HAL_NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq < 0) return;
    nvic().ICER[irq >> 5] = 1u << (irq & 31);
    // The interrupt must not run once this returns.
    dataBarrier();
    instructionBarrier();
}

uint32_t HAL_NVIC_GetEnableIRQ(IRQn_Type irq) {
    if (irq < 0) return 0;
    return (nvic().ISER[irq >> 5] >> (irq & 31)) & 1u;
}

void HAL_DisableInterrupts(void) { __asm volatile("cpsid i" ::: "memory"); }

void HAL_EnableInterrupts(void) { __asm volatile("cpsie i" ::: "memory"); }
