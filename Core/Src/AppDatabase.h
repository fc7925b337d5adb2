// The device's settings database: the application parameters by id, the port switching rules,
// the handlers of the commands whose parameters are not plain values, and the EEPROM image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ScpiParser/Database.h"
#include "ScpiParser/Parameter.h"

class MnemonicParameter;

// Ids of the application parameters (database keys, or m_id of unregistered ones).
namespace ParamId {
inline constexpr uint32_t ByteOrder = 0;
inline constexpr uint32_t DataFormat = 1;
inline constexpr uint32_t ServiceMode = 7;
inline constexpr uint32_t ServiceCode = 8;
inline constexpr uint32_t InfoDebugLevel = 9;
inline constexpr uint32_t PortState = 13;
inline constexpr uint32_t PortName = 14;
inline constexpr uint32_t PortPattern = 15;
inline constexpr uint32_t NumPorts = 16;
inline constexpr uint32_t SwitchingBehavior = 17;
inline constexpr uint32_t PortStateToggle = 30;
inline constexpr uint32_t SwitchingController = 33;
inline constexpr uint32_t ExtSwitchingLogic = 34;
inline constexpr uint32_t ExtSwitchingAction = 35;
inline constexpr uint32_t SelHost = 36;
inline constexpr uint32_t PortDataState = 37;
inline constexpr uint32_t PortOvercurrentState = 38;
}  // namespace ParamId

inline constexpr uint32_t NumberOfPorts = 6;

// Port pattern entries.
namespace PortPatternEntry {
inline constexpr int32_t Off = 0;
inline constexpr int32_t On = 1;
inline constexpr int32_t Keep = 2;
inline constexpr int32_t Toggle = 3;
}  // namespace PortPatternEntry

class AppDatabase : public Database, public ParameterObserver {
public:
    AppDatabase();
    ~AppDatabase() override = default;

    Error::Info setValueParser(ArgList* args, const IndexVector& index, const Values& values);
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result);
    // Set handler of SYSTem:FPReset; does not return.
    Error::Info factoryPresetParser(ArgList* args, const IndexVector& index, const Values& values);

    // Applies a port pattern: quiet stores of power and data line states, then one
    // notification each.
    void setPortPattern(std::span<const int32_t> pattern);
    // The switching behaviour is EXCLusive.
    bool isExclusive() const;

    // A registered keyword parameter by its id (every id of ParamId that is registered).
    MnemonicParameter* keyword(uint32_t id) const;

    void parameterChanged(const Parameter* parameter) override;
    void saveToStorage(Blob& blob) override;
    void recallFromStorage(Blob& blob) override;

    SetHandler m_setValueParser;
    QueryHandler m_getValueParser;
    SetHandler m_factoryPreset;

    static AppDatabase* theObject;
};
