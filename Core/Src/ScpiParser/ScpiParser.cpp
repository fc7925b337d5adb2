#include "ScpiParser/ScpiParser.h"

#include <algorithm>
#include <charconv>

#include "STMAssert.h"
#include "SecretMask.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/Utilities.h"

namespace {

// Most replies (identification, error entries, settings) fit; longer ones grow once or twice.
constexpr std::size_t ReplyReserve = 128;

bool isBlock(ByteView arg) {
    return arg.size() >= 2 && arg[0] == '#' && arg[1] >= '0' && arg[1] <= '9';
}

Parameter* lastParameter(ArgList* args) {
    if (args == nullptr || args->m_parameters.empty()) return nullptr;
    return args->m_parameters.back();
}

Error::Info unhandledDataType() { return Error::Info(Error::SyntaxError, "unhandled data type"); }

// A query handler answered with a value its parameter kind cannot reply with: a firmware fault,
// reported to the user instead of stopping the device.
Error::Info wrongReplyValue() {
    return Error::Info(Error::DeviceSpecificError, "reply value of wrong type");
}

void appendText(std::string_view text, bool separator, std::vector<uint8_t>& reply) {
    if (separator) reply.push_back(',');
    reply.insert(reply.end(), text.begin(), text.end());
}

void appendInteger(int32_t value, bool separator, std::vector<uint8_t>& reply) {
    char digits[12];
    auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    appendText(std::string_view(digits, static_cast<std::size_t>(end - digits)), separator, reply);
}

}  // namespace

void appendStringToVector(const std::string& text, std::vector<uint8_t>& reply) {
    appendText(text, !reply.empty(), reply);
}

ScpiParser::ScpiParser() {
    m_setValueParserFunc = [this](ArgList* args, const IndexVector& index, const Values& values) {
        return setValueParser(args, index, values);
    };
    m_getValueParserFunc = [this](ArgList* args, const IndexVector& index, const Values& values,
                                  Value& result) {
        return getValueParser(args, index, values, result);
    };
}

std::vector<uint8_t> ScpiParser::parse(Commands& commands, ByteView message) {
    std::vector<uint8_t> reply;
    parse(commands, message, reply);
    return reply;
}

ScpiParser* ScpiParser::s_pRunning = nullptr;

ReplyCursor& ScpiParser::replyCursor() {
    static ReplyCursor outsideParse;
    return s_pRunning != nullptr ? s_pRunning->m_replyCursor : outsideParse;
}

void ScpiParser::abandonReply() {
    m_getMoreBytes = false;
    m_bPiecePending = false;
    m_setMoreBytes = 0;
    m_nDeferredUnit = 0;
    m_bReplyStarted = false;
    m_replyCursor = {};
}

void ScpiParser::parse(Commands& commands, ByteView message, std::vector<uint8_t>& reply) {
    // The handlers this call runs keep their reply position in this parser.
    struct Running {
        ScpiParser* previous;
        explicit Running(ScpiParser* parser) : previous(s_pRunning) { s_pRunning = parser; }
        ~Running() { s_pRunning = previous; }
    } const running(this);
    m_nReplyBase = reply.size();

    // The main loop's poll of a pending reply; outside one it cancels an incomplete block.
    if (!m_getMoreBytes && message == "dummy") {
        m_setMoreBytes = 0;
        return;
    }

    if (m_setMoreBytes != 0) {
        feedBlock(message);
        if (m_setMoreBytes >= message.size()) {
            m_setMoreBytes -= static_cast<uint32_t>(message.size());
            return;
        }
        message.remove_prefix(m_setMoreBytes);
        m_setMoreBytes = 0;
    }

    if (m_getMoreBytes) {
        continueReply(commands, reply);
        return;
    }

    if (message.size() > MaxMessageLength) {
        Error::Signal(Error::Info(Error::SyntaxError, "Command too long"));
        return;
    }

    m_bReplyStarted = false;
    m_bQueryFound = false;
    m_nDeferredUnit = 0;
    m_message = message;
    m_nUnits = splitUnitsInto(message, m_units);
    runUnits(commands, 0, reply);
}

void ScpiParser::feedBlock(ByteView piece) {
    std::size_t const n = std::min<std::size_t>(piece.size(), m_setMoreBytes);
    // Without a handler (the unit that announced the block did not run its set handler) the
    // announced bytes are swallowed as they arrive, so block data is never parsed as commands.
    if (!m_SetfuncForMoreBytes) return;
    recycleValues();
    m_values.clear();
    m_values.emplace_back(piece.substr(0, n));
    Error::Info const result = m_SetfuncForMoreBytes(m_moreArgs, m_moreIndex, m_values);
    if (result.code != Error::NoError) Error::Signal(result);
}

