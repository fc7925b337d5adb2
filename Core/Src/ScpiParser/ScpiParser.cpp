#include "ScpiParser/ScpiParser.h"

#include <algorithm>
#include <charconv>

#include "STMAssert.h"
#include "SecretMask.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/Utilities.h"

namespace {

// Two characters decide: "#15hello" counts as a block, while "#HFF" does not, because a letter
// follows the '#'.
bool isBlock(ByteView arg) {
    return arg.size() >= 2 && arg[0] == '#' && arg[1] >= '0' && arg[1] <= '9';
}

// The last parameter of a command describes its reply. Null comes back for a command without
// parameters, and formatReply turns that into an error.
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

// The caller decides on the comma before anything is appended, since the text itself changes the
// reply size that separatorNeeded looks at.
void appendText(std::string_view text, bool separator, std::vector<uint8_t>& reply) {
    if (separator) reply.push_back(',');
    reply.insert(reply.end(), text.begin(), text.end());
}

void appendInteger(int32_t value, bool separator, std::vector<uint8_t>& reply) {
    // The longest int32_t text, -2147483648, has 11 characters, so the conversion cannot run out
    // of room. No terminator is written; the length comes from the end pointer.
    char digits[12];
    auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    appendText(std::string_view(digits, static_cast<std::size_t>(end - digits)), separator, reply);
}

// The header is the unit's text up to its first blank: a service code behind a TAB is part of
// it, and the entry is read by every client.
Error::Info undefinedHeader(const std::string& header) {
    Error::Info undefined(Error::UndefinedHeader, header);
    Secrets::maskUnlockCode(undefined.text);
    return undefined;
}

// How many values a command takes: one per parameter at most, one per required one at least.
struct ValueCount {
    std::size_t min = 0;
    std::size_t max = 0;
};

ValueCount valueCountOf(const ArgList& args) {
    ValueCount count{0, args.m_parameters.size()};
    for (Parameter const* p : args.m_parameters)
        if (!p->isOptional()) ++count.min;
    return count;
}

// A query's last parameter describes the reply, not an input, unless the query's only value
// names MIN, MAX or DEF.
Error::errnumber queryCountError(const ArgList& args, const Values& values) {
    ValueCount allowed = valueCountOf(args);
    if (allowed.min > 0) {
        --allowed.min;
        --allowed.max;
    }
    std::size_t const count = values.size();
    if (count == 1 && args.m_parameters.size() == 1 && getParaTypeOf(values[0]) == ParaType::String &&
        isMinMaxDef(std::get<std::string>(values[0]))) {
        ++allowed.min;
        ++allowed.max;
    }
    if (count < allowed.min) return Error::MissingParameter;
    if (count > allowed.max) return Error::UnexpectedNumberOfParameters;
    return Error::NoError;
}

// A set may miss values while block data is still to come or when it is an event; a list at
// the end takes any number of them.
Error::errnumber setCountError(const ArgList& args, std::size_t count, bool blockPending) {
    ValueCount const allowed = valueCountOf(args);
    auto const& parameters = args.m_parameters;
    bool const event = !parameters.empty() && parameters.front()->m_type == ParaType::Event;
    bool const list = !parameters.empty() && isListType(parameters.back()->m_type);
    if (count < allowed.min && !blockPending && !event) return Error::MissingParameter;
    if (count > allowed.max && !list) return Error::UnexpectedNumberOfParameters;
    return Error::NoError;
}

// Conversions of one argument by its parameter's kind: a scalar is appended to the values only
// when it converts; a list element is collected only when it converts.

Error::Info convertInteger(const IntParameter& parameter, ByteView arg, Values& values) {
    if (isMinMaxDef(arg)) {
        values.emplace_back(str_toupper(toString(arg)));
        return Error::Info();
    }
    int32_t number = 0;
    Error::Info result = parameter.validateAndConvert(arg, number);
    if (result.code == Error::NoError) values.emplace_back(number);
    return result;
}

Error::Info convertKeyword(const MnemonicParameter& parameter, ByteView arg, Values& values) {
    int32_t number = 0;
    Error::Info result = parameter.validateAndConvert(arg, number);
    if (result.code == Error::NoError) values.emplace_back(number);
    return result;
}

Error::Info convertText(const StringParameter& parameter, ByteView arg, Values& values) {
    std::string text;
    Error::Info result = parameter.validateAndConvert(arg, text);
    if (result.code == Error::NoError) values.emplace_back(std::move(text));
    return result;
}

// `remaining`: the arguments from this one on, which the list takes all.
Error::Info collectKeyword(const MnemonicListParameter& parameter, ByteView arg,
                           std::size_t remaining, std::vector<int32_t>& keywords) {
    int32_t number = 0;
    Error::Info result = parameter.validateAndConvert(arg, number);
    // One allocation for all the list's arguments.
    if (keywords.empty()) keywords.reserve(remaining);
    if (result.code == Error::NoError) keywords.push_back(number);
    return result;
}

// A block is converted whole, raw bytes with their '#' header; a further block goes through
// the spare buffer so that a refused one adds nothing.
Error::Info collectBlock(ByteListParameter& parameter, ByteView arg, ParseScratch& scratch) {
    if (scratch.m_bytes.empty()) {
        Error::Info result = parameter.validateAndConvertList(arg, scratch.m_bytes);
        if (result.code != Error::NoError) scratch.m_bytes.clear();
        return result;
    }
    Error::Info result = parameter.validateAndConvertList(arg, scratch.m_block);
    if (result.code == Error::NoError)
        scratch.m_bytes.insert(scratch.m_bytes.end(), scratch.m_block.begin(), scratch.m_block.end());
    return result;
}

Error::Info collectByte(const ByteListParameter& parameter, ByteView arg, std::size_t remaining,
                        std::vector<uint8_t>& bytes) {
    uint8_t byte = 0;
    if (bytes.empty()) bytes.reserve(remaining);
    Error::Info result = parameter.validateAndConvert(arg, byte);
    if (result.code == Error::NoError) bytes.push_back(byte);
    return result;
}

// A block argument is converted as a block, any other as one byte.
Error::Info collectBytes(ByteListParameter& parameter, ByteView arg, std::size_t remaining,
                         ParseScratch& scratch) {
    if (isBlock(arg)) return collectBlock(parameter, arg, scratch);
    return collectByte(parameter, arg, remaining, scratch.m_bytes);
}

Error::Info convertArgument(Parameter& parameter, ByteView arg, std::size_t remaining, Values& values,
                            ParseScratch& scratch) {
    switch (parameter.m_type) {
    case ParaType::Int: return convertInteger(static_cast<IntParameter&>(parameter), arg, values);
    case ParaType::Mnemonic: return convertKeyword(static_cast<MnemonicParameter&>(parameter), arg, values);
    case ParaType::String: return convertText(static_cast<StringParameter&>(parameter), arg, values);
    case ParaType::MnemonicList: {
        auto const& list = static_cast<MnemonicListParameter&>(parameter);
        return collectKeyword(list, arg, remaining, scratch.m_keywords);
    }
    case ParaType::ByteList:
        return collectBytes(static_cast<ByteListParameter&>(parameter), arg, remaining, scratch);
    case ParaType::Event: return Error::Info();  // consumed and ignored
    default: return unhandledDataType();
    }
}

// Reply forms by the kind of the parameter that describes the reply. A value of another
// alternative than the kind's is refused.

Error::Info replyInteger(const Value& value, bool separator, std::vector<uint8_t>& reply) {
    auto const* number = std::get_if<int32_t>(&value);
    if (number == nullptr) return wrongReplyValue();
    appendInteger(*number, separator, reply);
    return Error::Info();
}

Error::Info replyKeyword(const MnemonicParameter& parameter, const Value& value, bool separator,
                         std::vector<uint8_t>& reply) {
    auto const* number = std::get_if<int32_t>(&value);
    if (number == nullptr) return wrongReplyValue();
    appendText(parameter.shortFormOf(*number), separator, reply);
    return Error::Info();
}

// Between two reply delimiters, nothing inside escaped.
Error::Info replyText(const StringParameter& parameter, const Value& value, bool separator,
                      std::vector<uint8_t>& reply) {
    auto const* text = std::get_if<std::string>(&value);
    if (text == nullptr) return wrongReplyValue();
    char const delimiter = parameter.getOutDelim();
    if (separator) reply.push_back(',');
    reply.push_back(static_cast<uint8_t>(delimiter));
    reply.insert(reply.end(), text->begin(), text->end());
    reply.push_back(static_cast<uint8_t>(delimiter));
    return Error::Info();
}

// Each element's keyword, separated by commas; an empty list replies the parameter's default.
Error::Info replyKeywordList(const MnemonicListParameter& parameter, const Value& value, bool separator,
                             std::vector<uint8_t>& reply) {
    auto const* numbers = std::get_if<std::vector<int32_t>>(&value);
    if (numbers == nullptr) return wrongReplyValue();
    for (int32_t number : numbers->empty() ? parameter.m_default : *numbers) {
        std::string_view const keyword = parameter.shortFormOf(number);
        appendText(keyword, separator, reply);
        // Once the reply holds bytes, every further element follows a comma.
        separator = separator || !keyword.empty();
    }
    return Error::Info();
}

// A definite-length block, written straight after what the reply holds. A reply in pieces
// carries the handler's own header in its first piece.
Error::Info replyBlock(const Value& value, bool header, std::vector<uint8_t>& reply) {
    auto const* bytes = std::get_if<std::vector<uint8_t>>(&value);
    if (bytes == nullptr) return wrongReplyValue();
    if (header) appendBlockHeader(reply, static_cast<uint32_t>(bytes->size()));
    reply.insert(reply.end(), bytes->begin(), bytes->end());
    return Error::Info();
}

}  // namespace

