// Integer, keyword, string and event parameters and the keyword tables.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/Utilities.h"

namespace {

// Counts notifications and ignores which parameter sent them, so a test can tell a refused set
// (count unchanged) from a stored one.
class CountingObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter*) override { ++m_nCalls; }
    int m_nCalls = 0;
};

// ------------------------------------------------------------ integer conversion

struct IntCase {
    const char* text;
    int32_t minimum;
    int32_t maximum;
    // Also decides how the output is checked: after a SyntaxError it must be untouched, otherwise
    // it must equal value.
    Error::errnumber code;
    const char* detail;
    int32_t value;  // expected output when a number was converted
};

TEST(IntParameter, ValidateAndConvertAcceptsDecimalHexAndBinaryForms) {
    IntCase const cases[] = {
        {"0", 0, 0, Error::NoError, "", 0},
        {"-17", 0, 0, Error::NoError, "", -17},
        {"2147483647", 0, 0, Error::NoError, "", INT32_MAX},
        {"-2147483648", 0, 0, Error::NoError, "", INT32_MIN},
        {"007", 0, 0, Error::NoError, "", 7},
        {"#HFF", 0, 0, Error::NoError, "", 255},
        {"#hff", 0, 0, Error::NoError, "", 255},
        {"0x1f", 0, 0, Error::NoError, "", 31},
        {"0X1F", 0, 0, Error::NoError, "", 31},
        {"#B101", 0, 0, Error::NoError, "", 5},
        {"#b0", 0, 0, Error::NoError, "", 0},
        {"#H7FFFFFFF", 0, 0, Error::NoError, "", INT32_MAX},
        {"#H00000000000001", 0, 0, Error::NoError, "", 1},
        // Not a number in any of the forms.
        {"", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"-", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"#H", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"0x", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"ab", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"#HXY", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"#B102", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"+5", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"0o17", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"1.5", 0, 0, Error::SyntaxError, "Number expected", 0},
        {" 5", 0, 0, Error::SyntaxError, "Number expected", 0},
        {"#Q12", 0, 0, Error::SyntaxError, "Number expected", 0},
        // Limits, only when minimum and maximum differ.
        {"11", 1, 10, Error::IllegalParameterValue, "Value out of range", 11},
        {"0", 1, 10, Error::IllegalParameterValue, "Value out of range", 0},
        {"#HA", 1, 10, Error::NoError, "", 10},
        {"-5", 3, 3, Error::NoError, "", -5},
    };
    for (auto const& c : cases) {
        // The limits are constructor arguments, so each row needs its own parameter. Equal limits,
        // such as 0 and 0 or 3 and 3, switch the range check off.
        IntParameter p({1}, c.minimum, c.maximum, 0);
        // A start value that no row expects, so an output left alone can be told from one that was
        // written.
        int32_t out = 12345;
        Error::Info const info = p.validateAndConvert(c.text, out);
        EXPECT_EQ(info.code, c.code) << '"' << c.text << '"';
        EXPECT_EQ(info.text, c.detail) << '"' << c.text << '"';
        // A number outside the limits is still written: "11" with limits 1 to 10 reports
        // IllegalParameterValue and leaves 11 in out. Callers must look at the code before they
        // use the output.
        if (c.code != Error::SyntaxError) {
            EXPECT_EQ(out, c.value) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(out, 12345) << '"' << c.text << '"';
        }
    }
}

TEST(IntParameter, NumbersBeyondThirtyTwoBitsAreRefusedNotWrapped) {
    // The decimal texts start one step past each end of int32_t. "#H80000000" is 2147483648, so a
    // hexadecimal bit pattern with the top bit set is refused, not read as a negative number.
    const char* const texts[] = {"2147483648", "-2147483649", "99999999999999999999999",
                                 "#H80000000", "0xFFFFFFFFFF", "#B100000000000000000000000000000000"};
    for (const char* text : texts) {
        IntParameter p({1}, 0, 0, 0);
        int32_t out = 12345;
        Error::Info const info = p.validateAndConvert(text, out);
        EXPECT_EQ(info.code, Error::DataOutOfRange) << text;
        // Unlike a number that merely breaks the parameter's own limits, one that does not fit
        // int32_t never reaches the output.
        EXPECT_EQ(out, 12345) << text;
    }
}

// ------------------------------------------------------------ integer handlers

