/*
 * Converts, stores, answers and saves parameters whose elements each hold a whole list, either of
 * keyword values or of bytes. The validate functions turn argument text or a block into values
 * without touching m_values; setValueParser then stores a finished list under the position that
 * the header's indices give. A byte block may arrive in several parts: validateAndConvertList
 * takes the first and records how many bytes are outstanding, and setValueParser appends later
 * parts handed to it as a ByteView. Serialize and DeSerialize share one text layout per class, so
 * they have to change together.
 */
#include "ScpiParser/ListParameter.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "ScpiParser/Blob.h"
#include "ScpiParser/Utilities.h"

namespace {

// The answer of both setValueParser methods when the last value holds a type they cannot store.
Error::Info wrongAlternative() { return Error::Info(Error::DataTypeError, ""); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects a character already checked as a digit of its base: whatever is neither 0-9 nor a-f is
// computed as if it were A-F.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Low 8 bits of the digits in `base`, exact for any length of the text.
uint8_t lowByteOf(std::string_view digits, unsigned base) {
    unsigned value = 0;
    // Masking at every step keeps the value below 256, so a long text cannot overflow it, and the
    // low byte stays right because higher bits never carry downwards. Decimal 300 goes 3, 30, then
    // 300 & 0xFF = 44.
    for (char c : digits) value = (value * base + static_cast<unsigned>(digitValue(c))) & 0xFFu;
    return static_cast<uint8_t>(value);
}

// Characters left to read; a damaged count larger than that cannot be honest.
std::size_t remaining(const Blob& blob) {
    return blob.atEnd() ? 0 : Blob::m_data.size() - static_cast<std::size_t>(blob.m_pos);
}

}  // namespace

// ---------------------------------------------------------------- MnemonicListParameter

MnemonicListParameter::MnemonicListParameter(Dimensions dimensions,
                                             const KeywordTable* table,
                                             std::initializer_list<const char*> defaultTexts)
    : Parameter(ParaType::MnemonicList, dimensions), m_table(table) {
    m_default.reserve(defaultTexts.size());
    // A null text, a text the table does not know, or a null table leaves -1 in that place, so the
    // defaults keep their count and order.
    for (const char* text : defaultTexts)
        m_default.push_back(table && text ? table->LookupByMnemonic(text) : -1);
}

Error::Info MnemonicListParameter::validateAndConvert(std::string_view text,
                                                      int32_t& out) const {
    int32_t const value = m_table ? m_table->LookupByMnemonic(text) : -1;
    // A negative value means no match, so a table used here cannot give a keyword a negative
    // value. On failure out keeps its old content.
    if (value < 0) return Error::Info(Error::SyntaxError, "Illegal mnemonic");
    out = value;
    return Error::Info();
}

void MnemonicListParameter::reset() {
    // Empties the map instead of writing m_default into it.
    m_values.clear();
    notifyObservers();
}

Error::Info MnemonicListParameter::setValueParser(ArgList*, const IndexVector& index,
                                                  const Values& values) {
    uint32_t const position = elementPosition(index);
    if (position == ElementLayout::NoElement) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    auto const* list = std::get_if<std::vector<int32_t>>(&values.back());
    if (list == nullptr) return wrongAlternative();
    // Reached only after position, presence and type have been checked, so a refused call changes
    // nothing. The new list replaces the old one as a whole.
    m_values.slot(position) = *list;
    notifyObservers();
    return Error::Info();
}

Error::Info MnemonicListParameter::getValueParser(ArgList*, const IndexVector& index,
                                                  const Values&, Value& result) {
    uint32_t const position = elementPosition(index);
    if (position == ElementLayout::NoElement) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    std::vector<int32_t>& list = keywordListResult(result);
    // An element without an entry is no error; nothing is assigned to the result list for it.
    if (auto const* element = m_values.find(position)) list.assign(element->begin(), element->end());
    return Error::Info();
}

void MnemonicListParameter::Serialize(Blob& blob) {
    // Writes the count on one line and the values, separated by tabs, on the next: {3, 7} becomes
    // "2\n3\t7\n". An empty list still writes its second line, giving "0\n\n".
    serializeRecord(blob, m_values, [](Blob& b, const std::vector<int32_t>& list) {
        b << static_cast<unsigned int>(list.size()) << "\n";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i != 0) b << "\t";
            b << static_cast<long>(list[i]);
        }
        b << "\n";
    });
}