// Unlike separatorNeeded, this looks at the whole vector, so bytes from before the current parse
// call bring a comma too.
void appendStringToVector(const std::string& text, std::vector<uint8_t>& reply) {
    appendText(text, !reply.empty(), reply);
}

ScpiParser::ScpiParser() {
    // Both handlers capture this, so they are tied to the address of this object; a copied parser
    // would still change the settings of the first one.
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
    dropPendingReply();
    m_setMoreBytes = 0;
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
    runMessage(commands, message, 0, reply);
}

void ScpiParser::feedBlock(ByteView piece) {
    std::size_t const n = std::min<std::size_t>(piece.size(), m_setMoreBytes);
    // Without a handler (the unit that announced the block did not run its set handler) the
    // announced bytes are swallowed as they arrive, so block data is never parsed as commands.
    if (!m_SetfuncForMoreBytes) return;
    m_scratch.recycle(m_values);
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
    // feedBlock needs the count as it was before this piece, so the subtraction follows it.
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
        if (!m_GetfuncForMoreBytes) {  // assertions switched off: end the pending reply
            dropPendingReply();
            return;
        }
        Error::Info const outcome = nextPiece(reply);
        if (outcome.code == Error::MoreReplyPending) return;  // m_getMoreBytes stays set
        if (outcome.code != Error::NoError) {
            // The message ends at its first error; units behind the reply are dropped.
            dropPendingReply();
            endMessage(outcome, reply);
            return;
        }
        m_bPiecePending = false;
    }
    m_getMoreBytes = false;
    resumeDeferredUnits(commands, reply);
}

