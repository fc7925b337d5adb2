// Executes SCPI program messages for one remote channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ScpiParser/Command.h"
#include "ScpiParser/ParseScratch.h"
#include "ScpiParser/Types.h"

// One program message unit after splitting.
struct Request {
    std::string m_header;               // path applied, '?' removed
    std::vector<ByteView> m_arguments;  // views into the received message
    bool m_isQuery = false;
};

// Cuts a program message into its units (path applied) in message order; units is replaced.
void splitUnits(ByteView message, std::vector<Request>& units);
// The same, reusing the first entries of pool (their strings and vectors keep their capacity);
// returns the number of units, entries behind it are stale.
std::size_t splitUnitsInto(ByteView message, std::vector<Request>& pool);

// Where a reply in pieces stands (a memory read, the help listing). Each parser keeps its own,
// so a reply one channel is reading is never moved on by another; a query that starts a reply
// finds it cleared.
struct ReplyCursor {
    uint32_t position = 0;
    uint32_t rest = 0;
};

class ScpiParser {
public:
    ScpiParser();
    ScpiParser(ScpiParser const&) = delete;
    ScpiParser& operator=(ScpiParser const&) = delete;

    // Splits, resolves and executes one message and appends its reply bytes to `reply` (never
    // clears it). Errors never leave the call: the first error of a message goes to the error
    // queue. While m_getMoreBytes is true the caller polls with "dummy" for the rest.
    void parse(Commands& commands, ByteView message, std::vector<uint8_t>& reply);
    // The same into a new vector.
    std::vector<uint8_t> parse(Commands& commands, ByteView message);
    // Bytes the channel received inside a definite-length block: the set handler waiting for
    // the block takes up to the count it still expects; other bytes are thrown away. They are
    // never parsed as commands. `cut`: the message ended before the block, whose unit is then
    // refused with -161 and gets none of these bytes.
    void takeBlockData(ByteView piece, bool cut);
    // The channel went back to text: a block still expected here will not come.
    void endBlock() { m_setMoreBytes = 0; }
    // The host will never read the rest of the reply (a new session, a device clear, an
    // aborted read): its pieces, the units waiting behind it and a block still expected go.
    void abandonReply();
    // The reply cursor of the parser whose parse is running; a handler called outside a parse
    // gets one of its own.
    static ReplyCursor& replyCursor();

    Error::Info processArguments(Command* command, const Request& unit, Values& values);
    Error::Info formatReply(Parameter* parameter, const Value& value, std::vector<uint8_t>& reply);
    Error::Info setValueParser(ArgList* args, const IndexVector& index, const Values& values);
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result);

    uint8_t m_byteOrder = 0;   // FORMat:BORDer: 0 NORMal, 1 SWAPped
    uint8_t m_dataFormat = 0;  // FORMat:DATA: 0 ASCii, 1 PACKed
    uint32_t m_setMoreBytes = 0;
    SetHandler m_SetfuncForMoreBytes;
    bool m_bBlockTaken = false;  // the unit's set handler accepted the block it announced
    ArgList* m_moreArgs = nullptr;
    IndexVector m_moreIndex;
    QueryHandler m_GetfuncForMoreBytes;
    bool m_getMoreBytes = false;
    SetHandler m_setValueParserFunc;
    QueryHandler m_getValueParserFunc;
    // Bytes one parse call may append before it leaves the remaining units of the message to
    // the next "dummy" polls, and bytes it may append at all (a unit whose reply would pass it
    // is taken back and refused with -223). Both count this call's bytes only.
    std::size_t m_nReplySoftLimit = SIZE_MAX;
    std::size_t m_nReplyHardLimit = SIZE_MAX;