TEST(IntParameter, MinMaxDefSetTheLimitsAndTheDefault) {
    // The arguments after the dimensions are minimum, maximum and default. All three differ, so a
    // mixed-up keyword would show.
    IntParameter p({6}, -3, 9, 4);
    struct {
        const char* word;
        int32_t value;
    } const cases[] = {{"MIN", -3}, {"MAX", 9}, {"DEF", 4}};
    for (auto const& c : cases) {
        // Without this, the entry stored by the previous word would satisfy the count check below.
        p.m_values.clear();
        // MIN, MAX and DEF arrive as strings, the one case in which this handler takes a string
        // instead of an int32_t.
        EXPECT_EQ(p.setValueParser(nullptr, {2}, {Value(std::string(c.word))}).code,
                  Error::NoError);
        EXPECT_EQ(p.getValue({2}, 0), c.value) << c.word;
        EXPECT_EQ(p.m_values.count("2"), 1u) << c.word;  // stored, not just read as default
    }
}

TEST(IntParameter, QueryOfMinMaxDefAnswersWithoutLookingAtTheIndex) {
    IntParameter p({1}, 1, 10, 5);
    // 7 is neither a limit nor the default, so an answer of 1, 10 or 5 must come from the keyword
    // and 7 must come from storage.
    p.setValue({0}, 7, 0);
    struct {
        const char* word;
        int32_t value;
    } const cases[] = {{"MIN", 1}, {"MAX", 10}, {"DEF", 5}};
    for (auto const& c : cases) {
        Value result;
        // The index {9} does not fit {1}; the keyword path never checks it.
        EXPECT_EQ(p.getValueParser(nullptr, {9}, {Value(std::string(c.word))}, result).code,
                  Error::NoError);
        EXPECT_EQ(std::get<int32_t>(result), c.value) << c.word;
    }
    Value result;
    // Without a keyword the index is checked: {9} lies outside the single element of {1}, whose
    // only valid index is {0}.
    EXPECT_EQ(p.getValueParser(nullptr, {9}, {}, result).code, Error::HeaderSuffixOutOfRange);
    EXPECT_EQ(p.getValueParser(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<int32_t>(result), 7);
}

TEST(IntParameter, SetWithoutValueOrWithAWrongAlternativeStoresNothing) {
    IntParameter p({1}, 0, 0, 0);
    CountingObserver observer;
    p.addObserver(&observer);
    Error::Info const missing = p.setValueParser(nullptr, {0}, {});
    EXPECT_EQ(missing.code, Error::MissingParameter);
    // The error code alone describes a missing value; no detail text comes with it.
    EXPECT_TRUE(missing.text.empty());
    // One value for each way to miss the int32_t: a word other than MIN, MAX or DEF, a double that
    // is not rounded even though it is whole, a default-constructed Value, and a list.
    Values const wrong[] = {{Value(std::string("LOUD"))}, {Value(2.0)}, {Value()},
                            {Value(std::vector<int32_t>{1})}};
    for (auto const& values : wrong)
        EXPECT_EQ(p.setValueParser(nullptr, {0}, values).code, Error::DataTypeError);
    // Refusal comes before both storing and notifying, so observers never hear of a value that was
    // not taken.
    EXPECT_TRUE(p.m_values.empty());
    EXPECT_EQ(observer.m_nCalls, 0);
}

TEST(IntParameter, SetTakesTheLastValueAndResetReturnsAllToTheDefault) {
    IntParameter p({6}, 0, 0, 3);
    CountingObserver observer;
    p.addObserver(&observer);
    // Extra values are not an error. The list 1, 2 stores 2, and the first value leaves no trace.
    EXPECT_EQ(p.setValueParser(nullptr, {4}, {Value(int32_t{1}), Value(int32_t{2})}).code,
              Error::NoError);
    EXPECT_EQ(p.getValue({4}, 0), 2);
    p.reset();
    // Reset empties the storage instead of writing the default into each element; the 3 read next
    // is the fallback for an element without an entry.
    EXPECT_TRUE(p.m_values.empty());
    EXPECT_EQ(p.getValue({4}, 0), 3);
    // The total covers one set, which was given two values, and one reset.
    EXPECT_EQ(observer.m_nCalls, 2);
}

// ------------------------------------------------------------ keyword tables

Mnemonic const behaviour{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}};
// Digits and words share a value, so either is understood on input. On output the first row of a
// value wins, which makes the reply "0" or "1".
Mnemonic const onOff{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};
// TOGGle shares value 1 with HST2 and stands after it, so it is accepted as input but never used
// as the reply.
Mnemonic const hosts{{0, "HST1", "Host 1"}, {1, "HST2", "Host 2"}, {1, "TOGGle", "Toggle"}};
// Edge cases for the short form: a word that begins in lower case, and one whose capitals are
// followed by a digit.
Mnemonic const oddForms{{0, "lower", "Lower"}, {1, "A1b2", "A1b2"}};

