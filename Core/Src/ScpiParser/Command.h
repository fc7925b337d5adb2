// One command of the device and the registry that resolves received headers to commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ScpiParser/Parameter.h"
#include "ScpiParser/Types.h"

class Node;

class Command {
public:
    Command(const char* pattern, ArgList args, SetHandler set, QueryHandler query,
            const char* help, const char* webToken)
        : m_name(pattern), m_args(std::move(args)), m_set(std::move(set)),
          m_query(std::move(query)), m_help(help), m_webToken(webToken ? webToken : "") {}

    const char* m_name;  // header pattern, e.g. "PORT<idx>[:STATe]"
    ArgList m_args;
    SetHandler m_set;
    QueryHandler m_query;
    const char* m_help;      // "nodoc" hides the command from the help listing
    const char* m_webToken;  // "" when none
};

class Commands {
public:
    Commands();
    ~Commands();
    // m_systHelpHead is bound to this object.
    Commands(Commands const&) = delete;
    Commands& operator=(Commands const&) = delete;

    // Takes ownership; always returns 0.
    int add(Command* command);
    int makeEntry(const std::string& pattern, Command* command);
    // The command for a received header (null when undefined); index gets the 0-based suffixes
    // (IndexVector::NoElement for an explicit suffix 0).
    Command* lookup(std::string header, IndexVector& index) const;
    // The same on a view: what the parser calls for every unit, without copying the header.
    Command* resolve(std::string_view header, IndexVector& index) const;
    // Position in m_commands of the first command with exactly this token, or -1.
    int lookupWebToken(const std::string& token) const;
    // Query handler of SYSTem:HELP:HEADers: the documented headers, in pieces of ~1200 bytes.
    Error::Info getSystHelpHead(ArgList* args, const IndexVector& index, const Values& values,
                                Value& result);

    QueryHandler m_systHelpHead;
    std::unique_ptr<Node> m_root;
    // Per first character of an element (its low five bits, the same for both cases of a letter):
    // the first edge of the root that starts with it, NoRootEdge for none. A header is matched
    // from there, past the many root edges that start otherwise.
    static constexpr uint8_t NoRootEdge = 0xFF;
    uint8_t m_rootFirst[32];
    std::vector<std::unique_ptr<Command>> m_commands;  // in adding order
};