void ScpiParser::takeBlockData(ByteView piece, bool cut) {
    if (cut) {
        // A block no handler took already cost its unit that unit's own error: one entry.
        if (m_bBlockTaken && m_setMoreBytes != 0)
            Error::Signal(Error::Info(Error::InvalidBlockData, nullptr));
        m_setMoreBytes = 0;
        return;
    }
    feedBlock(piece);
    m_setMoreBytes -= static_cast<uint32_t>(std::min<std::size_t>(piece.size(), m_setMoreBytes));
}

void ScpiParser::continueReply(Commands& commands, std::vector<uint8_t>& reply) {
    // Without units waiting, a poll is always for the next piece of a reply.
    if (m_bPiecePending || m_nDeferredUnit == 0) {
        m_bQueryFound = true;  // a reply in pieces always ends with its line feed
        StmAssert::Assert(static_cast<bool>(m_GetfuncForMoreBytes), "Core/Src/ScpiParser/ScpiParser",
                          __LINE__,
                          "m_GetfuncForMoreBytes in void ScpiParser::continueReply(Commands&, "
                          "std::vector<uint8_t>&)",
                          ERRH_ASSERT);
        Error::Info outcome;
        bool more = false;
        if (!m_GetfuncForMoreBytes) {  // assertions switched off: end the pending reply
            m_bPiecePending = false;
            m_getMoreBytes = false;
            m_nDeferredUnit = 0;
            return;
        }
        std::size_t const pieceStart = reply.size();
        // A piece continues the block: no separator in front of it.
        bool const started = m_bReplyStarted;
        m_bReplyStarted = false;
        recycleValues();
        m_values.clear();
        Parameter* const parameter = lastParameter(m_moreArgs);
        prepareResult(parameter);
        Error::Info const answer = m_GetfuncForMoreBytes(m_moreArgs, m_moreIndex, m_values, m_result);
        if (static_cast<uint16_t>(answer.code) > 1) {
            outcome = answer;
        } else {
            outcome = formatReply(parameter, m_result, reply);
            more = answer.code == Error::MoreReplyPending;
        }
        keepResult();
        m_bReplyStarted = started || reply.size() > pieceStart;
        if (outcome.code == Error::NoError && overHardLimit(reply)) {
            reply.resize(pieceStart);
            outcome = Error::Info(Error::TooMuchData, nullptr);
            more = false;
        }
        if (outcome.code != Error::NoError) {
            // The message ends at its first error; units behind the reply are dropped.
            m_bPiecePending = false;
            m_getMoreBytes = false;
            m_nDeferredUnit = 0;
            endMessage(outcome, reply);
            return;
        }
        if (more) return;  // m_getMoreBytes stays set for the next piece
        m_bPiecePending = false;
    }

    m_getMoreBytes = false;
    if (m_nDeferredUnit == 0) {
        endMessage(Error::Info(), reply);
        return;
    }
    std::size_t const next = m_nDeferredUnit;
    m_nDeferredUnit = 0;
    m_message = ByteView(m_deferredMessage, m_nDeferredLength);
    m_nUnits = splitUnitsInto(m_message, m_units);
    runUnits(commands, next, reply);
}

void ScpiParser::runUnits(Commands& commands, std::size_t first, std::vector<uint8_t>& reply) {
    Error::Info error;
    for (std::size_t k = first; k < m_nUnits; ++k) {
        std::size_t const unitStart = reply.size();
        error = runUnit(commands, m_units[k], reply);
        if (error.code == Error::NoError && overHardLimit(reply)) {
            reply.resize(unitStart);
            error = Error::Info(Error::TooMuchData, nullptr);
            m_bPiecePending = false;
            m_getMoreBytes = false;
        }
        if (error.code != Error::NoError) break;
        bool const unitsRemain = k + 1 < m_nUnits;
        if (m_bPiecePending) {
            // The rest of the message runs after the last piece, so the block stays whole.
            if (unitsRemain) deferUnits(k + 1, reply);
            else m_bReplyStarted = true;
            return;
        }
        if (unitsRemain && appended(reply) >= m_nReplySoftLimit) {
            deferUnits(k + 1, reply);
            m_getMoreBytes = true;
            return;
        }
    }
    endMessage(error, reply);
}

