#include "ScpiParser/ScpiParser.h"

#include <algorithm>
#include <charconv>

#include "STMAssert.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/Utilities.h"

namespace {

constexpr std::size_t MaxMessageLength = 100;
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

// appendStringToVector without building a std::string first.
void appendText(std::string_view text, std::vector<uint8_t>& reply) {
    if (!reply.empty()) reply.push_back(',');
    reply.insert(reply.end(), text.begin(), text.end());
}

void appendInteger(int32_t value, std::vector<uint8_t>& reply) {
    char digits[12];
    auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    appendText(std::string_view(digits, static_cast<std::size_t>(end - digits)), reply);
}

}  // namespace

void appendStringToVector(const std::string& text, std::vector<uint8_t>& reply) {
    appendText(text, reply);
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

    // The main loop's poll of a pending reply; outside one it cancels an incomplete block.
    if (!m_getMoreBytes && message == "dummy") {
        m_setMoreBytes = 0;
        return reply;
    }

    if (m_setMoreBytes != 0) {
        std::size_t const n = std::min<std::size_t>(message.size(), m_setMoreBytes);
        // Without a handler (the unit that announced the block did not run its set handler) the
        // announced bytes are swallowed as they arrive, so block data is never parsed as commands.
        if (m_SetfuncForMoreBytes) {
            Values const piece{Value(message.substr(0, n))};
            Error::Info const result = m_SetfuncForMoreBytes(m_moreArgs, IndexVector(m_moreIndex), piece);
            if (result.code != Error::NoError) Error::Signal(result);
        }
        if (m_setMoreBytes >= message.size()) {
            m_setMoreBytes -= static_cast<uint32_t>(message.size());
            return reply;
        }
        message.remove_prefix(m_setMoreBytes);
        m_setMoreBytes = 0;
    }

    if (m_getMoreBytes) {
        StmAssert::Assert(static_cast<bool>(m_GetfuncForMoreBytes), "Core/Src/ScpiParser/ScpiParser",
                          __LINE__,
                          "m_GetfuncForMoreBytes in std::vector<uint8_t> "
                          "ScpiParser::parse(Commands&, ByteView)",
                          ERRH_ASSERT);
        if (!m_GetfuncForMoreBytes) {  // assertions switched off: end the pending reply
            m_getMoreBytes = false;
            return reply;
        }
        Value result;
        Error::Info const answer = m_GetfuncForMoreBytes(m_moreArgs, IndexVector(m_moreIndex), Values(), result);
        Error::Info outcome;
        if (static_cast<uint16_t>(answer.code) > 1) {
            outcome = answer;
        } else {
            outcome = formatReply(lastParameter(m_moreArgs), result, reply);
        }
        if (outcome.code != Error::NoError) Error::Signal(outcome);
        m_getMoreBytes = answer.code == Error::MoreReplyPending;
        // A reply in pieces is terminated like one in a single piece once its last piece is out.
        if (!m_getMoreBytes) reply.push_back('\n');
        return reply;
    }

    if (message.size() > MaxMessageLength) {
        Error::Signal(Error::Info(Error::SyntaxError, "Command too long"));
        return reply;
    }

    std::size_t const nUnits = splitUnitsInto(message, m_units);
    for (std::size_t k = 0; k < nUnits; ++k) {
        if (m_units[k].m_isQuery) {
            reply.reserve(ReplyReserve);
            break;
        }
    }

    Error::Info error;
    bool queryFound = false;
    for (std::size_t k = 0; k < nUnits && error.code == Error::NoError; ++k) {
        Request const& unit = m_units[k];
        Command* command = commands.resolve(unit.m_header, m_index);
        if (command == nullptr) {
            error = Error::Info(Error::UndefinedHeader, unit.m_header);
            break;
        }
        if (m_index.empty()) m_index.push_back(0);
        if (unit.m_isQuery) queryFound = true;

        m_values.clear();
        error = processArguments(command, unit, m_values);
        if (error.code != Error::NoError) break;

        auto const& parameters = command->m_args.m_parameters;
        std::size_t max = parameters.size();
        std::size_t min = static_cast<std::size_t>(
            std::count_if(parameters.begin(), parameters.end(),
                          [](Parameter const* p) { return !p->isOptional(); }));
        std::size_t const count = m_values.size();

        if (unit.m_isQuery) {
            if (!command->m_query) {
                error = Error::Info(Error::SyntaxError, "Query not allowed");
                break;
            }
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
            if (count < min) {
                error = Error::Info(Error::MissingParameter, nullptr);
            } else if (count > max) {
                error = Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
            } else {
                Value result;
                Error::Info const answer = command->m_query(&command->m_args, m_index, m_values, result);
                m_getMoreBytes = answer.code == Error::MoreReplyPending;
                if (static_cast<uint16_t>(answer.code) > 1) {
                    error = answer;
                } else {
                    error = formatReply(lastParameter(&command->m_args), result, reply);
                }
                if (m_getMoreBytes) {
                    m_GetfuncForMoreBytes = command->m_query;
                    m_moreArgs = &command->m_args;
                    m_moreIndex = m_index;
                }
            }
        } else {
            if (!command->m_set) {
                error = Error::Info(Error::SyntaxError, "Set not allowed");
                break;
            }
            bool const event = !parameters.empty() && parameters.front()->m_type == ParaType::Event;
            bool const list = !parameters.empty() && isListType(parameters.back()->m_type);
            if (count < min && m_setMoreBytes == 0 && !event) {
                error = Error::Info(Error::MissingParameter, nullptr);
            } else if (count > max && !list) {
                error = Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
            } else {
                error = command->m_set(&command->m_args, m_index, m_values);
                if (m_setMoreBytes != 0) {
                    m_SetfuncForMoreBytes = command->m_set;
                    m_moreArgs = &command->m_args;
                    m_moreIndex = m_index;
                }
            }
        }
    }

    if (error.code != Error::NoError) Error::Signal(error);
    if (queryFound && !m_getMoreBytes) reply.push_back('\n');
    return reply;
}

