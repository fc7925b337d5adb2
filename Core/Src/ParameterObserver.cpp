// Port power, data lines and the host multiplexer follow their settings through these observers.
#include "ParameterObserver.h"

#include <algorithm>
#include <cstring>

#include "BoardPins.h"
#include "ExternalInput.h"
#include "STMTrace.h"
#include "ScpiParser/ScalarParameter.h"

using BoardPins::gpioMask;
using BoardPins::gpioPort;
using BoardPins::PortData;
using BoardPins::PortPower;

GPIO_TypeDef* const dataports[6] = {gpioPort(PortData[0]), gpioPort(PortData[1]),
                                    gpioPort(PortData[2]), gpioPort(PortData[3]),
                                    gpioPort(PortData[4]), gpioPort(PortData[5])};
const uint16_t datapins[6] = {gpioMask(PortData[0]), gpioMask(PortData[1]), gpioMask(PortData[2]),
                              gpioMask(PortData[3]), gpioMask(PortData[4]), gpioMask(PortData[5])};

GPIO_TypeDef* const PortstateObserver::powerports[6] = {
    gpioPort(PortPower[0]), gpioPort(PortPower[1]), gpioPort(PortPower[2]),
    gpioPort(PortPower[3]), gpioPort(PortPower[4]), gpioPort(PortPower[5])};
const uint16_t PortstateObserver::powerpins[6] = {
    gpioMask(PortPower[0]), gpioMask(PortPower[1]), gpioMask(PortPower[2]),
    gpioMask(PortPower[3]), gpioMask(PortPower[4]), gpioMask(PortPower[5])};

namespace {

// The observed per-port settings are keyword parameters; the pin tables have six entries, so a
// wider parameter never drives past them.
uint32_t observedPorts(const Parameter* p) {
    return p->m_dimensions.empty() ? 0 : std::min<uint32_t>(p->m_dimensions[0], 6);
}

int32_t portValue(const Parameter* p, uint32_t port) {
    return static_cast<const MnemonicParameter*>(p)->getValue(IndexVector{port}, 0);
}

GPIO_PinState levelOf(int32_t value) { return value != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET; }

}  // namespace

void PortstateObserver::parameterChanged(const Parameter* p) {
    if (p->m_type != ParaType::Mnemonic) return;
    // All six pins on every notification: the pins mirror the whole parameter.
    uint32_t const ports = observedPorts(p);
    for (uint32_t i = 0; i < ports; ++i)
        HAL_GPIO_WritePin(powerports[i], powerpins[i], levelOf(portValue(p, i)));
}

void PortdatastateObserver::parameterChanged(const Parameter* p) {
    if (p->m_type != ParaType::Mnemonic) return;
    bool const traced = TraceWrites(5);
    char text[64] = "PortDataState: ";
    std::size_t at = std::strlen(text);
    uint32_t const ports = observedPorts(p);
    for (uint32_t i = 0; i < ports; ++i) {
        int32_t value = portValue(p, i);
        HAL_GPIO_WritePin(dataports[i], datapins[i], levelOf(value));
        if (traced) {
            const char* word = value != 0 ? "ON " : "OFF ";
            std::size_t const n = std::strlen(word);
            std::memcpy(text + at, word, n);
            at += n;
        }
    }
    text[at] = '\0';
    if (traced) TraceTrace(5, "%s", text);
}

// A new controller or logic makes the present input levels act again at the next pass.
void SwitchingControllerObserver::parameterChanged(const Parameter*) { resetExternalInputs(); }

void ExtSwitchingLogicObserver::parameterChanged(const Parameter*) { resetExternalInputs(); }

void SelHostObserver::parameterChanged(const Parameter* p) {
    if (p->m_type != ParaType::Mnemonic) return;
    int32_t host = static_cast<const MnemonicParameter*>(p)->getValue(0);
    using BoardPins::HostMux;
    HAL_GPIO_WritePin(gpioPort(HostMux), gpioMask(HostMux),
                      host == 1 ? GPIO_PIN_SET : GPIO_PIN_RESET);
}
