// Application rules that run when a port state, the host selection or a storage event is set.
#include "UpdateFunctions.h"

#include <array>

#include "AppDatabase.h"
#include "BoardPins.h"
#include "ExternalInput.h"
#include "ScpiParser/ScalarParameter.h"

namespace {

AppDatabase* appOf(void* database) { return static_cast<AppDatabase*>(database); }

bool present(BoardPins::Pin pin) {
    return HAL_GPIO_ReadPin(BoardPins::gpioPort(pin), BoardPins::gpioMask(pin)) == GPIO_PIN_SET;
}

}  // namespace

bool UPD::updatePortState(Parameter* p, const Value& value, const IndexVector& index,
                          void* database) {
    const int32_t* state = std::get_if<int32_t>(&value);
    if (state == nullptr || index.empty() || index[0] >= NumberOfPorts) return true;
    AppDatabase* db = appOf(database);
    auto* portstate = static_cast<MnemonicParameter*>(p);
    // Exclusive: the new state of this port is the only one that may be on.
    std::array<int32_t, NumberOfPorts> pattern{};  // all Off
    if (!db->isExclusive()) {
        for (uint32_t i = 0; i < NumberOfPorts; ++i)
            pattern[i] = portstate->getValue(IndexVector{i}, 0);
    }
    pattern[index[0]] = *state;
    db->setPortPattern(pattern);
    return true;
}

bool UPD::updateSelHost(Parameter* p, const Value& value, const IndexVector& index, void*) {
    const int32_t* host = std::get_if<int32_t>(&value);
    if (host == nullptr) return true;
    auto* selhost = static_cast<MnemonicParameter*>(p);
    // A missing host keeps the previous selection; the setter's notification then drives the
    // multiplexer from it again.
    if (*host == 1) {
        if (present(BoardPins::Host2Present))
            selhost->setValue(index, *host, ParamQuiet);
        else
            Error::Signal(Error::Info(Error::ExecutionError, "Host2 not connected"));
    } else {
        if (present(BoardPins::Host1Present))
            selhost->setValue(index, *host, ParamQuiet);
        else
            Error::Signal(Error::Info(Error::ExecutionError, "Host1 not connected"));
    }
    return true;
}

bool UPD::updateSave(Parameter*, const Value&, const IndexVector&, void* database) {
    appOf(database)->save();
    return true;
}

bool UPD::updateRecall(Parameter*, const Value&, const IndexVector&, void* database) {
    appOf(database)->recall();
    return true;
}

bool UPD::updatePreset(Parameter*, const Value&, const IndexVector&, void* database) {
    appOf(database)->reset();
    return true;
}

bool UPD::updateClearPortOvercurrentState(Parameter*, const Value&, const IndexVector& index,
                                          void* database) {
    if (!index.empty()) resetOvercurrentInput(appOf(database), index[0]);
    return true;
}
