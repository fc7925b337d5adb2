// Shared value and handler types of the command engine and the parameter model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ScpiError.h"

// Bytes of a received message; a view stays valid only while the message does.
using ByteView = std::string_view;

// Zero-based element numbers taken from the numeric header suffixes.
using IndexVector = std::vector<uint32_t>;

// The 0 an event parameter hands to its update function. A type of its own keeps it a distinct
// alternative of Value even where int32_t and int are the same type.
struct EventValue {
    int value = 0;
    friend bool operator==(EventValue, EventValue) = default;
};

// The value holder that travels between parser, parameters and handlers.
using Value = std::variant<std::monostate,            // empty
                           int32_t,                   // integer, keyword number
                           EventValue,                // event
                           double,                    // classification only
                           std::string,               // strings; MIN/MAX/DEF keywords
                           ByteView,                  // raw continuation bytes of a block
                           std::vector<int32_t>,      // keyword lists
                           std::vector<double>,       // double lists
                           std::vector<std::string>,  // string lists
                           std::vector<uint8_t>>;     // byte lists, blocks
using Values = std::vector<Value>;

// Kind tag of a parameter. The numbers are fixed: 4..8 are the list kinds.
enum class ParaType : uint32_t {
    Int = 0,
    Double = 1,
    Mnemonic = 2,
    String = 3,
    IntList = 4,
    DoubleList = 5,
    MnemonicList = 6,
    StringList = 7,
    ByteList = 8,
    Event = 9,
    Invalid = 10,
};

bool isListType(ParaType type);
// Int for an integer, Double for a double, String for a string, Invalid for anything else.
ParaType getParaTypeOf(const Value& value);

class Parameter;
class ArgList;

// The two callable kinds of a command.
using SetHandler = std::function<Error::Info(ArgList*, const IndexVector&, const Values&)>;
using QueryHandler =
    std::function<Error::Info(ArgList*, const IndexVector&, const Values&, Value& result)>;

// Application hook that runs before a parameter stores a value; true means it took over.
using UpdateFunction = bool (*)(Parameter* parameter, const Value& value, const IndexVector& index,
                                void* context);
