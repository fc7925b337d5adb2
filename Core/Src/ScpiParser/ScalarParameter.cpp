/*
 * Checks and converts text, stores values per element and answers queries for the integer,
 * keyword, string and event parameters. validateAndConvert works on text and stores nothing;
 * setValueParser takes values that are already typed, checks the index and passes the last one to
 * setValue, which runs the shared store sequence. An element without a stored value reads as the
 * parameter's default, so a reset only has to clear the map. Events keep no value and just trigger
 * the update function and the observers.
 */
#include "ScpiParser/ScalarParameter.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "ScpiParser/Blob.h"
#include "ScpiParser/Utilities.h"

namespace {

// A handler was given a value of another alternative than its kind takes: a firmware fault that
// the caller gets back as an error, nothing is stored.
Error::Info wrongAlternative() { return Error::Info(Error::DataTypeError, ""); }

// Digits of `text` in `base` (2 or 16, already checked); false when the value does not fit the
// signed 32-bit range.
bool convertDigits(std::string_view text, unsigned base, int32_t& out) {
    // 64 bits wide, so that a step cannot wrap before the range check: the value before it is at
    // most INT32_MAX, and that times 16 plus 15 still fits easily.
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else digit = static_cast<unsigned>(c - 'A' + 10);
        // "FF" in base 16 gives 15, then 15 * 16 + 15 = 255. "80000000" reaches 2147483648 with
        // its last digit and is refused, so hexadecimal text never yields a negative number.
        value = value * base + digit;
        if (value > INT32_MAX) return false;  // leading zeros never reach here
    }
    out = static_cast<int32_t>(value);
    return true;
}

Error::Info outOfInt32Range() {
    return Error::Info(Error::DataOutOfRange, "Number out of 32-bit range");
}

// The line end closes the entry whose key and TAB serializeRecord has written.
void writeNumber(Blob& blob, int32_t value) { blob << static_cast<long>(value) << "\n"; }

// Taken as stored: no limit or table check.
bool readNumber(Blob& blob, int32_t& value) {
    int number = 0;
    if (!(blob >> number)) return false;
    value = static_cast<int32_t>(number);
    return true;
}

// Returns a reference to the stored element or to the fallback itself, so the fallback must
// outlive the result; the callers pass a member for that reason.
template <typename T>
const T& elementOr(const ElementMap<T>& values, uint32_t position, const T& fallback) {
    T const* value = values.find(position);
    return value ? *value : fallback;
}

// The values must not be empty, since back() needs an element; the callers test that first. On a
// mismatch value becomes null, and the returned error says why.
template <typename T>
Error::Info lastValueAs(const Values& values, T const*& value) {
    value = std::get_if<T>(&values.back());
    return value ? Error::Info() : wrongAlternative();
}

}  // namespace

// ---------------------------------------------------------------- IntParameter

IntParameter::IntParameter(Dimensions dimensions, int32_t minimum, int32_t maximum,
                           int32_t defaultValue)
    : Parameter(ParaType::Int, dimensions),
      m_minimum(minimum),
      m_maximum(maximum),
      m_default(defaultValue) {}

// Tries a decimal number first, then the prefixes #H, 0X and #B in either case. After a syntax
// error or a number beyond 32 bits, out is untouched.
Error::Info IntParameter::validateAndConvert(std::string_view text, int32_t& out) const {
    std::string_view const t(text);
    int32_t number = 0;
    bool overflow = false;
    if (isInteger(t, &number, &overflow)) {
        // Text this short has no digit after a two-character prefix. The test also guarantees that
        // t[0], t[1] and a non-empty rest exist below.
        if (overflow) return outOfInt32Range();
    } else if (t.size() <= 2) {
        return Error::Info(Error::SyntaxError, "Number expected");
    } else {
        char const p0 = t[0];
        char const p1 = t[1];
        std::string_view const rest = t.substr(2);
        unsigned base = 0;
        if (p0 == '#' && (p1 == 'H' || p1 == 'h') && isHexNumber(rest)) base = 16;
        else if (p0 == '0' && (p1 == 'X' || p1 == 'x') && isHexNumber(rest)) base = 16;
        else if (p0 == '#' && (p1 == 'B' || p1 == 'b') && isBinNumber(rest)) base = 2;
        // Base 0 means that no prefix matched or that a digit after it does not belong to the
        // base, as in "#B102".
        if (base == 0) return Error::Info(Error::SyntaxError, "Number expected");
        if (!convertDigits(rest, base, number)) return outOfInt32Range();
    }
    // out is written before the limits are checked, so it holds the number even when the result is
    // an error: with limits 0 and 10, "#HFF" sets out to 255 and returns IllegalParameterValue.
    out = number;
    // Equal limits switch the check off, so a parameter with minimum 0 and maximum 0 takes the
    // whole 32-bit range.
    if (m_minimum != m_maximum && (number < m_minimum || number > m_maximum))
        return Error::Info(Error::IllegalParameterValue, "Value out of range");
    return Error::Info();
}

