/*
 * Maps parameter kinds and held values onto each other and hands out emptied reply buffers. The
 * value lookup uses a table built at compile time from the order of the alternatives in Value.
 */
#include "ScpiParser/Types.h"

#include <array>
#include <type_traits>

bool isListType(ParaType type) {
    auto const n = static_cast<uint32_t>(type);
    return n >= static_cast<uint32_t>(ParaType::IntList) &&
           n <= static_cast<uint32_t>(ParaType::ByteList);
}

namespace {

template <typename T, typename Variant>
struct AlternativeIndex;
template <typename T, typename... Alternatives>
struct AlternativeIndex<T, std::variant<Alternatives...>> {
    // Finds the position of T, for example 1 for int32_t and 4 for std::string. A type missing
    // from the variant runs off the array, which fails to compile.
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Alternatives>...};
        std::size_t i = 0;
        while (!same[i]) ++i;
        return i;
    }();
};
template <typename T>
constexpr std::size_t indexOf = AlternativeIndex<T, Value>::value;

// Kind of each alternative of Value, in the variant's order.
constexpr std::array<ParaType, std::variant_size_v<Value>> kindOfAlternative = [] {
    std::array<ParaType, std::variant_size_v<Value>> kinds{};
    // Needed because zeroed entries would read as ParaType::Int, so lists and events would pass
    // for integers.
    kinds.fill(ParaType::Invalid);
    kinds[indexOf<int32_t>] = ParaType::Int;
    kinds[indexOf<double>] = ParaType::Double;
    kinds[indexOf<std::string>] = ParaType::String;
    return kinds;
}();

}  // namespace

ParaType getParaTypeOf(const Value& value) {
    std::size_t const index = value.index();
    if (index >= kindOfAlternative.size()) return ParaType::Invalid;  // valueless
    return kindOfAlternative[index];
}

namespace {

template <typename T>
T& resultOfKind(Value& result) {
    // Reuses a buffer of the right type; otherwise the old value is destroyed. The reference holds
    // until the result changes its type.
    if (auto* held = std::get_if<T>(&result)) {
        held->clear();
        return *held;
    }
    return result.emplace<T>();
}

}  // namespace

std::string& textResult(Value& result) { return resultOfKind<std::string>(result); }
std::vector<int32_t>& keywordListResult(Value& result) { return resultOfKind<std::vector<int32_t>>(result); }
std::vector<uint8_t>& byteListResult(Value& result) { return resultOfKind<std::vector<uint8_t>>(result); }
