// The host build's way to the chip: the same driver sources as the target's, but every register
// read and write goes to the model of the block the register lies in (the block is attached to
// its model; the register's offset in the block tells the model which one it is). A word of no
// attached block is plain memory. Forced in (-include) before Registers.h, whose target header
// of the same include guard (Platform/Stm32f446/RegisterAccess.h) is then skipped.
#ifndef TESSARIN_STM32_REGISTER_ACCESS_H
#define TESSARIN_STM32_REGISTER_ACCESS_H

#include <cstddef>
#include <cstdint>

// A register word: 4 bytes like the chip's, so the block structs keep their layout and offsets.
class reg32 {
public:
    reg32() = default;
    reg32(reg32 const&) = delete;
    reg32& operator=(reg32 const& other) { return *this = static_cast<uint32_t>(other); }
    operator uint32_t() const;
    reg32& operator=(uint32_t value);
    reg32& operator|=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) | bits; }
    reg32& operator&=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) & bits; }
    reg32& operator^=(uint32_t bits) { return *this = static_cast<uint32_t>(*this) ^ bits; }

    // The word itself while no model owns it (and what a model may keep there).
    uint32_t m_nStored = 0;
};
static_assert(sizeof(reg32) == 4);

namespace chipmodel {

// The behaviour of one register block, seen through the offsets of its registers.
class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // Virtual time passes (a driver's busy wait); the model moves on as the chip would.
    virtual void elapse(uint32_t us) { (void)us; }
};

// Routes the accesses to the `size` bytes at `base` to `model` until detach.
void attach(void const* base, size_t size, RegisterModel& model);
void detach(RegisterModel& model);
// Virtual time: the drivers' waits advance it, every attached model sees it pass.
void elapse(uint32_t us);
uint64_t nowUs();
// Interrupts as the drivers masked them (PRIMASK).
bool interruptsMasked();

// The host's stand-in for the bus address `address`: one zeroed block per address, made once.
void* blockAt(uintptr_t address, size_t size);

}  // namespace chipmodel

namespace stm32 {

template <typename Block>
inline Block& block(uintptr_t address) {
    return *static_cast<Block*>(chipmodel::blockAt(address, sizeof(Block)));
}

inline void discardRead(reg32& reg) { (void)static_cast<uint32_t>(reg); }
inline void dataBarrier() {}
inline void instructionBarrier() {}
uint32_t maskInterrupts();
void restoreInterrupts(uint32_t primask);

}  // namespace stm32

#endif
