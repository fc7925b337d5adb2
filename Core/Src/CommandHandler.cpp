// Handlers of the common, system, status and service commands.
#include "CommandHandler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "AppDatabase.h"
#include "AppStartFunctions.h"
#include "Hal/CriticalSection.h"
#include "FlashF446.h"
#include "Hal/Memory.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/ScpiParser.h"
#include "ScpiParser/Utilities.h"
#include "ScpiStatus.h"
#include "SerialNumber.h"
#include "Version.h"

namespace {

constexpr uint32_t ReadPiece = 200;

// MIN, MAX and DEF reach a handler as keyword text instead of a number. The registers have no
// limits or default that they could name, so they are refused and nothing changes.
Error::Info refusedKeyword() {
    return Error::Info(Error::IllegalParameterValue, "MIN, MAX and DEF not accepted");
}

// The integer argument of a setter: the first value.
Error::Info integerArgument(const Values& values, int32_t& out) {
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    if (auto const* number = std::get_if<int32_t>(&values.front())) {
        out = *number;
        return Error::Info();
    }
    if (std::holds_alternative<std::string>(values.front())) return refusedKeyword();
    return Error::Info(Error::DataTypeError, "");
}

Error::Info reply(Value& result, int32_t value) {
    result = value;
    return Error::Info();
}

// The register queries reply whatever argument the parser let through (MIN, MAX or DEF, or the
// optional one of *OPC?): they carry nothing for a register.
Error::Info readRegister(const Values&, Value& result, uint32_t value) {
    return reply(result, static_cast<int32_t>(value));
}

// Stores the low 16 bits of the argument into a register field (an 8-bit register's store keeps
// the low 8). One function for all the setters, each of which hands over only its store.
Error::Info setRegister(const Values& values, void (*store)(uint16_t)) {
    int32_t value = 0;
    Error::Info const info = integerArgument(values, value);
    if (info.code != Error::NoError) return info;
    CriticalSection lock;  // the USB interrupt reads the registers too
    store(static_cast<uint16_t>(value & 0xFFFF));
    return Error::Info();
}

bool serviceModeOn() {
    AppDatabase const* db = AppDatabase::theObject;
    if (db == nullptr) return false;
    auto const* mode = db->keyword(ParamId::ServiceMode);
    return mode != nullptr && mode->getValue(0) == 1;
}

Error::Info locked() { return Error::Info(Error::CommandProtected, ""); }

bool within(uint64_t address, uint64_t count, uint64_t base, uint64_t size) {
    return address >= base && address + count <= base + size;
}

// The whole range lies in one memory that reads without a fault.
bool readable(uint64_t address, uint64_t count) {
    return within(address, count, HAL_FLASH_BASE, HAL_FLASH_SIZE) ||
           within(address, count, HAL_SYSTEM_MEMORY_BASE, HAL_SYSTEM_MEMORY_SIZE) ||
           within(address, count, HAL_OTP_BASE, HAL_OTP_SIZE) ||
           within(address, count, HAL_SRAM_BASE, HAL_SRAM_SIZE);
}

Error::Info flashFailure() { return Error::Info(Error::MassStorageError, "Error writing flash"); }

}  // namespace

// ---------------------------------------------------------------- common commands

Error::Info CMD::clearStatus(ArgList*, const IndexVector&, const Values&) {
    Error::clear();
    return Error::Info();
}

Error::Info CMD::setEse(ArgList*, const IndexVector&, const Values& values) {
    // An 8-bit register: the low 8 bits of the argument.
    return setRegister(values, [](uint16_t v) {
        ScpiStatus::Esr.m_enable = static_cast<uint8_t>(v & 0xFF);
    });
}

Error::Info CMD::readEse(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Esr.m_enable);
}

Error::Info CMD::readEsr(ArgList*, const IndexVector&, const Values&, Value& result) {
    return reply(result, ScpiStatus::Esr.Read());
}

