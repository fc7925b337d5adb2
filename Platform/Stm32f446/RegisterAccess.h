// How the drivers reach the chip: registers are volatile words, a register block is the struct at
// its bus address, and the barriers and interrupt mask are the Cortex-M4 instructions.
// A host build of the drivers includes a model-backed header of the same guard before this one
// (tests/unit/chip/models/RegisterAccess.h), so the same driver sources run against register
// models there; this file then stays unread. Hence the include guard rather than #pragma once.
#ifndef TESSARIN_STM32_REGISTER_ACCESS_H
#define TESSARIN_STM32_REGISTER_ACCESS_H

#include <cstdint>

using reg32 = volatile uint32_t;

namespace stm32 {

// The register block of type `Block` at bus address `address`.
template <typename Block>
inline Block& block(uintptr_t address) {
    return *reinterpret_cast<Block*>(address);
}

// Reads a register for its side effect only (a status flag that clears on reading).
inline void discardRead(reg32& reg) {
    uint32_t value = reg;
    (void)value;
}

inline void dataBarrier() { __asm volatile("dsb 0xF" ::: "memory"); }
inline void instructionBarrier() { __asm volatile("isb 0xF" ::: "memory"); }

// Masks every configurable interrupt (PRIMASK); returns the mask as found for restoreInterrupts.
inline uint32_t maskInterrupts() {
    uint32_t primask;
    __asm volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask)::"memory");
    return primask;
}
inline void restoreInterrupts(uint32_t primask) {
    __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}

}  // namespace stm32

#endif