// Digits do not end the short form, so "HST1" stays whole and "A1b2" gives "A1". A word that
// starts in lower case would be cut to nothing, so "lower" is kept in full.
TEST(Mnemonic, ShortFormIsTheTextBeforeTheFirstLowerCaseLetter) {
    struct {
        const char* text;
        const char* shortForm;
    } const cases[] = {{"ARBitrary", "ARB"}, {"TOGGle", "TOGG"}, {"OFF", "OFF"},
                       {"HST1", "HST1"},     {"lower", "lower"}, {"", ""},
                       {"A1b2", "A1"}};
    for (auto const& c : cases) EXPECT_EQ(Mnemonic::ShortForm(c.text), c.shortForm) << c.text;
}

// Only two spellings match, the full word and its short form, and anything else gives -1. For
// ARBitrary, "arb" and "ARBITRARY" match while "ARBI" and "ARBITRAR" do not. Text is compared over
// its full length, so "ARB" with a zero byte behind it fails as well.
TEST(Mnemonic, LookupByMnemonicMatchesTheWholeWordOrItsShortFormInAnyCase) {
    struct {
        const Mnemonic* table;
        std::string_view text;
        int32_t value;
    } const cases[] = {
        {&behaviour, "arb", 0},   {&behaviour, "ARBITRARY", 0}, {&behaviour, "ArBiTrArY", 0},
        {&behaviour, "ARBI", -1}, {&behaviour, "EXCL", 1},      {&behaviour, "ex", -1},
        {&behaviour, "", -1},     {&onOff, "on", 1},            {&onOff, "0", 0},
        {&onOff, "2", -1},        {&hosts, "togg", 1},          {&hosts, "hst2", 1},
        // Longer than the word, between the forms, a zero byte, a word that starts lower-case
        // (no short form of its own), a short form that ends in a digit.
        {&behaviour, "ARBITRARYX", -1}, {&behaviour, "ARBITRAR", -1},
        {&behaviour, std::string_view("ARB\0", 4), -1},
        {&oddForms, "LOWER", 0},  {&oddForms, "l", -1},         {&oddForms, "low", -1},
        {&oddForms, "a1", 1},     {&oddForms, "A1B2", 1},       {&oddForms, "a1b", -1},
    };
    for (auto const& c : cases) EXPECT_EQ(c.table->LookupByMnemonic(c.text), c.value) << c.text;
}

// The flag selects the text: false gives the short form of the keyword, true gives the third
// column of the row. A value without a row gives an empty string, and so does -1, the answer of a
// failed keyword lookup.
TEST(Mnemonic, LookupByValueAnswersWithTheFirstEntryOfThatValue) {
    EXPECT_EQ(onOff.LookupByValue(1, false), "1");
    EXPECT_EQ(onOff.LookupByValue(1, true), "ON");
    EXPECT_EQ(behaviour.LookupByValue(1, false), "EXCL");
    EXPECT_EQ(behaviour.LookupByValue(1, true), "Exclusive");
    EXPECT_EQ(hosts.LookupByValue(1, false), "HST2");
    EXPECT_EQ(onOff.LookupByValue(7, false), "");
    EXPECT_EQ(onOff.LookupByValue(-1, true), "");
}

// ------------------------------------------------------------ keyword parameter

TEST(MnemonicParameter, ConvertsKeywordsAndRefusesOthers) {
    MnemonicParameter p({1}, &behaviour, "ARBitrary");
    int32_t out = -5;
    EXPECT_EQ(p.validateAndConvert("excl", out).code, Error::NoError);
    EXPECT_EQ(out, 1);
    out = -5;
    // "EXCLU" lies between the short form "EXCL" and the full word, so it is refused and the
    // output keeps its old value.
    Error::Info const info = p.validateAndConvert("EXCLU", out);
    EXPECT_EQ(info.code, Error::SyntaxError);
    EXPECT_EQ(info.text, "Illegal mnemonic");
    EXPECT_EQ(out, -5);
}

