// External switching inputs and overcurrent signals. Each pin reports a level change at most
// once per 100 ms, which also debounces the contacts behind it.
#include "ExternalInput.h"

#include <array>

#include <vector>

#include "AppDatabase.h"
#include "Hal/Tick.h"
#include "STMTrace.h"
#include "ScpiParser/ScalarParameter.h"

using BoardPins::ExternalPort;
using BoardPins::Overcurrent;

ExternalInput ExternalPortInputs[6] = {
    {"Port1", ExternalPort[0]}, {"Port2", ExternalPort[1]}, {"Port3", ExternalPort[2]},
    {"Port4", ExternalPort[3]}, {"Port5", ExternalPort[4]}, {"Port6", ExternalPort[5]},
};
ExternalInput ExternalHostInput{"Host2", BoardPins::ExternalHost2};
ExternalInput ToggleHost{"HostToggle", BoardPins::HostToggle};
// The board's signal names do not follow the port numbers: port 1 carries NOCS6.
ExternalInput OvercurrentInputs[6] = {
    {"NOCS6", Overcurrent[0]}, {"NOCS1", Overcurrent[1]}, {"NOCS2", Overcurrent[2]},
    {"NOCS3", Overcurrent[3]}, {"NOCS4", Overcurrent[4]}, {"NOCS5", Overcurrent[5]},
};

namespace {

constexpr uint32_t BlockMs = 100;
constexpr int NothingToReport = 2;
constexpr int32_t ControllerExternal = 1;
constexpr int32_t ActionToggle = 1;

// SET follows the input; TOGGle flips on the active level and keeps on the inactive one.
int32_t applyAction(int32_t current, int level, int32_t active, bool toggle) {
    if (!toggle) return level == active ? 1 : 0;
    if (level != active) return current;
    return current == 0 ? 1 : 0;
}

}  // namespace

int ExternalInput::checkState() {
    uint32_t now = HAL_GetTick();
    // Unsigned difference: stays right across the tick's wrap.
    if (now - m_lastTick < BlockMs) return NothingToReport;
    uint8_t level = HAL_GPIO_ReadPin(m_port, m_pin) == GPIO_PIN_SET ? 1 : 0;
    if (level == m_state && m_lastTick != 0) return NothingToReport;
    m_state = level;
    // 0 means re-armed; a report that falls on tick 0 after the wrap must not read as one.
    m_lastTick = now != 0 ? now : 1;
    TraceTrace(5, "ExtPin %s = %d", m_label, level);
    return level;
}

void resetExternalInputs() {
    for (ExternalInput& input : ExternalPortInputs) input.m_lastTick = 0;
    ExternalHostInput.m_lastTick = 0;
}

void monitorExternalInputs(AppDatabase* database) {
    MnemonicParameter* selhost = database->keyword(ParamId::SelHost);
    if (database->keyword(ParamId::SwitchingController)->getValue(0) == ControllerExternal) {
        int32_t active = database->keyword(ParamId::ExtSwitchingLogic)->getValue(0) == 1 ? 1 : 0;
        bool toggle = database->keyword(ParamId::ExtSwitchingAction)->getValue(0) == ActionToggle;
        MnemonicParameter* portstate = database->keyword(ParamId::PortState);

        std::array<int32_t, NumberOfPorts> pattern{};
        for (uint32_t i = 0; i < NumberOfPorts; ++i)
            pattern[i] = portstate->getValue(IndexVector{i}, 0);
        bool switches = false;
        for (uint32_t i = 0; i < NumberOfPorts; ++i) {
            int r = ExternalPortInputs[i].checkState();
            if (r == NothingToReport) continue;
            int32_t const next = applyAction(pattern[i], r, active, toggle);
            switches = switches || next != pattern[i];
            pattern[i] = next;
        }
        // A report that leaves every port's power as it is switches nothing: applying the
        // pattern would set every port's data lines back to its power state, and the first
        // pass after a start (every input re-armed) would undo the data lines just recalled.
        // Plain 0/1 entries: external switching is not limited by the exclusive rule.
        if (switches) database->setPortPattern(pattern);

        int r = ExternalHostInput.checkState();
        if (r != NothingToReport) {
            // Written back even when unchanged, so the presence check runs on every report.
            selhost->setValue(applyAction(selhost->getValue(0), r, active, toggle), 0);
        }
    }
    // The host button works in every controller mode and is always active low.
    if (ToggleHost.checkState() == 0) selhost->setValue(selhost->getValue(0) == 0 ? 1 : 0, 0);
}

void monitorOvercurrentInputs(AppDatabase* database) {
    MnemonicParameter* flags = database->keyword(ParamId::PortOvercurrentState);
    for (uint32_t i = 0; i < NumberOfPorts; ++i) {
        // Only the falling edge latches; the flag stays until it is cleared.
        if (OvercurrentInputs[i].checkState() != 0) continue;
        flags->setValue(IndexVector{i}, 1, 0);
        TraceTrace(5, "Over current on port %d", static_cast<int>(i + 1));
    }
}

void resetOvercurrentInput(AppDatabase* database, uint32_t port) {
    if (port >= NumberOfPorts) return;
    // Re-armed: a signal that is still low latches the flag again at the next pass.
    OvercurrentInputs[port].m_lastTick = 0;
    database->keyword(ParamId::PortOvercurrentState)->setValue(IndexVector{port}, 0, 0);
    TraceTrace(5, "Over current clear on port %d", static_cast<int>(port + 1));
}
