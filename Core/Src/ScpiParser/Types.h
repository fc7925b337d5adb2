// Shared value and handler types of the command engine and the parameter model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <string_view>
#include <variant>
#include <vector>

#include "ScpiError.h"

// Bytes of a received message; a view stays valid only while the message does.
using ByteView = std::string_view;

// Zero-based element numbers taken from the numeric header suffixes. Inline storage: an index
// travels with every element access, and headers have at most two suffixes.
class IndexVector {
public:
    static constexpr std::size_t Capacity = 4;
    // The number an explicit suffix 0 gives: not below any dimension, so it addresses nothing.
    static constexpr uint32_t NoElement = UINT32_MAX;
    using value_type = uint32_t;
    using size_type = std::size_t;
    using iterator = uint32_t*;
    using const_iterator = const uint32_t*;
    using reference = uint32_t&;
    using const_reference = const uint32_t&;

    IndexVector() = default;
    IndexVector(std::initializer_list<uint32_t> numbers) {
        for (uint32_t n : numbers) push_back(n);
    }
    explicit IndexVector(const std::vector<uint32_t>& numbers) {
        for (uint32_t n : numbers) push_back(n);
    }

    std::size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    void clear() {
        m_nSize = 0;
        m_bOverflow = false;
    }
    void reserve(std::size_t) {}
    // A suffix beyond the capacity is counted but not kept: such an index fits no parameter.
    void push_back(uint32_t n) {
        if (m_nSize < Capacity) m_numbers[m_nSize++] = n;
        else m_bOverflow = true;
    }
    bool overflowed() const { return m_bOverflow; }
    uint32_t& operator[](std::size_t i) { return m_numbers[i]; }
    uint32_t operator[](std::size_t i) const { return m_numbers[i]; }
    uint32_t front() const { return m_numbers[0]; }
    uint32_t back() const { return m_numbers[m_nSize - 1]; }
    uint32_t* begin() { return m_numbers; }
    uint32_t* end() { return m_numbers + m_nSize; }
    const uint32_t* begin() const { return m_numbers; }
    const uint32_t* end() const { return m_numbers + m_nSize; }

    friend bool operator==(const IndexVector& a, const IndexVector& b) {
        if (a.m_nSize != b.m_nSize || a.m_bOverflow != b.m_bOverflow) return false;
        for (std::size_t i = 0; i < a.m_nSize; ++i)
            if (a.m_numbers[i] != b.m_numbers[i]) return false;
        return true;
    }

private:
    uint32_t m_numbers[Capacity] = {};
    uint8_t m_nSize = 0;
    bool m_bOverflow = false;
};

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

// A reply value's buffer of the wanted kind, emptied, keeping the capacity it already has: query
// handlers fill it instead of building a new string or list for every reply.
std::string& textResult(Value& result);
std::vector<int32_t>& keywordListResult(Value& result);
std::vector<uint8_t>& byteListResult(Value& result);
// Int for an integer, Double for a double, String for a string, Invalid for anything else.
ParaType getParaTypeOf(const Value& value);

class Parameter;
class ArgList;

// A callable stored inline: a function pointer, or a small trivially copyable function object
// (a lambda that captures a pointer or two). Copying one is a plain copy of a few words, so the
// main loop can install handlers before every command without allocating.
template <typename Signature>
class InlineHandler;

template <typename R, typename... Args>
class InlineHandler<R(Args...)> {
public:
    InlineHandler() = default;
    InlineHandler(std::nullptr_t) {}
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineHandler> &&
                                          std::is_invocable_r_v<R, const std::decay_t<F>&, Args...>>>
    InlineHandler(F function) {
        using Stored = std::decay_t<F>;
        static_assert(sizeof(Stored) <= sizeof(m_storage), "handler object too large to store inline");
        static_assert(alignof(Stored) <= alignof(void*), "handler object alignment too strict");
        static_assert(std::is_trivially_copyable_v<Stored>, "handler object must be trivially copyable");
        if constexpr (std::is_pointer_v<Stored>) {
            if (function == nullptr) return;
        }
        std::memcpy(m_storage, static_cast<const void*>(&function), sizeof(Stored));
        m_pCall = [](const void* storage, Args... args) -> R {
            Stored const* object = static_cast<Stored const*>(storage);
            return (*object)(static_cast<Args>(args)...);
        };
    }

    explicit operator bool() const { return m_pCall != nullptr; }
    R operator()(Args... args) const { return m_pCall(m_storage, static_cast<Args>(args)...); }

private:
    R (*m_pCall)(const void*, Args...) = nullptr;
    alignas(void*) unsigned char m_storage[2 * sizeof(void*)] = {};
};

// The two callable kinds of a command.
using SetHandler = InlineHandler<Error::Info(ArgList*, const IndexVector&, const Values&)>;
using QueryHandler =
    InlineHandler<Error::Info(ArgList*, const IndexVector&, const Values&, Value& result)>;

// Application hook that runs before a parameter stores a value; true means it took over.
using UpdateFunction = bool (*)(Parameter* parameter, const Value& value, const IndexVector& index,
                                void* context);
