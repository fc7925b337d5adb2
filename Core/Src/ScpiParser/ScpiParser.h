// Executes SCPI program messages for one remote channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ScpiParser/Command.h"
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

class ScpiParser {
public:
    ScpiParser();
    ScpiParser(ScpiParser const&) = delete;
    ScpiParser& operator=(ScpiParser const&) = delete;

    // Splits, resolves and executes one message; returns the reply bytes. Errors never leave the
    // call: the first error of a message goes to the error queue.
    std::vector<uint8_t> parse(Commands& commands, ByteView message);

    Error::Info processArguments(Command* command, const Request& unit, Values& values);
    Error::Info formatReply(Parameter* parameter, const Value& value, std::vector<uint8_t>& reply);
    Error::Info setValueParser(ArgList* args, const IndexVector& index, const Values& values);
    Error::Info getValueParser(ArgList* args, const IndexVector& index, const Values& values,
                               Value& result);

    uint8_t m_byteOrder = 0;   // FORMat:BORDer: 0 NORMal, 1 SWAPped
    uint8_t m_dataFormat = 0;  // FORMat:DATA: 0 ASCii, 1 PACKed
    uint32_t m_setMoreBytes = 0;
    SetHandler m_SetfuncForMoreBytes;
    ArgList* m_moreArgs = nullptr;
    IndexVector m_moreIndex;
    QueryHandler m_GetfuncForMoreBytes;
    bool m_getMoreBytes = false;
    SetHandler m_setValueParserFunc;
    QueryHandler m_getValueParserFunc;

private:
    // Working storage of parse, kept across calls so that the common path does not allocate.
    std::vector<Request> m_units;
    Values m_values;
    IndexVector m_index;
};

// Appends ',' when the reply is not empty, then the text.
void appendStringToVector(const std::string& text, std::vector<uint8_t>& reply);