inline Error::Info ScpiParser::nextPiece(std::vector<uint8_t>& reply) {
    std::size_t const pieceStart = reply.size();
    // A piece continues the block: no separator in front of it.
    bool const started = m_bReplyStarted;
    m_bReplyStarted = false;
    m_scratch.recycle(m_values);
    Parameter* const parameter = lastParameter(m_moreArgs);
    m_scratch.lendResult(parameter, m_result);
    Error::Info const answer = m_GetfuncForMoreBytes(m_moreArgs, m_moreIndex, m_values, m_result);
    bool const more = answer.code == Error::MoreReplyPending;
    Error::Info outcome = formatAnswer(answer, parameter, reply);
    m_scratch.keepResult(m_result);
    m_bReplyStarted = started || reply.size() > pieceStart;
    refuseOverHardLimit(reply, pieceStart, outcome);
    if (outcome.code == Error::NoError && more) outcome.code = Error::MoreReplyPending;
    return outcome;
}

inline void ScpiParser::resumeDeferredUnits(Commands& commands, std::vector<uint8_t>& reply) {
    if (m_nDeferredUnit == 0) {
        endMessage(Error::Info(), reply);
        return;
    }
    std::size_t const next = m_nDeferredUnit;
    m_nDeferredUnit = 0;
    runMessage(commands, ByteView(m_deferredMessage, m_nDeferredLength), next, reply);
}

