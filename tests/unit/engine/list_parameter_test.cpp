// Keyword lists and byte lists: conversions, definite-length blocks, handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/ListParameter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copying through the iterators keeps zero bytes and bytes above 127 intact, so the expected block
// contents can hold both.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Counts notifications and ignores which parameter sent them, so one observer per test is enough
// here.
class CountingObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter*) override { ++m_nCalls; }
    int m_nCalls = 0;
};

// ------------------------------------------------------------ bytes given as numbers

struct ByteCase {
    const char* text;
    // A minimum and maximum of 0 together mean no limits: rows with 0, 0 accept results up to 255.
    uint8_t minimum;
    uint8_t maximum;
    Error::errnumber code;
    const char* detail;
    // The byte expected in the output. A value out of range is still written there, so the rows
    // for "10" and "127" name the refused byte. Rows with a syntax error do not use this field.
    uint8_t value;
};

// The order of the two steps decides the result. "300" becomes 300 - 256 = 44 and "-1" becomes 255
// before any limit is looked at, so a number far outside the limits can pass when its low byte
// lies within them.
TEST(ByteListParameter, NumbersAreCutToTheirLowEightBitsBeforeTheLimitsApply) {
    ByteCase const cases[] = {
        {"65", 0, 0, Error::NoError, "", 65},
        {"300", 0, 0, Error::NoError, "", 44},
        {"-1", 0, 0, Error::NoError, "", 255},
        {"-256", 0, 0, Error::NoError, "", 0},
        // Exact low byte however long the number: 10^20 - 1 = ...0xFF.
        {"99999999999999999999", 0, 0, Error::NoError, "", 0xFF},
        {"#HFF", 0, 0, Error::NoError, "", 255},
        {"#h1fe", 0, 0, Error::NoError, "", 0xFE},
        {"#HFFFFFFFFFFFFFFFF01", 0, 0, Error::NoError, "", 1},
        {"#B101", 0, 0, Error::NoError, "", 5},
        {"#b100000001", 0, 0, Error::NoError, "", 1},
        {"0x1f", 0, 0, Error::SyntaxError, "Number expected", 0},  // no 0x form for bytes
        {"#H", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"ab", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"#HZZ", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"+5", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"10", 32, 126, Error::IllegalParameterValue, "Value out of range", 10},
        {"127", 32, 126, Error::IllegalParameterValue, "Value out of range", 127},
        {"288", 32, 126, Error::NoError, "", 32},  // 288 & 0xFF = 32
        {"126", 32, 126, Error::NoError, "", 126},
    };
    for (auto const& c : cases) {
        ByteListParameter p({1}, c.minimum, c.maximum, {});
        // No row expects 0xAA, so finding it afterwards proves that the conversion wrote nothing.
        uint8_t out = 0xAA;
        Error::Info const info = p.validateAndConvert(c.text, out);
        EXPECT_EQ(info.code, c.code) << c.text;
        EXPECT_EQ(info.text, c.detail) << c.text;
        // Only a syntax error leaves the output untouched; a range error is found after the byte
        // has been written.
        EXPECT_EQ(out, c.code == Error::SyntaxError ? 0xAA : c.value) << c.text;
    }
}

// ------------------------------------------------------------ definite-length blocks

struct BlockCase {
    // A std::string with an explicit length, because one row carries a zero byte that would end a
    // plain C string.
    std::string raw;
    uint8_t minimum;
    uint8_t maximum;
    Error::errnumber code;
    const char* detail;
    // The whole output list expected after the call, on failures too: empty after a syntax error,
    // the accepted bytes after a range error.
    std::string bytes;
    // Announced length minus received data. "#210hello" announces 10 bytes and brings 5, which
    // leaves 5 to come.
    uint32_t pending;
};