void MnemonicListParameter::DeSerialize(Blob& blob) {
    deserializeRecord(blob, m_values, [](Blob& b, std::vector<int32_t>& list) {
        int n = 0;
        // Each value takes at least one character, so a count above the characters left is refused
        // before the loop starts.
        if (!(b >> n) || n < 0 || static_cast<std::size_t>(n) > remaining(b)) return false;
        // With no value to read, nothing in the loop would move past that line, so it is consumed
        // here.
        if (n == 0) return b.skipLineFeed();  // the empty value line
        for (int k = 0; k < n; ++k) {
            int value = 0;
            if (!(b >> value)) return false;
            list.push_back(static_cast<int32_t>(value));
        }
        return true;
    });
}

// ---------------------------------------------------------------- ByteListParameter

ByteListParameter::ByteListParameter(Dimensions dimensions, uint8_t minimum,
                                     uint8_t maximum, std::vector<uint8_t> defaultList)
    : Parameter(ParaType::ByteList, dimensions),
      m_minimum(minimum),
      m_maximum(maximum),
      m_default(std::move(defaultList)) {}

// Accepts a decimal integer, #H with hex digits or #B with binary digits, and tries them in that
// order. The limits are checked last, after out has been written, so out is changed even when the
// range error is returned.
Error::Info ByteListParameter::validateAndConvert(std::string_view text, uint8_t& out) const {
    std::string_view const t(text);
    if (isInteger(t)) {
        bool const negative = t.front() == '-';
        uint8_t const magnitude = lowByteOf(negative ? t.substr(1) : t, 10);
        // Negative numbers wrap to their two's complement byte: "-1" has magnitude 1 and gives
        // 255.
        out = negative ? static_cast<uint8_t>(0u - magnitude) : magnitude;
    } else if (t.size() <= 2) {
        // Two characters cannot hold a prefix and a digit. Refusing them here also makes the
        // accesses to t[0], t[1] and substr(2) in the following branches valid.
        return Error::Info(Error::SyntaxError, "Number expected");
    } else if (t[0] == '#' && (t[1] == 'H' || t[1] == 'h') && isHexNumber(t.substr(2))) {
        // "#H1F" gives 1 * 16 + 15 = 31.
        out = lowByteOf(t.substr(2), 16);
    } else if (t[0] == '#' && (t[1] == 'B' || t[1] == 'b') && isBinNumber(t.substr(2))) {
        out = lowByteOf(t.substr(2), 2);
    } else {
        return Error::Info(Error::SyntaxError, "Number expected");
    }
    // Equal limits switch the check off, so such a parameter takes all byte values.
    if (m_minimum != m_maximum && (out < m_minimum || out > m_maximum))
        return Error::Info(Error::IllegalParameterValue, "Value out of range");
    return Error::Info();
}

// Reads '#', one digit telling how long the length field is, the length, then the data. For
// "#15ab" the field is 1 digit long and announces 5 bytes; 2 have arrived, so out gets "ab" and 3
// stay pending.
Error::Info ByteListParameter::validateAndConvertList(ByteView raw, std::vector<uint8_t>& out) {
    m_pendingBlockBytes = 0;
    out.clear();
    if (raw.size() <= 2 || raw[0] != '#' || !isDigit(raw[1]))
        return Error::Info(Error::SyntaxError, "");
    std::size_t const digits = static_cast<std::size_t>(raw[1] - '0');
    // A header cut inside its length field announces no length that could be trusted.
    if (raw.size() < 2 + digits) return Error::Info(Error::SyntaxError, "Definite length block");
    int32_t announced = 0;
    if (!isInteger(raw.substr(2, digits), &announced)) return Error::Info();  // #0: indefinite
    std::size_t const arrived = raw.size() - 2 - digits;
    // More data than announced is an error, while less is accepted as a block still arriving. This
    // check also keeps the subtraction for the pending count from wrapping below zero.
    if (announced < 0 || static_cast<std::size_t>(announced) < arrived)
        return Error::Info(Error::SyntaxError, "Definite length block");
    m_pendingBlockBytes = static_cast<uint32_t>(static_cast<std::size_t>(announced) - arrived);
    out.reserve(arrived);
    for (char c : raw.substr(2 + digits)) {
        auto const byte = static_cast<uint8_t>(c);
        // A refused byte ends the copy with the earlier bytes left in out and the pending count
        // already set.
        if (m_minimum != m_maximum && (byte < m_minimum || byte > m_maximum))
            return Error::Info(Error::IllegalParameterValue, "Value out of range");
        out.push_back(byte);
    }
    return Error::Info();
}

