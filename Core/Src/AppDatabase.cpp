// The device's settings database: switching rules, the commands whose parameters are not plain
// values, the service unlock, the trace level, and the settings image in the EEPROM.
#include "AppDatabase.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "AppStartFunctions.h"
#include "Eeprom.h"
#include "STMTrace.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"

#ifndef TESSARIN_SERVICE_UNLOCK_CODE
#error "TESSARIN_SERVICE_UNLOCK_CODE must be defined by the build (factory value 7085)"
#endif

AppDatabase* AppDatabase::theObject = nullptr;

namespace {

constexpr int32_t ServiceUnlockCode = TESSARIN_SERVICE_UNLOCK_CODE;
constexpr int32_t Exclusive = 1;

using EEPROM::MaxTextLength;
// One stream Write gives up after its timeout (about 100 pages); the text goes in smaller pieces.
constexpr uint32_t WritePiece = 1024;

std::array<uint8_t, 4> littleEndian(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

uint32_t fromLittleEndian(const std::array<uint8_t, 4>& bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The parameter that selects the handler's path: the last one of the command's list.
Parameter* deciding(ArgList* args) {
    if (args == nullptr || args->m_parameters.empty()) return nullptr;
    return args->m_parameters.back();
}

// One write stream of `size` bytes at `address`, closed again on every path. Null when written,
// else the trace text of the failing step.
const char* writeRange(uint32_t address, const uint8_t* data, uint32_t size) {
    if (!EEPROM::Stream::OpenWrite(address, size, false)) return "Cannot open EEprom";
    for (uint32_t done = 0; done < size;) {
        uint32_t const n = std::min(size - done, WritePiece);
        if (!EEPROM::Stream::Write(data + done, n)) {
            EEPROM::Stream::Close();
            return "Error writing EEprom";
        }
        done += n;
    }
    EEPROM::Stream::Close();
    return nullptr;
}

}  // namespace

MnemonicParameter* AppDatabase::keyword(uint32_t id) const {
    return static_cast<MnemonicParameter*>(lookup(id));
}

AppDatabase::AppDatabase() {
    m_setValueParser = [this](ArgList* args, const IndexVector& index, const Values& values) {
        return setValueParser(args, index, values);
    };
    m_getValueParser = [this](ArgList* args, const IndexVector& index, const Values& values,
                              Value& result) { return getValueParser(args, index, values, result); };
    m_factoryPreset = [this](ArgList* args, const IndexVector& index, const Values& values) {
        return factoryPresetParser(args, index, values);
    };
    theObject = this;
}

bool AppDatabase::isExclusive() const {
    return keyword(ParamId::SwitchingBehavior)->getValue(0) == Exclusive;
}

Error::Info AppDatabase::setValueParser(ArgList* args, const IndexVector& index,
                                        const Values& values) {
    Parameter* parameter = deciding(args);
    if (parameter == nullptr) return Error::Info();

    if (parameter->m_id == ParamId::PortPattern) {
        if (values.empty()) return Error::Info(Error::MissingParameter, "");
        auto const* entries = std::get_if<std::vector<int32_t>>(&values.back());
        if (entries == nullptr) return Error::Info(Error::DataTypeError, "");
        if (!isExclusive()) {
            setPortPattern(*entries);
            return Error::Info();
        }
        if (std::count(entries->begin(), entries->end(), PortPatternEntry::On) >= 2)
            return Error::Info(Error::ParameterNotAllowed,
                               "only one ON state allowed for exclusive switching");
        // Keep and toggle would let a second port stay on or come on. A message holds at most
        // 50 entries, so the copy fits on the stack.
        std::array<int32_t, 64> exclusive{};
        std::size_t const n = std::min(entries->size(), exclusive.size());
        for (std::size_t i = 0; i < n; ++i)
            exclusive[i] = (*entries)[i] == PortPatternEntry::On ? PortPatternEntry::On : PortPatternEntry::Off;
        setPortPattern(std::span<const int32_t>(exclusive.data(), n));
        return Error::Info();
    }

    if (parameter->m_id == ParamId::PortStateToggle) {
        if (index.empty() || index[0] >= NumberOfPorts)
            return Error::Info(Error::HeaderSuffixOutOfRange, "");
        uint32_t const port = index[0];
        MnemonicParameter* portstate = keyword(ParamId::PortState);
        int32_t const next = portstate->getValue(IndexVector{port}, 0) == PortPatternEntry::On
                                 ? PortPatternEntry::Off
                                 : PortPatternEntry::On;
        std::array<int32_t, NumberOfPorts> pattern{};  // all Off
        if (!isExclusive()) {
            for (uint32_t i = 0; i < NumberOfPorts; ++i)
                pattern[i] = portstate->getValue(IndexVector{i}, 0);
        }
        pattern[port] = next;
        setPortPattern(pattern);
        return Error::Info();
    }

    SetHandler const own = parameter->setParameterFunc();
    if (!own) return Error::Info(Error::SyntaxError, "Set not allowed");
    return own(args, index, values);
}

Error::Info AppDatabase::getValueParser(ArgList* args, const IndexVector& index,
                                        const Values& values, Value& result) {
    Parameter* parameter = deciding(args);
    if (parameter == nullptr) return Error::Info();

    if (parameter->m_id == ParamId::PortPattern) {
        MnemonicParameter* portstate = keyword(ParamId::PortState);
        std::vector<int32_t>& states = keywordListResult(result);
        for (uint32_t i = 0; i < NumberOfPorts; ++i)
            states.push_back(portstate->getValue(IndexVector{i}, 0));
        return Error::Info();
    }
    if (parameter->m_id == ParamId::NumPorts) {
        result = static_cast<int32_t>(NumberOfPorts);
        return Error::Info();
    }

    QueryHandler const own = parameter->getParameterFunc();
    if (!own) return Error::Info(Error::SyntaxError, "Query not allowed");
    return own(args, index, values, result);
}

Error::Info AppDatabase::factoryPresetParser(ArgList*, const IndexVector&, const Values&) {
    invalidateUserStorage();
    Restart();
}

void AppDatabase::setPortPattern(std::span<const int32_t> pattern) {
    MnemonicParameter* power = keyword(ParamId::PortState);
    MnemonicParameter* data = keyword(ParamId::PortDataState);
    bool const exclusive = isExclusive();

    // Quiet stores only: the pins change in one pass per parameter at the end. Entries beyond
    // the ports address no element and store nothing. Exclusive switching first turns every
    // addressed port off, so keep entries turn it off too; toggles refer to the states before
    // this pattern.
    uint32_t const ports = static_cast<uint32_t>(std::min<std::size_t>(pattern.size(), NumberOfPorts));
    for (uint32_t i = 0; i < ports; ++i) {
        int32_t const entry = pattern[i];
        int32_t state = 0;
        if (entry == PortPatternEntry::Off || entry == PortPatternEntry::On) {
            state = entry;
        } else if (entry == PortPatternEntry::Toggle) {
            state = power->getValue(IndexVector{i}, 0) == PortPatternEntry::On ? PortPatternEntry::Off
                                                                               : PortPatternEntry::On;
        } else if (exclusive) {
            state = PortPatternEntry::Off;
        } else {
            continue;
        }
        power->setValue(IndexVector{i}, state, ParamQuiet);
        data->setValue(IndexVector{i}, state, ParamQuiet);
    }

    if (TraceWrites(5)) {
        // At most 50 entries of at most 4 characters each.
        char text[256];
        std::size_t at = 0;
        for (int32_t entry : pattern) {
            const char* word = entry == PortPatternEntry::On    ? "ON,"
                               : entry == PortPatternEntry::Off ? "OFF,"
                               : entry == PortPatternEntry::Toggle ? "T,"
                                                                   : "X,";
            std::size_t const n = std::strlen(word);
            if (at + n >= sizeof text) break;
            std::memcpy(text + at, word, n);
            at += n;
        }
        text[at] = '\0';
        TraceTrace(5, "%s %s", "setPortPattern", text);
    }

    power->notifyObservers();
    data->notifyObservers();
}

void AppDatabase::parameterChanged(const Parameter* parameter) {
    if (parameter == nullptr) return;
    if (parameter->m_id == ParamId::ServiceCode && parameter->m_type == ParaType::Int) {
        int32_t const code = static_cast<const IntParameter*>(parameter)->getValue(0);
        keyword(ParamId::ServiceMode)->setValue(code == ServiceUnlockCode ? 1 : 0, 0);
    } else if (parameter->m_id == ParamId::InfoDebugLevel &&
               parameter->m_type == ParaType::Mnemonic) {
        int32_t const level = static_cast<const MnemonicParameter*>(parameter)->getValue(0);
        TraceSetLevel(static_cast<uint8_t>(level & 0xFF));
    }
}

// The image is made valid only once it is complete: the magic is first overwritten with the
// invalid code, then length and text are written, and the valid magic comes last. A save that is
// cut off at any point leaves storage that reads as empty, never a valid magic in front of a
// partial text.
void AppDatabase::saveToStorage(Blob&) {
    std::string const text = Blob::m_data;
    uint32_t const address = EEPROM::computeUserStorageAddr();
    if (text.size() > MaxTextLength) {
        TraceTrace(3, "Error writing EEprom");
        return;
    }
    uint32_t const length = static_cast<uint32_t>(text.size());

    auto const invalid = littleEndian(EEPROM::invalidCode());
    const char* failure = writeRange(address, invalid.data(), 4);
    if (failure == nullptr) {
        auto const lengthBytes = littleEndian(length);
        std::string body(lengthBytes.begin(), lengthBytes.end());
        body += text;
        failure = writeRange(address + 4, reinterpret_cast<const uint8_t*>(body.data()),
                             static_cast<uint32_t>(body.size()));
    }
    if (failure == nullptr) {
        auto const magic = littleEndian(EEPROM::magicCode());
        failure = writeRange(address, magic.data(), 4);
    }
    if (failure != nullptr) TraceTrace(3, "%s", failure);
}

void AppDatabase::recallFromStorage(Blob&) {
    if (!EEPROM::Stream::OpenRead(EEPROM::computeUserStorageAddr())) {
        TraceTrace(3, "Cannot open EEprom");
        return;
    }
    std::array<uint8_t, 4> magicBytes{};
    std::array<uint8_t, 4> lengthBytes{};
    if (!EEPROM::Stream::Read(magicBytes.data(), 4) || !EEPROM::Stream::Read(lengthBytes.data(), 4)) {
        TraceTrace(3, "Error reading EEprom");
        EEPROM::Stream::Close();
        return;
    }
    uint32_t const magic = fromLittleEndian(magicBytes);
    uint32_t const length = fromLittleEndian(lengthBytes);

    if (magic == EEPROM::magicCode() && length <= MaxTextLength) {
        if (length != 0) {
            std::string text(length, '\0');
            if (EEPROM::Stream::Read(reinterpret_cast<uint8_t*>(text.data()), length))
                Blob::m_data += text;
            else
                TraceTrace(3, "Error reading EEprom");
        }
    } else if (magic == EEPROM::invalidCode()) {
        TraceTrace(5, "Recall storage is empty");
    } else {
        TraceTrace(3, "Recall storage has wrong format");
    }
    EEPROM::Stream::Close();
}