// Does not check the limits; that is left to validateAndConvert. An index that does not fit is
// dropped without an error.
void IntParameter::setValue(const IndexVector& index, int32_t value, uint32_t flags) {
    storeElement(m_values, index, value, flags);
}

int32_t IntParameter::getValue(const IndexVector& index, uint32_t) const {
    return elementOr(m_values, elementPosition(index), m_default);
}

// Observers are told even when nothing was stored. The update function does not run here, so
// whatever must follow a reset has to be an observer.
void IntParameter::reset() {
    m_values.clear();
    notifyObservers();
}

Error::Info IntParameter::setValueParser(ArgList*, const IndexVector& index,
                                         const Values& values) {
    // Checked here because storeElement ignores a bad index silently, and the sender would get no
    // error.
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    // Only the last value is used; earlier ones are ignored.
    Value const& last = values.back();
    if (auto const* number = std::get_if<int32_t>(&last)) {
        setValue(index, *number, 0);
    } else if (auto const* word = std::get_if<std::string>(&last)) {
        // The words are replaced by their numbers before storing, so a later change of m_default
        // does not alter an element that was set with DEF.
        if (iequals(*word, "MIN")) setValue(index, m_minimum, 0);
        else if (iequals(*word, "MAX")) setValue(index, m_maximum, 0);
        else if (iequals(*word, "DEF")) setValue(index, m_default, 0);
        else return wrongAlternative();
    } else {
        return wrongAlternative();
    }
    return Error::Info();
}

Error::Info IntParameter::getValueParser(ArgList*, const IndexVector& index, const Values& values,
                                         Value& result) {
    // MIN, MAX and DEF name the parameter's limits and default, not an element.
    if (values.size() == 1) {
        // This comes before the index check, so a limit or the default can be asked for even with
        // an index that does not fit.
        if (auto const* word = std::get_if<std::string>(&values.front())) {
            bool known = true;
            if (iequals(*word, "MIN")) result = m_minimum;
            else if (iequals(*word, "MAX")) result = m_maximum;
            else if (iequals(*word, "DEF")) result = m_default;
            else known = false;
            // Any other word is not an error: the query goes on and answers with the element's
            // value.
            if (known) return Error::Info();
        }
    }
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    result = getValue(index, 0);
    return Error::Info();
}

// Only the elements present in the map are written; those that read as the default leave no entry.
void IntParameter::Serialize(Blob& blob) {
    serializeRecord(blob, m_values, writeNumber);
}

// The record replaces the whole map, so an element it does not list reads as the default
// afterwards.
void IntParameter::DeSerialize(Blob& blob) {
    deserializeRecord(blob, m_values, readNumber);
}

// ---------------------------------------------------------------- MnemonicParameter

MnemonicParameter::MnemonicParameter(Dimensions dimensions, const KeywordTable* table,
                                     const char* defaultText)
    : Parameter(ParaType::Mnemonic, dimensions),
      m_table(table),
      m_default(table && defaultText ? table->LookupByMnemonic(defaultText) : -1) {}

// A negative lookup result means that no keyword matched, so the table's own values must be zero
// or above. Without a table every text is refused, and out stays untouched on failure.
Error::Info MnemonicParameter::validateAndConvert(std::string_view text, int32_t& out) const {
    int32_t const value = m_table ? m_table->LookupByMnemonic(text) : -1;
    if (value < 0) return Error::Info(Error::SyntaxError, "Illegal mnemonic");
    out = value;
    return Error::Info();
}

// The number is not checked against the table.
void MnemonicParameter::setValue(const IndexVector& index, int32_t value, uint32_t flags) {
    storeElement(m_values, index, value, flags);
}

int32_t MnemonicParameter::getValue(const IndexVector& index, uint32_t) const {
    return elementOr(m_values, elementPosition(index), m_default);
}

void MnemonicParameter::reset() {
    m_values.clear();
    notifyObservers();
}

Error::Info MnemonicParameter::setValueParser(ArgList*, const IndexVector& index,
                                              const Values& values) {
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    int32_t const* value = nullptr;
    // value stays null when the last value is not an int32_t; then nothing is stored and info
    // carries the error.
    Error::Info info = lastValueAs(values, value);
    if (value) setValue(index, *value, 0);
    return info;
}