void ScpiParser::deferUnits(std::size_t next, std::vector<uint8_t>& reply) {
    // The units view the received message, which is gone by the next call: keep a copy (a
    // message is at most MaxMessageLength bytes), unless they view the copy already.
    if (m_message.data() != m_deferredMessage) {
        m_nDeferredLength = std::min(m_message.size(), sizeof m_deferredMessage);
        std::memcpy(m_deferredMessage, m_message.data(), m_nDeferredLength);
    }
    m_nDeferredUnit = next;
    m_bReplyStarted = m_bReplyStarted || reply.size() > m_nReplyBase;
}

void ScpiParser::endMessage(const Error::Info& error, std::vector<uint8_t>& reply) {
    if (error.code != Error::NoError) Error::Signal(error);
    if (m_bQueryFound) reply.push_back('\n');
    m_bReplyStarted = false;
    m_nDeferredUnit = 0;
}

bool ScpiParser::overHardLimit(const std::vector<uint8_t>& reply) const {
    return m_nReplyHardLimit != SIZE_MAX && appended(reply) + 1 > m_nReplyHardLimit;
}

Error::Info ScpiParser::runUnit(Commands& commands, const Request& unit, std::vector<uint8_t>& reply) {
    Command* command = commands.resolve(unit.m_header, m_index);
    if (command == nullptr) {
        // The header is the unit's text up to its first blank: a service code behind a TAB is
        // part of it, and the entry is read by every client.
        Error::Info undefined(Error::UndefinedHeader, unit.m_header);
        Secrets::maskUnlockCode(undefined.text);
        return undefined;
    }
    if (m_index.empty()) m_index.push_back(0);
    if (unit.m_isQuery) m_bQueryFound = true;

    recycleValues();
    m_values.clear();
    Error::Info error = processArguments(command, unit, m_values);
    if (error.code != Error::NoError) return error;

    auto const& parameters = command->m_args.m_parameters;
    std::size_t max = parameters.size();
    std::size_t min = 0;
    for (Parameter const* p : parameters)
        if (!p->isOptional()) ++min;
    std::size_t const count = m_values.size();

    if (unit.m_isQuery) {
        if (!command->m_query) return Error::Info(Error::SyntaxError, "Query not allowed");
        // The last parameter describes the reply, not an input.
        if (min > 0) {
            --min;
            --max;
        }
        if (count == 1 && parameters.size() == 1 &&
            getParaTypeOf(m_values[0]) == ParaType::String &&
            isMinMaxDef(std::get<std::string>(m_values[0]))) {
            ++min;
            ++max;
        }
        if (count < min) return Error::Info(Error::MissingParameter, nullptr);
        if (count > max) return Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
        Parameter* const replyParameter = lastParameter(&command->m_args);
        prepareResult(replyParameter);
        m_replyCursor = {};  // a reply in pieces starts here; one before it is over
        Error::Info const answer = command->m_query(&command->m_args, m_index, m_values, m_result);
        m_getMoreBytes = answer.code == Error::MoreReplyPending;
        m_bPiecePending = m_getMoreBytes;
        if (static_cast<uint16_t>(answer.code) > 1) {
            error = answer;
        } else {
            error = formatReply(replyParameter, m_result, reply);
        }
        keepResult();
        if (m_getMoreBytes) {
            m_GetfuncForMoreBytes = command->m_query;
            m_moreArgs = &command->m_args;
            m_moreIndex = m_index;
        }
        if (error.code != Error::NoError) {
            m_getMoreBytes = false;
            m_bPiecePending = false;
        }
        return error;
    }

    if (!command->m_set) return Error::Info(Error::SyntaxError, "Set not allowed");
    bool const event = !parameters.empty() && parameters.front()->m_type == ParaType::Event;
    bool const list = !parameters.empty() && isListType(parameters.back()->m_type);
    if (count < min && m_setMoreBytes == 0 && !event) return Error::Info(Error::MissingParameter, nullptr);
    if (count > max && !list) return Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
    error = command->m_set(&command->m_args, m_index, m_values);
    m_bBlockTaken = error.code == Error::NoError;
    if (m_setMoreBytes != 0) {
        m_SetfuncForMoreBytes = command->m_set;
        m_moreArgs = &command->m_args;
        m_moreIndex = m_index;
    }
    return error;
}