Error::Info CMD::getIdn(ArgList*, const IndexVector&, const Values&, Value& result) {
    char serial[16] = {};
    GetSerialNo(serial);
    std::string& text = textResult(result);
    text.append(getDeviceName()).append("-").append(serial).append(",").append(getFWVersion());
    return Error::Info();
}

Error::Info CMD::setOpc(ArgList*, const IndexVector&, const Values&) {
    // The optional argument carries nothing: operations complete before the next command.
    ScpiStatus::Esr.SetBit(0, true);
    return Error::Info();
}

Error::Info CMD::readOpc(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, 1);
}

Error::Info CMD::readStb(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Stb.Read());
}

Error::Info CMD::setSre(ArgList*, const IndexVector&, const Values& values) {
    // An 8-bit register: the low 8 bits of the argument.
    return setRegister(values, [](uint16_t v) {
        ScpiStatus::Stb.m_enable = static_cast<uint8_t>(v & 0xFF);
    });
}

Error::Info CMD::readSre(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Stb.m_enable);
}

Error::Info CMD::gotoLocal(ArgList*, const IndexVector&, const Values&) { return Error::Info(); }

// ---------------------------------------------------------------- system commands

Error::Info CMD::systErrCount(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, static_cast<uint32_t>(Error::Count()));
}

Error::Info CMD::systErrAll(ArgList*, const IndexVector&, const Values&, Value& result) {
    Error::All(textResult(result));
    return Error::Info();
}

Error::Info CMD::systErrNext(ArgList*, const IndexVector&, const Values&, Value& result) {
    Error::Next(textResult(result));
    return Error::Info();
}

Error::Info CMD::restart(ArgList*, const IndexVector&, const Values&) { Restart(); }

Error::Info CMD::bootloader(ArgList*, const IndexVector&, const Values&) { Bootloader(); }

// ---------------------------------------------------------------- status commands

Error::Info CMD::statusPreset(ArgList*, const IndexVector&, const Values&) {
    ScpiStatus::Preset();
    return Error::Info();
}

Error::Info CMD::readDevCond(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Device.m_condition);
}

Error::Info CMD::readOperCond(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Operation.m_condition);
}

Error::Info CMD::readDevEvent(ArgList*, const IndexVector&, const Values&, Value& result) {
    return reply(result, ScpiStatus::Device.GetEvent());
}

Error::Info CMD::readOperEvent(ArgList*, const IndexVector&, const Values&, Value& result) {
    return reply(result, ScpiStatus::Operation.GetEvent());
}

Error::Info CMD::setDevEnable(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) {
        ScpiStatus::Device.m_enable = v;
        ScpiStatus::Device.Update();
    });
}

Error::Info CMD::readDevEnable(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Device.m_enable);
}

Error::Info CMD::setOperEnable(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) {
        ScpiStatus::Operation.m_enable = v;
        ScpiStatus::Operation.Update();
    });
}

Error::Info CMD::readOperEnable(ArgList*, const IndexVector&, const Values& values,
                                Value& result) {
    return readRegister(values, result, ScpiStatus::Operation.m_enable);
}

Error::Info CMD::setDevNtr(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) { ScpiStatus::Device.m_ntr = v; });
}

Error::Info CMD::readDevNtr(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Device.m_ntr);
}

Error::Info CMD::setOperNtr(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) { ScpiStatus::Operation.m_ntr = v; });
}

Error::Info CMD::readOperNtr(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Operation.m_ntr);
}

Error::Info CMD::setDevPtr(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) { ScpiStatus::Device.m_ptr = v; });
}

Error::Info CMD::readDevPtr(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Device.m_ptr);
}

Error::Info CMD::setOperPtr(ArgList*, const IndexVector&, const Values& values) {
    return setRegister(values, [](uint16_t v) { ScpiStatus::Operation.m_ptr = v; });
}

Error::Info CMD::readOperPtr(ArgList*, const IndexVector&, const Values& values, Value& result) {
    return readRegister(values, result, ScpiStatus::Operation.m_ptr);
}

// ---------------------------------------------------------------- service commands