TEST(MnemonicParameter, AnUnsetElementReadsAsTheDefaultAndAnyNumberCanBeStored) {
    MnemonicParameter p({6}, &behaviour, "EXCLusive");
    // The default is given as text and turned into a number through the table. Text that matches
    // no row does not stop construction; it leaves -1 as the default.
    MnemonicParameter unmatched({1}, &behaviour, "nothing");
    EXPECT_EQ(p.m_default, 1);
    EXPECT_EQ(unmatched.m_default, -1);

    Value result;
    EXPECT_EQ(p.getValueParser(nullptr, {3}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<int32_t>(result), 1);
    // The query itself yields the number 1; turning it into a keyword is a separate lookup.
    EXPECT_EQ(p.LookupByValue(std::get<int32_t>(result), false), "EXCL");

    p.setValue({3}, 77, 0);  // not in the table: kept as it is
    EXPECT_EQ(p.getValue({3}, 0), 77);
    // Storing at {3} does not touch its neighbours, so {2} still reads as the default 1.
    EXPECT_EQ(p.getValue({2}, 0), 1);
}

// All three refusals follow a successful set to 1, so the last check shows that none of them
// changed the element.
TEST(MnemonicParameter, HandlerStoresTheLastNumberAndRefusesOtherAlternatives) {
    MnemonicParameter p({1}, &onOff, "OFF");
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {Value(int32_t{1})}).code, Error::NoError);
    EXPECT_EQ(p.getValue(0), 1);
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {}).code, Error::MissingParameter);
    // The handler wants the number, even for text that is a valid keyword. Conversion from text is
    // the job of validateAndConvert and has to happen first.
    EXPECT_EQ(p.setValueParser(nullptr, {0}, {Value(std::string("ON"))}).code,
              Error::DataTypeError);
    EXPECT_EQ(p.setValueParser(nullptr, {1}, {Value(int32_t{0})}).code,
              Error::HeaderSuffixOutOfRange);
    EXPECT_EQ(p.getValue(0), 1);
}

// ------------------------------------------------------------ string parameter

struct StringCase {
    const char* text;
    Error::errnumber code;
    const char* detail;
    // Compared only when the conversion succeeds.
    const char* out;
};