void ScpiParser::prepareResult(const Parameter* parameter) {
    ParaType const kind = parameter ? parameter->m_type : ParaType::Invalid;
    if (kind == ParaType::String) m_result.emplace<std::string>(std::move(m_textScratch));
    else if (kind == ParaType::MnemonicList) m_result.emplace<std::vector<int32_t>>(std::move(m_replyKeywords));
    else if (kind == ParaType::ByteList) m_result.emplace<std::vector<uint8_t>>(std::move(m_replyBytes));
    else m_result.emplace<std::monostate>();
    // A fresh value for the handler, holding the buffer of its kind.
    std::visit([](auto& held) {
        if constexpr (requires { held.clear(); }) held.clear();
    }, m_result);
}

void ScpiParser::keepResult() {
    if (auto* text = std::get_if<std::string>(&m_result)) {
        if (text->capacity() > m_textScratch.capacity()) m_textScratch.swap(*text);
    } else if (auto* keywords = std::get_if<std::vector<int32_t>>(&m_result)) {
        if (keywords->capacity() > m_replyKeywords.capacity()) m_replyKeywords.swap(*keywords);
    } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&m_result)) {
        if (bytes->capacity() > m_replyBytes.capacity()) m_replyBytes.swap(*bytes);
    }
}

void ScpiParser::recycleValues() {
    for (Value& value : m_values) {
        if (auto* keywords = std::get_if<std::vector<int32_t>>(&value)) {
            if (keywords->capacity() > m_keywordScratch.capacity()) m_keywordScratch.swap(*keywords);
        } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
            if (bytes->capacity() > m_byteScratch.capacity()) m_byteScratch.swap(*bytes);
        }
    }
}

Error::Info ScpiParser::processArguments(Command* command, const Request& unit, Values& values) {
    Error::Info result;
    m_setMoreBytes = 0;
    m_SetfuncForMoreBytes = nullptr;
    m_bBlockTaken = false;

    auto const& parameters = command->m_args.m_parameters;
    auto const& arguments = unit.m_arguments;
    // A count of block bytes left by an earlier unit's unfinished block says nothing about this
    // unit: only this unit's block conversion may set it.
    for (Parameter* parameter : parameters) parameter->m_pendingBlockBytes = 0;
    // Collected elements of a keyword or byte list, in buffers kept from earlier messages.
    std::vector<int32_t> keywords = std::move(m_keywordScratch);
    std::vector<uint8_t> bytes = std::move(m_byteScratch);
    keywords.clear();
    bytes.clear();
    std::size_t p = 0;
    for (std::size_t a = 0; result.code == Error::NoError; ++a) {
        if (a == arguments.size()) {
            if (!keywords.empty()) {
                values.emplace_back(std::move(keywords));
            } else if (!bytes.empty()) {
                values.emplace_back(std::move(bytes));
            }
            break;
        }
        if (p == parameters.size()) {
            result = Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
            break;
        }
        Parameter* parameter = parameters[p];
        ByteView const arg = arguments[a];
        bool blockConversion = false;
        switch (parameter->m_type) {
        case ParaType::Int:
            if (isMinMaxDef(arg)) {
                values.emplace_back(str_toupper(toString(arg)));
            } else {
                int32_t number = 0;
                result = static_cast<IntParameter*>(parameter)->validateAndConvert(arg, number);
                if (result.code == Error::NoError) values.emplace_back(number);
            }
            break;
        case ParaType::Mnemonic: {
            int32_t number = 0;
            result = static_cast<MnemonicParameter*>(parameter)->validateAndConvert(arg, number);
            if (result.code == Error::NoError) values.emplace_back(number);
            break;
        }
        case ParaType::String: {
            std::string text;
            result = static_cast<StringParameter*>(parameter)->validateAndConvert(arg, text);
            if (result.code == Error::NoError) values.emplace_back(std::move(text));
            break;
        }
        case ParaType::MnemonicList: {
            int32_t number = 0;
            result = static_cast<MnemonicListParameter*>(parameter)->validateAndConvert(arg, number);
            // The list takes every remaining argument: one allocation for all of them.
            if (keywords.empty()) keywords.reserve(arguments.size() - a);
            if (result.code == Error::NoError) keywords.push_back(number);
            break;
        }
        case ParaType::ByteList: {
            auto* list = static_cast<ByteListParameter*>(parameter);
            if (isBlock(arg)) {
                blockConversion = true;
                if (bytes.empty()) {
                    result = list->validateAndConvertList(arg, bytes);
                    if (result.code != Error::NoError) bytes.clear();
                } else {
                    result = list->validateAndConvertList(arg, m_blockScratch);
                    if (result.code == Error::NoError)
                        bytes.insert(bytes.end(), m_blockScratch.begin(), m_blockScratch.end());
                }
            } else {
                uint8_t byte = 0;
                if (bytes.empty()) bytes.reserve(arguments.size() - a);
                result = list->validateAndConvert(arg, byte);
                if (result.code == Error::NoError) bytes.push_back(byte);
            }
            break;
        }
        case ParaType::Event:
            break;  // consumed and ignored
        default:
            result = unhandledDataType();
            break;
        }
        // Only this argument's block conversion tells about missing block bytes; a count left
        // from an earlier command's block must not swallow the next message.
        if (blockConversion && parameter->m_pendingBlockBytes != 0) {
            if (p + 1 == parameters.size()) {
                m_setMoreBytes = parameter->m_pendingBlockBytes;
            } else {
                result = Error::Info(Error::SyntaxError, "Too few DBL data");
            }
        }
        if (!isListType(parameter->m_type)) ++p;
    }
    // Buffers that did not become a value wait for the next message.
    if (keywords.capacity() > m_keywordScratch.capacity()) m_keywordScratch = std::move(keywords);
    if (bytes.capacity() > m_byteScratch.capacity()) m_byteScratch = std::move(bytes);
    return result;
}