Error::Info CMD::servmemread(ArgList*, const IndexVector&, const Values& values, Value& result) {
    // The channel's own read: one on the other channel neither ends nor moves it.
    ReplyCursor& read = ScpiParser::replyCursor();
    uint32_t& address = read.position;  // next address to read
    uint32_t& rest = read.rest;         // bytes still to deliver

    if (!serviceModeOn()) {
        rest = 0;
        return locked();
    }

    std::vector<uint8_t>& piece = byteListResult(result);
    if (!values.empty()) {
        rest = 0;  // a new read abandons the one in progress
        if (values.size() < 2) return Error::Info(Error::MissingParameter, "");
        auto const* first = std::get_if<int32_t>(&values[0]);
        auto const* count = std::get_if<int32_t>(&values[1]);
        if (first == nullptr || count == nullptr) return refusedKeyword();
        if (*first < 0 || *count < 0 ||
            !readable(static_cast<uint32_t>(*first), static_cast<uint32_t>(*count)))
            return Error::Info(Error::DataOutOfRange, "Address out of readable memory");
        address = static_cast<uint32_t>(*first);
        rest = static_cast<uint32_t>(*count);
        // A reply in pieces gets no block header from the reply formatting: the first piece
        // carries it for the whole read.
        if (rest > ReadPiece) {
            piece.clear();
            appendBlockHeader(piece, rest);
        }
    }

    uint32_t const n = std::min(rest, ReadPiece);
    std::size_t const start = piece.size();
    piece.resize(start + n);
    if (n != 0) HAL_MemoryRead(address, piece.data() + start, n);
    address += n;
    rest -= n;

    Error::Info answer;
    if (rest != 0) answer.code = Error::MoreReplyPending;
    return answer;
}

Error::Info CMD::servmemwrite(ArgList* args, const IndexVector&, const Values& values) {
    static uint32_t numbytes = 0;  // length of the block being written; 0: no transfer
    static uint32_t total = 0;     // bytes written so far

    if (values.empty()) return Error::Info(Error::MissingParameter, "");

    auto finish = [](const uint8_t* data, uint32_t n) {
        Error::Info info;
        if (n != 0 && !FLASH_I::Stream::Write(data, n)) info = flashFailure();
        total += n;
        if (total >= numbytes) {
            numbytes = 0;
            FLASH_I::Stream::Close();
        }
        return info;
    };

    // A later part of a block, passed on by the parser as it arrives.
    if (auto const* part = std::get_if<ByteView>(&values.back())) {
        if (numbytes == 0) return Error::Info();  // refused transfer: the rest is discarded
        if (!serviceModeOn()) {
            numbytes = 0;
            FLASH_I::Stream::Close();
            return locked();
        }
        return finish(reinterpret_cast<const uint8_t*>(part->data()),
                      static_cast<uint32_t>(part->size()));
    }

    if (!serviceModeOn()) return locked();
    auto const* address = std::get_if<int32_t>(&values.front());
    if (address == nullptr) return refusedKeyword();

    // The first part: the bytes that came with the command, if any, and the announced rest.
    static const std::vector<uint8_t> none;
    std::vector<uint8_t> const* bytes = &none;
    if (values.size() >= 2) {
        if (auto const* list = std::get_if<std::vector<uint8_t>>(&values[1])) bytes = list;
    }
    // The bytes this unit's block still announces: the parser clears the count of a block that
    // an earlier unit left open, so only a block of this unit counts.
    uint32_t pending = 0;
    if (args != nullptr && !args->m_parameters.empty())
        pending = args->m_parameters.back()->m_pendingBlockBytes;

    // Every command starts a new write, even when an earlier block was left unfinished.
    if (numbytes != 0 || FLASH_I::Stream::IsOpen()) FLASH_I::Stream::Close();
    numbytes = static_cast<uint32_t>(bytes->size()) + pending;
    total = 0;
    if (!FLASH_I::Stream::Open(static_cast<uint32_t>(*address), numbytes, true)) {
        numbytes = 0;
        return flashFailure();
    }
    return finish(bytes->data(), static_cast<uint32_t>(bytes->size()));
}
