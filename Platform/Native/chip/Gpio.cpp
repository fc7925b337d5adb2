// GPIO ports A-D and H: modes, pulls, output latches, and levels driven from the board.
#include <cstdio>
#include <cstdlib>

#include "chip/Chip.h"

// Turns the firmware's GPIO calls into reads and writes of the shared port state. A port handle is
// resolved to an index by its address, and a null or unknown handle aborts the process. Pin writes
// move the output latch and signal a change, while reads work out the level on the wire from mode,
// latch, pull and outside drive. A write that includes the I2C clock pin also compares the wire
// before and after, which is how a held SDA line gets clocked free.
struct GPIO_TypeDef {
    int index;
};

GPIO_TypeDef HalGpioPortA{0};
GPIO_TypeDef HalGpioPortB{1};
GPIO_TypeDef HalGpioPortC{2};
GPIO_TypeDef HalGpioPortD{3};
GPIO_TypeDef HalGpioPortH{4};

namespace sim {

int portIndex(GPIO_TypeDef* port) {
    if (port == &HalGpioPortA) return 0;
    if (port == &HalGpioPortB) return 1;
    if (port == &HalGpioPortC) return 2;
    if (port == &HalGpioPortD) return 3;
    if (port == &HalGpioPortH) return 4;
    return -1;
}

GPIO_TypeDef* portAddress(int index) {
    if (index < 0 || index >= kPortCount) return nullptr;
    return BoardPins::gpioPort(static_cast<Port>(index));
}

bool wireLevel(const SharedState& s, int port, int pin) {
    const PortState& p = s.ports[port];
    bool latch = (p.odr.load() >> pin) & 1u;
    bool driven = (p.extDriven.load() >> pin) & 1u;
    bool outside = (p.extLevel.load() >> pin) & 1u;
    // An outside driver beats the pull. With no driver only a pull-up gives high, so a floating
    // pin reads low.
    bool released = driven ? outside : static_cast<Pull>(p.pull[pin].load()) == Pull::Up;
    // The I2C lines idle high whatever pull is configured, and either the outside or the EEPROM
    // can hold them low.
    if (isI2cLine(port, pin)) released = (!driven || outside) && !eepromHoldsSda(s, port, pin);
    switch (static_cast<PinMode>(p.mode[pin].load())) {
    case PinMode::Output: return latch;
    // A 0 in the latch pulls the line low; a 1 only lets go, so the line can still be low.
    case PinMode::OutputOpenDrain: return latch && released;
    default: return released;
    }
}

namespace {

int checkedPort(GPIO_TypeDef* port, const char* operation) {
    int index = portIndex(port);
    if (index < 0) {
        std::fprintf(stderr, "%s: not a GPIO port (%p)\n", operation, static_cast<void*>(port));
        std::abort();
    }
    return index;
}

// Only the firmware's thread writes the latch: a load and a store, marked only when it moved.
void writeLatch(SharedState& s, int index, uint16_t pins, GPIO_PinState state) {
    PortState& p = s.ports[index];
    uint16_t const before = p.odr.load(std::memory_order_relaxed);
    // The mask changes several pins in one store: from 0x0005, pins 0x0006 give 0x0007 when set
    // and 0x0001 when reset.
    uint16_t const after = state == GPIO_PIN_RESET ? static_cast<uint16_t>(before & ~pins)
                                                   : static_cast<uint16_t>(before | pins);
    if (after == before) return;
    p.odr.store(after, std::memory_order_release);
    signalChange(s);
}

__attribute__((noinline)) void writeSclPins(Chip& c, int index, uint16_t pins, GPIO_PinState state) {
    // Must be sampled before the latch moves, or the rise could not be told from a line already
    // high. With 3 clocks held, low to high leaves 2; writing high again still leaves 2.
    bool const sclWasHigh = wireLevel(*c.state, index, BoardPins::I2cScl.number);
    writeLatch(*c.state, index, pins, state);
    clockEepromScl(sclWasHigh);
}

}  // namespace

}  // namespace sim

void HAL_GPIO_EnablePortClock(GPIO_TypeDef* port) { sim::checkedPort(port, "HAL_GPIO_EnablePortClock"); }

void HAL_GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
    int index = sim::checkedPort(port, "HAL_GPIO_Init");
    if (init == nullptr || init->Mode > GPIO_MODE_ANALOG || init->Pull > GPIO_PULLDOWN) {
        std::fprintf(stderr, "HAL_GPIO_Init: invalid configuration\n");
        std::abort();
    }
    sim::PortState& p = sim::state().ports[index];
    for (int pin = 0; pin < 16; ++pin) {
        if (!((init->Pin >> pin) & 1u)) continue;
        p.mode[pin] = static_cast<uint8_t>(init->Mode);  // same order as sim::PinMode
        p.pull[pin] = static_cast<uint8_t>(init->Pull);  // same order as sim::Pull
        p.alternate[pin] = static_cast<uint8_t>(init->Alternate);
    }
    sim::signalChange(sim::state());
}

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pins, GPIO_PinState state) {
    int index = sim::checkedPort(port, "HAL_GPIO_WritePin");
    sim::Chip& c = sim::chip();
    // The EEPROM sees a rise of the I2C clock line as a clock.
    constexpr sim::Pin scl = BoardPins::I2cScl;
    if (index == static_cast<int>(scl.port) && (pins & (1u << scl.number)) != 0) {
        sim::writeSclPins(c, index, pins, state);
    } else {
        sim::writeLatch(*c.state, index, pins, state);
    }
    sim::pinWritePoint(c);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pins) {
    int index = sim::checkedPort(port, "HAL_GPIO_ReadPin");
    sim::halPoll();
    const sim::SharedState& s = sim::state();
    for (int pin = 0; pin < 16; ++pin) {
        if (!((pins >> pin) & 1u)) continue;
        // An analog pin's digital input is off and reads 0.
        if (static_cast<sim::PinMode>(s.ports[index].mode[pin].load()) == sim::PinMode::Analog) continue;
        // With several pins in the mask, one high pin is enough for SET; an empty mask gives
        // RESET.
        if (sim::wireLevel(s, index, pin)) return GPIO_PIN_SET;
    }
    return GPIO_PIN_RESET;
}
