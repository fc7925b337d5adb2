#include "GpioInit.h"

#include <initializer_list>

#include "BoardPins.h"

namespace {

using namespace BoardPins;

// Pins gathered per port, so that each port takes one call for all of them.
class PinGroups {
public:
    constexpr PinGroups& add(Pin pin) {
        m_masks[static_cast<int>(pin.port)] |= gpioMask(pin);
        return *this;
    }
    constexpr PinGroups& add(const Pin (&pins)[6]) {
        for (Pin pin : pins) add(pin);
        return *this;
    }

    void write(GPIO_PinState level) const {
        for (int i = 0; i < PortCount; ++i)
            if (m_masks[i] != 0) HAL_GPIO_WritePin(portAt(i), m_masks[i], level);
    }
    void configure(uint32_t mode, uint32_t pull) const {
        for (int i = 0; i < PortCount; ++i) {
            if (m_masks[i] == 0) continue;
            GPIO_InitTypeDef init;
            init.Pin = m_masks[i];
            init.Mode = mode;
            init.Pull = pull;
            init.Speed = GPIO_SPEED_FREQ_LOW;
            HAL_GPIO_Init(portAt(i), &init);
        }
    }

private:
    static GPIO_TypeDef* portAt(int i) { return gpioPort(static_cast<Port>(i)); }

    uint16_t m_masks[PortCount] = {};
};

// Outputs that start low: port power, data lines, host multiplexer, control-input select.
constexpr PinGroups LowOutputs = PinGroups{}
                                     .add(PortPower)
                                     .add(PortData)
                                     .add(HostMux)
                                     .add(CtrlInputSelect);
// Driven high from the start (and again just before the USB device starts).
constexpr PinGroups HighOutputs = PinGroups{}.add(UsbStartLine);
constexpr PinGroups Outputs = PinGroups{LowOutputs}.add(UsbStartLine);
// Overcurrent signals and external inputs: open inputs read high.
constexpr PinGroups PulledUpInputs = PinGroups{}
                                         .add(Overcurrent)
                                         .add(ExternalPort)
                                         .add(ExternalHost2)
                                         .add(HostToggle);
// VBUS detect and host presence are driven by the board.
constexpr PinGroups BoardDrivenInputs =
    PinGroups{}.add(VbusDetCtrl).add(Host1Present).add(Host2Present);
// Restart button (and bootloader request line): pulled down, high while pressed.
constexpr PinGroups PulledDownInputs = PinGroups{}.add(RestartButton);

}  // namespace

void MX_GPIO_Init() {
    for (GPIO_TypeDef* port : {GPIOA, GPIOB, GPIOC, GPIOD, GPIOH}) HAL_GPIO_EnablePortClock(port);

    // Levels before modes: an output starts driving the level already written.
    LowOutputs.write(GPIO_PIN_RESET);
    HighOutputs.write(GPIO_PIN_SET);

    Outputs.configure(GPIO_MODE_OUTPUT_PP, GPIO_NOPULL);
    PulledUpInputs.configure(GPIO_MODE_INPUT, GPIO_PULLUP);
    BoardDrivenInputs.configure(GPIO_MODE_INPUT, GPIO_NOPULL);
    PulledDownInputs.configure(GPIO_MODE_INPUT, GPIO_PULLDOWN);
}