void ByteListParameter::reset() {
    m_values.clear();
    notifyObservers();
}

Error::Info ByteListParameter::setValueParser(ArgList*, const IndexVector& index,
                                              const Values& values) {
    uint32_t const position = elementPosition(index);
    if (position == ElementLayout::NoElement) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    if (values.empty()) return Error::Info(Error::MissingParameter, "");
    Value const& last = values.back();
    if (auto const* list = std::get_if<std::vector<uint8_t>>(&last)) {
        // A complete vector starts the element afresh, unlike the ByteView branch, which appends
        // to what is there.
        m_values.slot(position) = *list;
    } else if (auto const* piece = std::get_if<ByteView>(&last)) {
        // Later bytes of a block begun by the previous call: they extend the element.
        std::vector<uint8_t>& element = m_values.slot(position);
        Error::Info info;
        for (char c : *piece) {
            auto const byte = static_cast<uint8_t>(c);
            if (m_minimum != m_maximum && (byte < m_minimum || byte > m_maximum)) {
                // Bytes appended before the refused one stay in the element.
                info = Error::Info(Error::IllegalParameterValue, "Value out of range");
                break;
            }
            element.push_back(byte);
        }
        // Observers are told even when a byte was refused, because the element may have grown by
        // then.
        notifyObservers();
        return info;
    } else {
        return wrongAlternative();
    }
    notifyObservers();
    return Error::Info();
}

Error::Info ByteListParameter::getValueParser(ArgList*, const IndexVector& index, const Values&,
                                              Value& result) {
    uint32_t const position = elementPosition(index);
    if (position == ElementLayout::NoElement) return Error::Info(Error::HeaderSuffixOutOfRange, "");
    std::vector<uint8_t>& bytes = byteListResult(result);
    if (auto const* element = m_values.find(position)) bytes.assign(element->begin(), element->end());
    return Error::Info();
}

void ByteListParameter::Serialize(Blob& blob) {
    // Writes the count on one line and two lower-case hex digits per byte, without separators, on
    // the next: {10, 255} becomes "2\n0aff\n".
    serializeRecord(blob, m_values, [](Blob& b, const std::vector<uint8_t>& list) {
        static constexpr char hex[] = "0123456789abcdef";
        b << static_cast<unsigned int>(list.size()) << "\n";
        std::string line;
        line.reserve(list.size() * 2 + 1);
        for (uint8_t byte : list) {
            line += hex[byte >> 4];
            line += hex[byte & 0x0F];
        }
        line += '\n';
        b << line;
    });
}

void ByteListParameter::DeSerialize(Blob& blob) {
    deserializeRecord(blob, m_values, [](Blob& b, std::vector<uint8_t>& list) {
        int n = 0;
        // Each byte needs two hex digits, hence half of the characters left. The test has to
        // precede reserve, which would otherwise request memory for a damaged count.
        if (!(b >> n) || n < 0 || static_cast<std::size_t>(n) > remaining(b) / 2) return false;
        list.reserve(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            uint8_t byte = 0;
            if (!b.readHexByte(byte)) return false;
            list.push_back(byte);
        }
        // Consumes the line feed behind the digits, which also covers the empty line written for
        // an empty list.
        return b.skipLineFeed();
    });
}