// Runs of the quote are removed at both ends, so three quotes on each side of abc still give abc,
// while a doubled quote in the middle stays doubled. The first and last characters must be the
// same delimiter. A lone quote passes as both and gives an empty string.
TEST(StringParameter, DelimitersAreCheckedAndWholeRunsOfTheQuoteRemoved) {
    StringCase const cases[] = {
        {"\"abc\"", Error::NoError, "", "abc"},
        {"'abc'", Error::NoError, "", "abc"},
        {"\"\"", Error::NoError, "", ""},
        {"\"", Error::NoError, "", ""},
        {"\"\"\"abc\"\"\"", Error::NoError, "", "abc"},
        {"\"a\"\"b\"", Error::NoError, "", "a\"\"b"},
        {"'it\"s'", Error::NoError, "", "it\"s"},
        {"\"a,b c\"", Error::NoError, "", "a,b c"},
        {"\"abc'", Error::SyntaxError, "string delimiter expected", ""},
        {"abc", Error::SyntaxError, "string delimiter expected", ""},
        {"abc\"", Error::SyntaxError, "string delimiter expected", ""},
        {"", Error::SyntaxError, "string delimiter expected", ""},
    };
    for (auto const& c : cases) {
        // The second argument lists the delimiters accepted on input; the third is the one used
        // for replies. A single quote is thus accepted here although replies use the double quote.
        StringParameter p({1}, "\"'", '"', nullptr, "");
        std::string out = "untouched";
        Error::Info const info = p.validateAndConvert(c.text, out);
        EXPECT_EQ(info.code, c.code) << c.text;
        EXPECT_EQ(info.text, c.detail) << c.text;
        if (c.code == Error::NoError) EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(StringParameter, WithoutDelimitersTheTextIsTakenAsItIs) {
    // An empty delimiter list switches off both the check and the stripping, so even a mismatched
    // pair of quotes is kept as part of the text.
    StringParameter p({1}, "", '"', nullptr, "");
    std::string out;
    EXPECT_EQ(p.validateAndConvert("\"quoted'", out).code, Error::NoError);
    EXPECT_EQ(out, "\"quoted'");
}

TEST(StringParameter, ValidatorRefusesIllegalNames) {
    // The validator sees the text after its quotes are removed, since a quote is itself not an
    // allowed character. The delimiter check comes first: Printer would be a legal name but is
    // refused for its missing quotes. An empty string, fine without a validator, is refused with
    // this one.
    StringParameter p({6}, "\"'", '"', matchNameBlanksAllowed, "-");
    struct {
        const char* text;
        Error::errnumber code;
        const char* detail;
    } const cases[] = {
        {"\"Printer 2\"", Error::NoError, ""},
        {"\"a\\nb\"", Error::NoError, ""},
        {"\"a%b\"", Error::SyntaxError, "illegal string format"},
        {"\"\"", Error::SyntaxError, "illegal string format"},
        {"Printer", Error::SyntaxError, "string delimiter expected"},
    };
    for (auto const& c : cases) {
        std::string out;
        Error::Info const info = p.validateAndConvert(c.text, out);
        EXPECT_EQ(info.code, c.code) << c.text;
        EXPECT_EQ(info.text, c.detail) << c.text;
    }
}

TEST(StringParameter, QueryAnswersTheElementOrTheDefault) {
    StringParameter p({6}, "\"'", '"', nullptr, "-");
    CountingObserver observer;
    p.addObserver(&observer);
    EXPECT_EQ(p.setValueParser(nullptr, {2}, {Value(std::string("Scanner"))}).code,
              Error::NoError);
    EXPECT_EQ(observer.m_nCalls, 1);
    Value result;
    EXPECT_EQ(p.getValueParser(nullptr, {2}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<std::string>(result), "Scanner");
    // Element {1} was never set, so the query succeeds with the default "-" instead of reporting
    // an error.
    EXPECT_EQ(p.getValueParser(nullptr, {1}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<std::string>(result), "-");
    EXPECT_EQ(p.getOutDelim(), '"');
    // An integer is not turned into text; the element keeps "Scanner".
    EXPECT_EQ(p.setValueParser(nullptr, {2}, {Value(int32_t{1})}).code, Error::DataTypeError);
    EXPECT_EQ(p.getValue({2}, 0), "Scanner");
}

// ------------------------------------------------------------ event parameter

int g_nEventCalls = 0;
// The update function is a free function, so what it saw is kept in globals for the tests to read.
IndexVector g_eventIndex;
bool g_bEventValueWasEvent = false;

// Records the index and whether the value held the EventValue alternative, which is how a handler
// can tell an event from a parameter that carries data.
bool eventUpdate(Parameter*, const Value& value, const IndexVector& index, void*) {
    ++g_nEventCalls;
    g_eventIndex = index;
    g_bEventValueWasEvent = std::holds_alternative<EventValue>(value);
    return false;  // ignored for events
}

class EventParameterTest : public ::testing::Test {
protected:
    // The globals outlive the fixture, so they are cleared before each test; otherwise a call
    // count from an earlier test would carry over.
    void SetUp() override {
        g_nEventCalls = 0;
        g_eventIndex.clear();
        g_bEventValueWasEvent = false;
        p.setUpdateFunction(eventUpdate, nullptr);
        p.addObserver(&observer);
    }
    EventParameter p{{6}};
    CountingObserver observer;
};

TEST_F(EventParameterTest, SetRunsTheUpdateFunctionWithTheEventValueAndNotifies) {
    EXPECT_EQ(p.setValueParser(nullptr, {4}, {}).code, Error::NoError);
    EXPECT_EQ(g_nEventCalls, 1);
    EXPECT_TRUE(g_bEventValueWasEvent);
    EXPECT_EQ(g_eventIndex, (IndexVector{4}));
    // The observer is told even though eventUpdate returned false.
    EXPECT_EQ(observer.m_nCalls, 1);
}

TEST_F(EventParameterTest, AnArgumentOrABadIndexIsRefusedBeforeAnythingRuns) {
    // An event carries no value, so even one argument is refused, with the code alone and no
    // detail text.
    Error::Info const info = p.setValueParser(nullptr, {0}, {Value(int32_t{1})});
    EXPECT_EQ(info.code, Error::ParameterNotAllowed);
    EXPECT_TRUE(info.text.empty());
    // {6} is one past the last element, since indexes for the dimension {6} run from 0 to 5.
    EXPECT_EQ(p.setValueParser(nullptr, {6}, {}).code, Error::HeaderSuffixOutOfRange);
    EXPECT_EQ(g_nEventCalls, 0);
    EXPECT_EQ(observer.m_nCalls, 0);
}

TEST_F(EventParameterTest, QuietEventDoesNothingAndQueryLeavesTheResultAlone) {
    // ParamQuiet silences the update function as well as the observers. An event stores no value,
    // so nothing is left to see.
    p.setEvent({0}, ParamQuiet);
    EXPECT_EQ(g_nEventCalls, 0);
    EXPECT_EQ(observer.m_nCalls, 0);
    // Preloaded with 5 to show that the query reports success without writing. A caller cannot
    // take NoError here as a sign that the result was filled.
    Value result(int32_t{5});
    EXPECT_EQ(p.getValueParser(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<int32_t>(result), 5);
}

// The update function is optional, and observers do not depend on it.
TEST(EventParameter, WithoutUpdateFunctionObserversStillHear) {
    EventParameter p({1});
    CountingObserver observer;
    p.addObserver(&observer);
    p.setEvent({0}, 0);
    EXPECT_EQ(observer.m_nCalls, 1);
}

}  // namespace