// The digit after '#' says how many digits the length has, then come the length and the data. In
// "#15hello" one digit gives the length 5. Fewer bytes than announced are accepted and counted as
// pending, but more are refused: "#13hello" brings 5 bytes for a length of 3.
TEST(ByteListParameter, BlocksGiveTheirBytesAndAnnounceWhatIsStillToCome) {
    BlockCase const cases[] = {
        {"#15hello", 0, 0, Error::NoError, "", "hello", 0},
        {"#210hello", 0, 0, Error::NoError, "", "hello", 5},
        {"#13hello", 0, 0, Error::SyntaxError, "Definite length block", "", 0},
        {"#0hello", 0, 0, Error::NoError, "", "", 0},
        {"#1xhello", 0, 0, Error::NoError, "", "", 0},  // length field not a number
        {"#", 0, 0, Error::SyntaxError, "", "", 0},
        {"#5", 0, 0, Error::SyntaxError, "", "", 0},
        {"15hello", 0, 0, Error::SyntaxError, "", "", 0},
        {"#A5hello", 0, 0, Error::SyntaxError, "", "", 0},
        {"#10", 0, 0, Error::NoError, "", "", 0},
        {"#15", 0, 0, Error::NoError, "", "", 5},
        {std::string("#14\0\xff\n\t", 7), 0, 0, Error::NoError, "", std::string("\0\xff\n\t", 4), 0},
        // The header is cut inside its length field.
        {"#512", 0, 0, Error::SyntaxError, "Definite length block", "", 0},
        {"#2-1", 0, 0, Error::SyntaxError, "Definite length block", "", 0},
        // A byte outside the limits ends the conversion; the bytes before it stay.
        {"#15he\nlo", 32, 126, Error::IllegalParameterValue, "Value out of range", "he", 0},
        {"#18he\nlo", 32, 126, Error::IllegalParameterValue, "Value out of range", "he", 3},
    };
    for (auto const& c : cases) {
        ByteListParameter p({1}, c.minimum, c.maximum, {});
        // No row expects 99, so a path that forgets to set the count shows up, error paths
        // included.
        p.m_pendingBlockBytes = 99;
        // Old content that has to vanish in each row. A conversion that appended to the list, or
        // returned early without clearing it, would leave 1, 2, 3 behind.
        Bytes out = {1, 2, 3};
        Error::Info const info = p.validateAndConvertList(c.raw, out);
        EXPECT_EQ(info.code, c.code) << c.raw;
        EXPECT_EQ(info.text, c.detail) << c.raw;
        EXPECT_EQ(out, bytesOf(c.bytes)) << c.raw;
        // The count depends on the received length, not on how many bytes were accepted.
        // "#18he\nlo" stops after "he", yet 8 announced minus 5 received gives 3.
        EXPECT_EQ(p.m_pendingBlockBytes, c.pending) << c.raw;
    }
}

// The count belongs to the latest conversion only. If the 5 of the first block survived the
// complete second one, the caller would go on waiting for bytes that do not come.
TEST(ByteListParameter, EveryConversionOverwritesThePendingCount) {
    ByteListParameter p({1}, 0, 0, {});
    Bytes out;
    p.validateAndConvertList("#210hello", out);
    EXPECT_EQ(p.m_pendingBlockBytes, 5u);
    p.validateAndConvertList("#13abc", out);
    EXPECT_EQ(p.m_pendingBlockBytes, 0u);
}

// ------------------------------------------------------------ byte list handlers

TEST(ByteListParameter, SetReplacesTheElementAndLaterPiecesExtendIt) {
    // Two elements: index 1 is written, index 0 stays untouched and index 2 is the first one
    // outside.
    ByteListParameter p({2}, 0, 0, {});
    CountingObserver observer;
    p.addObserver(&observer);
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(Bytes{1, 2})}).code, Error::NoError);
    // A byte vector replaces the whole element, so 1 and 2 are gone after this call.
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(Bytes{3})}).code, Error::NoError);
    std::string const piece = "AB";
    // A ByteView is appended instead of replacing. The type of the value alone selects between the
    // two, and the element grows from {3} to {3, 'A', 'B'}.
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(ByteView(piece))}).code, Error::NoError);
    // An appended piece notifies just like a replacement, so a block in several pieces gives
    // several notifications.
    EXPECT_EQ(observer.m_nCalls, 3);

    Value result;
    EXPECT_EQ(p.getValueParser(nullptr, {1}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<Bytes>(result), (Bytes{3, 'A', 'B'}));
    // An element that was never set reads as an empty list without an error.
    EXPECT_EQ(p.getValueParser(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_TRUE(std::get<Bytes>(result).empty());
    EXPECT_EQ(p.getValueParser(nullptr, {2}, {}, result).code, Error::HeaderSuffixOutOfRange);
}

// The first three refusals happen before the element is touched. A bad byte inside a piece
// differs: it is found while appending, so the part in front of it has already been stored.
TEST(ByteListParameter, HandlerErrorsLeaveTheElementAlone) {
    ByteListParameter p({1}, 32, 126, {});
    p.setValueParser(nullptr, {0}, {Value(bytesOf("ok"))});
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {}).code, Error::MissingParameter);
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {Value(int32_t{5})}).code, Error::DataTypeError);
    // An empty byte vector is an acceptable value, so the index is the only reason for this
    // refusal.
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(Bytes{})}).code,
              Error::HeaderSuffixOutOfRange);
    EXPECT_EQ(p.m_values.at("0"), bytesOf("ok"));

    // '!' is 33 and 'z' is 122, both within 32 to 126, but the byte 1 between them is not.
    // Appending stops there and 'z' is not reached.
    std::string const piece("!\x01z", 3);
    Error::Info const info = p.setValueParser(nullptr, {0}, {Value(ByteView(piece))});
    EXPECT_EQ(info.code, Error::IllegalParameterValue);
    EXPECT_EQ(p.m_values.at("0"), bytesOf("ok!"));  // bytes before the bad one are kept
}