// The query's values are ignored, so MIN, MAX and DEF have no special meaning here, unlike for
// IntParameter.
Error::Info MnemonicParameter::getValueParser(ArgList*, const IndexVector& index, const Values&,
                                              Value& result) {
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    result = getValue(index, 0);
    return Error::Info();
}

// The keyword's number is saved, not its text, so renumbering a table changes what saved settings
// mean.
void MnemonicParameter::Serialize(Blob& blob) {
    serializeRecord(blob, m_values, writeNumber);
}

void MnemonicParameter::DeSerialize(Blob& blob) {
    deserializeRecord(blob, m_values, readNumber);  // kept even when the table lacks it
}

// ---------------------------------------------------------------- StringParameter

StringParameter::StringParameter(Dimensions dimensions, std::string_view delimiters,
                                 char replyDelimiter, Validator validator,
                                 std::string_view defaultValue)
    : Parameter(ParaType::String, dimensions),
      m_delimiters(delimiters),
      m_replyDelimiter(replyDelimiter),
      m_validator(validator),
      m_default(defaultValue) {}

// With no delimiters configured the text is taken as it is. Otherwise it must begin with one of
// them and end with the same character: with both quote kinds allowed, 'abc' gives abc, while
// 'abc" is refused.
Error::Info StringParameter::validateAndConvert(std::string_view text, std::string& out) const {
    if (m_delimiters.empty()) {
        out.assign(text);
    } else {
        if (text.empty() || m_delimiters.find(text.front()) == std::string::npos ||
            text.back() != text.front())
            return Error::Info(Error::SyntaxError, "string delimiter expected");
        // Whole runs of the quote go at both ends; a text of quotes only becomes empty.
        out.assign(stripped(text, text.front()));
    }
    // The validator sees the text without its quotes. out has been assigned by now, so it is
    // changed even when the validator refuses it.
    if (m_validator && !m_validator(out))
        return Error::Info(Error::SyntaxError, "illegal string format");
    return Error::Info();
}

// Stores the text unchecked: neither the delimiters nor the validator play a part here.
void StringParameter::setValue(const IndexVector& index, const std::string& value,
                               uint32_t flags) {
    storeElement(m_values, index, value, flags);
}

std::string StringParameter::getValue(const IndexVector& index, uint32_t) const {
    return valueOf(index);
}

// The reference points into m_values or to m_default, so it must not be kept across a change of
// the element or a reset.
const std::string& StringParameter::valueOf(const IndexVector& index) const {
    return elementOr(m_values, elementPosition(index), m_default);
}

void StringParameter::reset() {
    m_values.clear();
    notifyObservers();
}

Error::Info StringParameter::setValueParser(ArgList*, const IndexVector& index,
                                            const Values& values) {
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    std::string const* value = nullptr;
    Error::Info info = lastValueAs(values, value);
    if (value) setValue(index, *value, 0);
    return info;
}

Error::Info StringParameter::getValueParser(ArgList*, const IndexVector& index, const Values&,
                                            Value& result) {
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    // The text is copied into the result without its delimiters; getOutDelim tells which character
    // belongs around it in a reply.
    textResult(result).assign(valueOf(index));
    return Error::Info();
}

void StringParameter::Serialize(Blob& blob) {
    serializeRecord(blob, m_values, [](Blob& b, const std::string& value) { b << value << "\n"; });
}

void StringParameter::DeSerialize(Blob& blob) {
    // Strings have their own read call, whose failure marks the record as damaged and keeps the
    // present elements.
    deserializeRecord(blob, m_values,
                      [](Blob& b, std::string& value) { return b.readString(value); });
}

// ---------------------------------------------------------------- EventParameter

EventParameter::EventParameter(Dimensions dimensions)
    : Parameter(ParaType::Event, dimensions) {}

// A quiet event has no effect at all, because there is nothing to store. The index is not checked
// here; setValueParser does that before calling.
void EventParameter::setEvent(const IndexVector& index, uint32_t flags) {
    if ((flags & ParamQuiet) != 0) return;
    // The return value is dropped: it normally decides whether the value still has to be stored,
    // and an event has none. The observers are told either way.
    if (m_updateFunction) (void)m_updateFunction(this, Value(EventValue{0}), index, m_updateContext);
    notifyObservers();
}

Error::Info EventParameter::setValueParser(ArgList*, const IndexVector& index,
                                           const Values& values) {
    if (!fits(index)) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (!values.empty()) return Error::Info(Error::ParameterNotAllowed, "");
    setEvent(index, 0);
    return Error::Info();
}

// Reports success and leaves result as it was, whatever the index.
Error::Info EventParameter::getValueParser(ArgList*, const IndexVector&, const Values&, Value&) {
    return Error::Info();
}
