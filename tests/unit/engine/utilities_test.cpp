// Text utilities the conversions and the parser build on.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ScpiParser/Utilities.h"

namespace {

// The position is passed by reference and moves past the digits, so "0042x" gives 42 and stops at
// 'x'. The output is written on failure too, as 0.
TEST(Utilities, NumberReadsADigitRunAndSaturates) {
    std::string const text = "0042x";
    const char* p = text.data();
    int32_t value = -1;
    EXPECT_TRUE(Number(p, text.data() + text.size(), &value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(*p, 'x');

    // Not a digit: position unchanged, output 0.
    value = 7;
    // A copy, so that p stays available to prove the position did not move.
    const char* q = p;
    EXPECT_FALSE(Number(q, text.data() + text.size(), &value));
    EXPECT_EQ(q, p);
    EXPECT_EQ(value, 0);

    std::string const huge = "99999999999999999999;";
    const char* h = huge.data();
    // Saturation is not reported: the call returns true, and INT32_MAX may mean that very number
    // or a longer one.
    EXPECT_TRUE(Number(h, huge.data() + huge.size(), &value));
    EXPECT_EQ(value, INT32_MAX);
    EXPECT_EQ(*h, ';');  // the whole run is consumed
}

struct IntegerCase {
    const char* text;
    bool accepted;
    int32_t value;
    bool overflow;
};

// Overflow is not a refusal. "2147483648" is accepted, clamped to INT32_MAX and flagged;
// "-2147483649" clamps to INT32_MIN. Callers that need the exact number must look at the flag.
TEST(Utilities, IsIntegerAcceptsOptionalMinusAndDigitsOnly) {
    IntegerCase const cases[] = {
        {"0", true, 0, false},
        {"123", true, 123, false},
        {"-17", true, -17, false},
        {"007", true, 7, false},
        {"2147483647", true, INT32_MAX, false},
        {"-2147483648", true, INT32_MIN, false},
        {"2147483648", true, INT32_MAX, true},
        {"-2147483649", true, INT32_MIN, true},
        {"123456789012345678901234567890", true, INT32_MAX, true},
        {"", false, 0, false},
        {"-", false, 0, false},
        {"+5", false, 0, false},
        {"1.5", false, 0, false},
        {" 1", false, 0, false},
        {"1 ", false, 0, false},
        {"--1", false, 0, false},
        {"0x1f", false, 0, false},
    };
    for (auto const& c : cases) {
        int32_t value = 12345;
        // Starts as the opposite of the expected flag, so the check passes only if the function
        // writes it.
        bool overflow = !c.overflow;
        EXPECT_EQ(isInteger(c.text, &value, &overflow), c.accepted) << c.text;
        if (!c.accepted) continue;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(overflow, c.overflow) << c.text;
    }
    EXPECT_TRUE(isInteger("99"));  // outputs are optional
}

TEST(Utilities, HexAndBinaryDigitsWithoutPrefix) {
    EXPECT_TRUE(isHexNumber("0123456789abcdefABCDEF"));
    EXPECT_FALSE(isHexNumber(""));
    // The prefix has to be removed beforehand, because 'x' is not a hexadecimal digit.
    EXPECT_FALSE(isHexNumber("0x1f"));
    EXPECT_FALSE(isHexNumber("fg"));
    EXPECT_TRUE(isBinNumber("0101"));
    EXPECT_FALSE(isBinNumber(""));
    EXPECT_FALSE(isBinNumber("012"));
}

TEST(Utilities, CaseAndCopies) {
    EXPECT_TRUE(iequals("SysTem", "SYSTEM"));
    EXPECT_FALSE(iequals("SYST", "SYSTEM"));
    // These two characters differ only in the bit that separates upper from lower case letters, so
    // a comparison that just masks that bit would take them as equal.
    EXPECT_FALSE(iequals("[", "{"));  // only ASCII letters fold
    EXPECT_EQ(str_toupper("port3:stat?\xE4"), "PORT3:STAT?\xE4");
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after 'a'.
    std::string const raw("a\0b", 3);
    EXPECT_EQ(toString(ByteView(raw)), raw);
}

TEST(Utilities, StripRemovesWholeRunsAtBothEnds) {
    EXPECT_EQ(strip("\"\"abc\"\"\"", '"'), "abc");
    // When the text is nothing but quotes, the runs from both ends meet and nothing is left.
    EXPECT_EQ(strip("\"\"\"", '"'), "");
    EXPECT_EQ(strip("a\"b", '"'), "a\"b");
    EXPECT_EQ(strip("", '"'), "");
}

// Empty pieces at the front and in the middle vanish, but the text after the last colon is always
// kept. "SYST:ERR:" thus ends in an empty piece, which tells it from "SYST:ERR", and even "" gives
// one piece.
TEST(Utilities, SplitDropsEmptyPiecesButKeepsTheLast) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("SYST:ERR"), (V{"SYST", "ERR"}));
    EXPECT_EQ(split(":SYST:ERR"), (V{"SYST", "ERR"}));
    EXPECT_EQ(split("SYST::ERR"), (V{"SYST", "ERR"}));
    EXPECT_EQ(split("SYST:ERR:"), (V{"SYST", "ERR", ""}));
    EXPECT_EQ(split("*IDN"), (V{"*IDN"}));
    EXPECT_EQ(split(""), (V{""}));
    EXPECT_EQ(split("::"), (V{""}));
}

TEST(Utilities, ReplaceDoesNotRescanInsertedText) {
    // Each original 'a' becomes two, giving six. Searching the inserted text again would find a
    // new match every time and never finish.
    EXPECT_EQ(replace("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replace("a\\nb\\n", "\\n", "$"), "a$b$");
    EXPECT_EQ(replace("abc", "", "x"), "abc");
}

// A backslash passes only as the first half of the two characters \n. Two backslashes before an n
// fail, because the first is not followed by n.
TEST(Utilities, PortNameCharacters) {
    EXPECT_TRUE(matchNameBlanksAllowed("Disk 1_a-b"));
    EXPECT_TRUE(matchNameBlanksAllowed("two\\nlines"));
    EXPECT_TRUE(matchNameBlanksAllowed("$"));
    EXPECT_FALSE(matchNameBlanksAllowed(""));
    EXPECT_FALSE(matchNameBlanksAllowed("a\\b"));
    EXPECT_TRUE(matchNameBlanksAllowed("\\n\\n"));
    EXPECT_FALSE(matchNameBlanksAllowed("a\\"));
    EXPECT_FALSE(matchNameBlanksAllowed("\\\\n"));
    EXPECT_FALSE(matchNameBlanksAllowed("a,b"));
    EXPECT_FALSE(matchNameBlanksAllowed("\"x\""));
}

TEST(Utilities, MinMaxDefOnlyAsWholeWords) {
    EXPECT_TRUE(isMinMaxDef("min"));
    EXPECT_TRUE(isMinMaxDef("MAX"));
    EXPECT_TRUE(isMinMaxDef("Def"));
    EXPECT_FALSE(isMinMaxDef("MINimum"));
    EXPECT_FALSE(isMinMaxDef("MI"));
    EXPECT_FALSE(isMinMaxDef(""));
}

TEST(Utilities, BlockHeaderCountsTheDigitsOfTheCount) {
    struct Case {
        uint32_t count;
        const char* header;
    };
    // 999999999 is the largest count with nine digits, the most that the single length digit can
    // express.
    for (Case const c : {Case{0, "#10"}, Case{9, "#19"}, Case{10, "#210"}, Case{1000, "#41000"},
                         Case{999999999, "#9999999999"}}) {
        // The leading 'x' shows that the header is appended and earlier content is kept.
        std::vector<uint8_t> out{'x'};
        appendBlockHeader(out, c.count);
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string("x") + c.header) << c.count;
    }
}

}  // namespace