inline void ScpiParser::runMessage(Commands& commands, ByteView message, std::size_t first,
                                   std::vector<uint8_t>& reply) {
    m_message = message;
    m_nUnits = splitUnitsInto(message, m_units);
    runUnits(commands, first, reply);
}

void ScpiParser::runUnits(Commands& commands, std::size_t first, std::vector<uint8_t>& reply) {
    Error::Info error;
    for (std::size_t k = first; k < m_nUnits; ++k) {
        std::size_t const unitStart = reply.size();
        error = runUnit(commands, m_units[k], reply);
        refuseOverHardLimit(reply, unitStart, error);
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
    // At least one unit has run before a deferral, so a stored position is 1 or more and 0 is free
    // to mean that nothing waits.
    m_nDeferredUnit = next;
    // An earlier call's flag must survive, since this call may have appended nothing itself.
    m_bReplyStarted = m_bReplyStarted || reply.size() > m_nReplyBase;
}

void ScpiParser::endMessage(const Error::Info& error, std::vector<uint8_t>& reply) {
    if (error.code != Error::NoError) Error::Signal(error);
    // A query that was found but failed still gets its line feed, so its reply can be a bare line
    // end. An unknown header does not set the flag.
    if (m_bQueryFound) reply.push_back('\n');
    m_bReplyStarted = false;
    m_nDeferredUnit = 0;
}

bool ScpiParser::overHardLimit(const std::vector<uint8_t>& reply) const {
    // The extra byte is the line feed: with a limit of 100, 99 reply bytes pass and 100 are
    // refused. SIZE_MAX switches the check off.
    return m_nReplyHardLimit != SIZE_MAX && appended(reply) + 1 > m_nReplyHardLimit;
}

inline void ScpiParser::refuseOverHardLimit(std::vector<uint8_t>& reply, std::size_t start,
                                            Error::Info& error) {
    if (error.code != Error::NoError || !overHardLimit(reply)) return;
    reply.resize(start);
    error = Error::Info(Error::TooMuchData, nullptr);
    stopPieces();
}

Error::Info ScpiParser::runUnit(Commands& commands, const Request& unit, std::vector<uint8_t>& reply) {
    Command* const command = commands.resolve(unit.m_header, m_index);
    if (command == nullptr) return undefinedHeader(unit.m_header);
    if (m_index.empty()) m_index.push_back(0);
    if (unit.m_isQuery) m_bQueryFound = true;
    m_scratch.recycle(m_values);
    Error::Info error = processArguments(command, unit, m_values);
    if (error.code != Error::NoError) return error;
    return unit.m_isQuery ? runQuery(*command, reply) : runSet(*command);
}

inline Error::Info ScpiParser::runQuery(Command& command, std::vector<uint8_t>& reply) {
    if (!command.m_query) return Error::Info(Error::SyntaxError, "Query not allowed");
    Error::errnumber const count = queryCountError(command.m_args, m_values);
    if (count != Error::NoError) return Error::Info(count, nullptr);
    Error::Info error = askQuery(command, reply);
    if (m_getMoreBytes) {
        m_GetfuncForMoreBytes = command.m_query;
        keepForContinuation(command);
    }
    if (error.code != Error::NoError) stopPieces();
    return error;
}

inline Error::Info ScpiParser::askQuery(Command& command, std::vector<uint8_t>& reply) {
    Parameter* const replyParameter = lastParameter(&command.m_args);
    m_scratch.lendResult(replyParameter, m_result);
    m_replyCursor = {};  // a reply in pieces starts here; one before it is over
    Error::Info const answer = command.m_query(&command.m_args, m_index, m_values, m_result);
    m_getMoreBytes = answer.code == Error::MoreReplyPending;
    m_bPiecePending = m_getMoreBytes;
    Error::Info error = formatAnswer(answer, replyParameter, reply);
    m_scratch.keepResult(m_result);
    return error;
}

inline Error::Info ScpiParser::formatAnswer(const Error::Info& answer, Parameter* parameter,
                                             std::vector<uint8_t>& reply) {
    if (static_cast<uint16_t>(answer.code) > 1) return answer;
    return formatReply(parameter, m_result, reply);
}

inline Error::Info ScpiParser::runSet(Command& command) {
    if (!command.m_set) return Error::Info(Error::SyntaxError, "Set not allowed");
    Error::errnumber const count = setCountError(command.m_args, m_values.size(), m_setMoreBytes != 0);
    if (count != Error::NoError) return Error::Info(count, nullptr);
    Error::Info error = command.m_set(&command.m_args, m_index, m_values);
    m_bBlockTaken = error.code == Error::NoError;
    if (m_setMoreBytes != 0) {
        m_SetfuncForMoreBytes = command.m_set;
        keepForContinuation(command);
    }
    return error;
}

void ScpiParser::keepForContinuation(Command& command) {
    m_moreArgs = &command.m_args;
    m_moreIndex = m_index;
}

Error::Info ScpiParser::processArguments(Command* command, const Request& unit, Values& values) {
    startArguments(command->m_args);
    auto const& parameters = command->m_args.m_parameters;
    auto const& arguments = unit.m_arguments;
    Error::Info result;
    std::size_t p = 0;
    for (std::size_t a = 0; result.code == Error::NoError; ++a) {
        if (a == arguments.size()) {
            appendCollectedList(values);
            break;
        }
        if (p == parameters.size()) {
            result = Error::Info(Error::UnexpectedNumberOfParameters, nullptr);
            break;
        }
        Parameter& parameter = *parameters[p];
        result = convertArgument(parameter, arguments[a], arguments.size() - a, values, m_scratch);
        checkBlockComplete(parameter, arguments[a], p + 1 == parameters.size(), result);
        // A list parameter takes all remaining arguments.
        if (!isListType(parameter.m_type)) ++p;
    }
    return result;
}

inline void ScpiParser::startArguments(ArgList& args) {
    m_setMoreBytes = 0;
    m_SetfuncForMoreBytes = nullptr;
    m_bBlockTaken = false;
    // A count of block bytes left by an earlier unit's unfinished block says nothing about this
    // unit: only this unit's block conversion may set it.
    for (Parameter* parameter : args.m_parameters) parameter->m_pendingBlockBytes = 0;
    m_scratch.m_keywords.clear();
    m_scratch.m_bytes.clear();
}

inline void ScpiParser::checkBlockComplete(const Parameter& parameter, ByteView argument, bool last,
                                           Error::Info& result) {
    // Only this argument's block conversion tells about missing block bytes; a count left from
    // an earlier command's block must not swallow the next message.
    if (parameter.m_pendingBlockBytes == 0 || parameter.m_type != ParaType::ByteList) return;
    if (!isBlock(argument)) return;
    if (last) m_setMoreBytes = parameter.m_pendingBlockBytes;
    else result = Error::Info(Error::SyntaxError, "Too few DBL data");
}

inline void ScpiParser::appendCollectedList(Values& values) {
    if (!m_scratch.m_keywords.empty()) {
        values.emplace_back(std::move(m_scratch.m_keywords));
    } else if (!m_scratch.m_bytes.empty()) {
        values.emplace_back(std::move(m_scratch.m_bytes));
    }
}

// The parameter's m_id picks the setting: 0 stores the byte order, 1 the data format. Other ids,
// missing values and values that are not integers change nothing and still report success.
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

// Mirrors setValueParser. For another id the result stays as prepareResult left it, and
// formatReply then refuses it for an integer or keyword parameter.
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
    case ParaType::Int: return replyInteger(value, separatorNeeded(reply), reply);
    case ParaType::Mnemonic:
        return replyKeyword(*static_cast<MnemonicParameter*>(parameter), value, separatorNeeded(reply),
                            reply);
    case ParaType::String:
        return replyText(*static_cast<StringParameter*>(parameter), value, separatorNeeded(reply), reply);
    case ParaType::MnemonicList:
        return replyKeywordList(*static_cast<MnemonicListParameter*>(parameter), value,
                                separatorNeeded(reply), reply);
    case ParaType::ByteList: return replyBlock(value, !m_getMoreBytes, reply);
    default: return unhandledDataType();
    }
}