Error::Info ScpiParser::setValueParser(ArgList* args, const IndexVector&, const Values& values) {
    Parameter const* parameter = lastParameter(args);
    if (parameter == nullptr || values.empty()) return Error::Info();
    int32_t const* number = std::get_if<int32_t>(&values.back());
    if (number == nullptr) return Error::Info();
    if (parameter->m_id == 0) {
        m_byteOrder = static_cast<uint8_t>(*number);
    } else if (parameter->m_id == 1) {
        m_dataFormat = static_cast<uint8_t>(*number);
    }
    return Error::Info();
}

Error::Info ScpiParser::getValueParser(ArgList* args, const IndexVector&, const Values&,
                                       Value& result) {
    Parameter const* parameter = lastParameter(args);
    if (parameter == nullptr) return Error::Info();
    if (parameter->m_id == 0) {
        result = static_cast<int32_t>(m_byteOrder);
    } else if (parameter->m_id == 1) {
        result = static_cast<int32_t>(m_dataFormat);
    }
    return Error::Info();
}

Error::Info ScpiParser::formatReply(Parameter* parameter, const Value& value,
                                    std::vector<uint8_t>& reply) {
    if (parameter == nullptr) return unhandledDataType();
    switch (parameter->m_type) {
    case ParaType::Int: {
        auto const* number = std::get_if<int32_t>(&value);
        if (number == nullptr) return wrongReplyValue();
        appendInteger(*number, separatorNeeded(reply), reply);
        return Error::Info();
    }
    case ParaType::Mnemonic: {
        auto const* number = std::get_if<int32_t>(&value);
        if (number == nullptr) return wrongReplyValue();
        auto const* keywords = static_cast<MnemonicParameter*>(parameter);
        appendText(keywords->shortFormOf(*number), separatorNeeded(reply), reply);
        return Error::Info();
    }
    case ParaType::String: {
        auto const* text = std::get_if<std::string>(&value);
        if (text == nullptr) return wrongReplyValue();
        char const delimiter = static_cast<StringParameter*>(parameter)->getOutDelim();
        if (separatorNeeded(reply)) reply.push_back(',');
        reply.push_back(static_cast<uint8_t>(delimiter));
        reply.insert(reply.end(), text->begin(), text->end());
        reply.push_back(static_cast<uint8_t>(delimiter));
        return Error::Info();
    }
    case ParaType::MnemonicList: {
        auto const* numbers = std::get_if<std::vector<int32_t>>(&value);
        if (numbers == nullptr) return wrongReplyValue();
        auto const* list = static_cast<MnemonicListParameter*>(parameter);
        if (numbers->empty()) {
            for (int32_t number : list->m_default)
                appendText(list->shortFormOf(number), separatorNeeded(reply), reply);
        } else {
            for (int32_t number : *numbers)
                appendText(list->shortFormOf(number), separatorNeeded(reply), reply);
        }
        return Error::Info();
    }
    case ParaType::ByteList: {
        auto const* bytes = std::get_if<std::vector<uint8_t>>(&value);
        if (bytes == nullptr) return wrongReplyValue();
        // A reply in pieces carries the handler's own header in its first piece.
        if (!m_getMoreBytes) appendBlockHeader(reply, static_cast<uint32_t>(bytes->size()));
        reply.insert(reply.end(), bytes->begin(), bytes->end());
        return Error::Info();
    }
    default:
        return unhandledDataType();
    }
}