Error::Info ScpiParser::processArguments(Command* command, const Request& unit, Values& values) {
    Error::Info result;
    m_setMoreBytes = 0;
    m_SetfuncForMoreBytes = nullptr;

    auto const& parameters = command->m_args.m_parameters;
    auto const& arguments = unit.m_arguments;
    std::vector<int32_t> keywords;  // collected elements of a keyword list
    std::vector<uint8_t> bytes;     // collected elements of a byte list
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
                result = static_cast<IntParameter*>(parameter)->validateAndConvert(toString(arg), number);
                if (result.code == Error::NoError) values.emplace_back(number);
            }
            break;
        case ParaType::Mnemonic: {
            int32_t number = 0;
            result = static_cast<MnemonicParameter*>(parameter)->validateAndConvert(toString(arg), number);
            if (result.code == Error::NoError) values.emplace_back(number);
            break;
        }
        case ParaType::String: {
            std::string text;
            result = static_cast<StringParameter*>(parameter)->validateAndConvert(toString(arg), text);
            if (result.code == Error::NoError) values.emplace_back(std::move(text));
            break;
        }
        case ParaType::MnemonicList: {
            int32_t number = 0;
            result = static_cast<MnemonicListParameter*>(parameter)->validateAndConvert(toString(arg), number);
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
                    std::vector<uint8_t> block;
                    result = list->validateAndConvertList(arg, block);
                    if (result.code == Error::NoError) bytes.insert(bytes.end(), block.begin(), block.end());
                }
            } else {
                uint8_t byte = 0;
                if (bytes.empty()) bytes.reserve(arguments.size() - a);
                result = list->validateAndConvert(toString(arg), byte);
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
        appendInteger(*number, reply);
        return Error::Info();
    }
    case ParaType::Mnemonic: {
        auto const* number = std::get_if<int32_t>(&value);
        if (number == nullptr) return wrongReplyValue();
        auto const* keywords = static_cast<MnemonicParameter*>(parameter);
        appendText(keywords->LookupByValue(*number, false), reply);
        return Error::Info();
    }
    case ParaType::String: {
        auto const* text = std::get_if<std::string>(&value);
        if (text == nullptr) return wrongReplyValue();
        char const delimiter = static_cast<StringParameter*>(parameter)->getOutDelim();
        if (!reply.empty()) reply.push_back(',');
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
            for (int32_t number : list->getDefault()) appendText(list->LookupByValue(number, false), reply);
        } else {
            for (int32_t number : *numbers) appendText(list->LookupByValue(number, false), reply);
        }
        return Error::Info();
    }
    case ParaType::ByteList: {
        auto const* bytes = std::get_if<std::vector<uint8_t>>(&value);
        if (bytes == nullptr) return wrongReplyValue();
        // A reply in pieces carries the handler's own header in its first piece.
        if (!m_getMoreBytes) {
            // '#', the number of digits of the count, the count.
            char header[2 + 20];
            char* const end = std::to_chars(header + 2, header + sizeof header, bytes->size()).ptr;
            header[0] = '#';
            header[1] = static_cast<char>('0' + (end - (header + 2)));
            reply.insert(reply.end(), header, end);
        }
        reply.insert(reply.end(), bytes->begin(), bytes->end());
        return Error::Info();
    }
    default:
        return unhandledDataType();
    }
}