private:
    // A longer program message is refused whole with -102 "Command too long".
    static constexpr std::size_t MaxMessageLength = 100;

    // The steps marked inline run on every message's path; they are defined in ScpiParser.cpp,
    // the only file that calls them, and compile into their callers.
    // Splits `message` and runs its units from `first` on.
    inline void runMessage(Commands& commands, ByteView message, std::size_t first,
                           std::vector<uint8_t>& reply);
    // Runs units [first, m_nUnits) of the split message; ends the message or defers its rest.
    void runUnits(Commands& commands, std::size_t first, std::vector<uint8_t>& reply);
    Error::Info runUnit(Commands& commands, const Request& unit, std::vector<uint8_t>& reply);
    inline Error::Info runQuery(Command& command, std::vector<uint8_t>& reply);
    inline Error::Info runSet(Command& command);
    // Calls the query handler with the unit's values and formats its result into the reply.
    inline Error::Info askQuery(Command& command, std::vector<uint8_t>& reply);
    // A handler's error, or the reply formatted from its result.
    inline Error::Info formatAnswer(const Error::Info& answer, Parameter* parameter,
                                    std::vector<uint8_t>& reply);
    // The command whose handler the following calls continue (a block, a reply in pieces).
    void keepForContinuation(Command& command);
    // The next piece of a reply in pieces, then the units that wait behind it.
    void continueReply(Commands& commands, std::vector<uint8_t>& reply);
    // Asks the kept query handler for the next piece; code 1: further pieces follow.
    inline Error::Info nextPiece(std::vector<uint8_t>& reply);
    // The units that waited behind a reply run now; without any the message ends.
    inline void resumeDeferredUnits(Commands& commands, std::vector<uint8_t>& reply);
    // Keeps a copy of the message so that units from `next` on run in a later call.
    void deferUnits(std::size_t next, std::vector<uint8_t>& reply);
    void endMessage(const Error::Info& error, std::vector<uint8_t>& reply);
    // No further piece is asked for.
    void stopPieces() {
        m_getMoreBytes = false;
        m_bPiecePending = false;
    }
    // No further piece, and the units behind the reply go.
    void dropPendingReply() {
        stopPieces();
        m_nDeferredUnit = 0;
    }
    // Passes the first bytes of `piece` to the set handler of the block still expected.
    void feedBlock(ByteView piece);
    std::size_t appended(const std::vector<uint8_t>& reply) const { return reply.size() - m_nReplyBase; }
    // This unit's reply would take the call past the hard limit (one byte kept for the line feed).
    bool overHardLimit(const std::vector<uint8_t>& reply) const;
    // A successful reply from `start` on that passes the hard limit is taken back and refused.
    inline void refuseOverHardLimit(std::vector<uint8_t>& reply, std::size_t start, Error::Info& error);
    bool separatorNeeded(const std::vector<uint8_t>& reply) const {
        return reply.size() > m_nReplyBase || m_bReplyStarted;
    }

    // Steps of processArguments.
    // A new unit ends any earlier block continuation, and its lists start empty.
    inline void startArguments(ArgList& args);
    // A block that announced more bytes than arrived: the last parameter waits for the rest in
    // the following messages; any other parameter is refused.
    inline void checkBlockComplete(const Parameter& parameter, ByteView argument, bool last,
                                   Error::Info& result);
    // The elements a list parameter collected become one value.
    inline void appendCollectedList(Values& values);

    // Working storage of parse, kept across calls so that the common path does not allocate.
    std::vector<Request> m_units;
    std::size_t m_nUnits = 0;
    Values m_values;
    IndexVector m_index;
    Value m_result;
    ParseScratch m_scratch;

    ByteView m_message;            // the message being split (valid during the call only)
    std::size_t m_nReplyBase = 0;  // reply size when this call began
    bool m_bReplyStarted = false;  // an earlier call already sent bytes of this message's reply
    bool m_bQueryFound = false;    // the message has a query whose header was found
    bool m_bPiecePending = false;  // m_GetfuncForMoreBytes gives the next piece
    // Units waiting behind a reply in pieces or a soft limit: a copy of the message and the
    // position of the first of them (0: none).
    char m_deferredMessage[MaxMessageLength] = {};
    std::size_t m_nDeferredLength = 0;
    std::size_t m_nDeferredUnit = 0;
    ReplyCursor m_replyCursor;
    static ScpiParser* s_pRunning;
};

// Appends ',' when the reply is not empty, then the text.
void appendStringToVector(const std::string& text, std::vector<uint8_t>& reply);