TEST(ByteListParameter, ResetEmptiesAllAndNotifies) {
    ByteListParameter p({2}, 0, 0, {});
    CountingObserver observer;
    p.addObserver(&observer);
    // Writing to the map directly notifies nobody, so the single call counted below comes from
    // reset.
    p.m_values["0"] = {1};
    p.reset();
    EXPECT_TRUE(p.m_values.empty());
    EXPECT_EQ(observer.m_nCalls, 1);
}

// ------------------------------------------------------------ keyword lists

Mnemonic const onOffXT{{0, "0", "0"}, {0, "OFF", "OFF"}, {1, "1", "1"},
                       {1, "ON", "ON"}, {2, "X", "X"},    {3, "T", "T"}};

// Case does not matter, and several keywords may share a value: "0" and "off" both give 0.
TEST(MnemonicListParameter, ConvertsEachKeywordThroughTheTable) {
    MnemonicListParameter p({1}, &onOffXT, {"OFF", "OFF"});
    struct {
        const char* text;
        int32_t value;
    } const cases[] = {{"X", 2}, {"ON", 1}, {"0", 0}, {"t", 3}, {"off", 0}};
    for (auto const& c : cases) {
        int32_t out = -7;
        EXPECT_EQ(p.validateAndConvert(c.text, out).code, Error::NoError) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    // The failed lookup must leave the start value -7 in place, which is no value of the table.
    int32_t out = -7;
    Error::Info const info = p.validateAndConvert("Y", out);
    EXPECT_EQ(info.code, Error::SyntaxError);
    EXPECT_EQ(info.text, "Illegal mnemonic");
    EXPECT_EQ(out, -7);
}

// Each default keyword is looked up on its own. An unknown one becomes -1 and keeps its place, so
// "T" still ends up third.
TEST(MnemonicListParameter, DefaultIsLookedUpEntryByEntry) {
    MnemonicListParameter p({1}, &onOffXT, {"ON", "nope", "T"});
    EXPECT_EQ(p.getDefault(), (std::vector<int32_t>{1, -1, 3}));
    // Two rows have the value 0, "0" and "OFF"; the first in table order names it.
    EXPECT_EQ(p.LookupByValue(0, false), "0");
    EXPECT_EQ(p.LookupByMnemonic("x"), 2);
}

// A list store skips the update function but still notifies the observers, unlike the store of a
// single integer.
TEST(MnemonicListParameter, SetReplacesTheListNotifiesAndBypassesTheUpdateFunction) {
    // Static, so the lambda below can count without a capture.
    static int nUpdates = 0;
    // The variable outlives the test, so a repeated run in the same process has to start again
    // from zero.
    nUpdates = 0;
    MnemonicListParameter p({1}, &onOffXT, {});
    CountingObserver observer;
    p.addObserver(&observer);
    // Returning true would claim the store. As the list is stored all the same, the function
    // cannot have been asked.
    p.setUpdateFunction([](Parameter*, const Value&, const IndexVector&, void*) {
        ++nUpdates;
        return true;
    }, nullptr);

    Value result;
    EXPECT_EQ(p.getValueParser(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_TRUE(std::get<std::vector<int32_t>>(result).empty());

    EXPECT_EQ(p.setValueParser(nullptr, {0}, {Value(std::vector<int32_t>{1, 0, 2})}).code,
              Error::NoError);
    EXPECT_EQ(p.getValueParser(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<std::vector<int32_t>>(result), (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(observer.m_nCalls, 1);
    EXPECT_EQ(nUpdates, 0);

    // A single integer is no list, even though 1 is a value of the table.
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {Value(int32_t{1})}).code, Error::DataTypeError);
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {}).code, Error::MissingParameter);
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(std::vector<int32_t>{})}).code,
              Error::HeaderSuffixOutOfRange);
    // The list still holds its three values after the wrong type, the missing value and the bad
    // index.
    EXPECT_EQ(p.m_values.at("0"), (std::vector<int32_t>{1, 0, 2}));
}

}  // namespace
