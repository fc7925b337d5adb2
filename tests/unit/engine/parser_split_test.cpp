// Cutting program messages into units: header and path, query mark, argument texts, blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/ScpiParser.h"

namespace {

struct Unit {
    std::string header;
    std::vector<std::string> arguments;
    bool query = false;
};

struct SplitCase {
    std::string message;
    std::vector<Unit> units;
};

std::string describe(std::vector<Request> const& units) {
    std::string out;
    for (auto const& u : units) {
        out += "[" + u.m_header + (u.m_isQuery ? "?" : "") + "|";
        for (auto const& a : u.m_arguments) out += "<" + std::string(a) + ">";
        out += "]";
    }
    return out;
}

void expectUnits(SplitCase const& c) {
    std::vector<Request> units;
    splitUnits(c.message, units);
    SCOPED_TRACE("message <" + c.message + "> split as " + describe(units));
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        EXPECT_EQ(units[k].m_header, c.units[k].header) << "unit " << k;
        EXPECT_EQ(units[k].m_isQuery, c.units[k].query) << "unit " << k;
        std::vector<std::string> args(units[k].m_arguments.begin(), units[k].m_arguments.end());
        EXPECT_EQ(args, c.units[k].arguments) << "unit " << k;
    }
}

constexpr bool Q = true;

TEST(ParserSplit, HeadersQueryMarksAndMessageEnds) {
    SplitCase const cases[] = {
        {"*IDN?", {{"*IDN", {}, Q}}},
        {"*IDN?\n", {{"*IDN", {}, Q}}},
        {"*IDN?\r\n", {{"*IDN", {}, Q}}},
        {std::string("*IDN?\0", 6), {{"*IDN", {}, Q}}},
        {"*idn?", {{"*idn", {}, Q}}},
        {"*IDN?;*CLS", {{"*IDN", {}, Q}, {"*CLS", {}}}},
        {"*IDN??", {{"*IDN?", {}, Q}}},
        {"?", {{"", {}, Q}}},
        {"A", {{"A", {}}}},
        {"A;B", {{"A", {}}, {"B", {}}}},
        {"A;  B", {{"A", {}}, {"B", {}}}},
        {"", {}},
        {"  \r\n", {}},
        {";;;", {}},
        // Leading blanks, then semicolons, are skipped; trailing semicolons are trimmed.
        {"  ;;*CLS", {{"*CLS", {}}}},
        {"*CLS;;", {{"*CLS", {}}}},
        // The blank in front of a trimmed ';' stays part of the header, query mark and all.
        {"*CLS ;", {{"*CLS ", {}}}},
        {"*CLS ;;\n", {{"*CLS ", {}}}},
        {"*IDN? ;", {{"*IDN? ", {}}}},
        // Only the start skips semicolons: a doubled one inside the message begins a header.
        {"*CLS;;*OPC", {{"*CLS", {}}, {";*OPC", {}}}},
    };
    for (auto const& c : cases) expectUnits(c);
}

TEST(ParserSplit, PathRule) {
    SplitCase const cases[] = {
        {"SYST:ERR?;COUN?", {{"SYST:ERR", {}, Q}, {"SYST:COUN", {}, Q}}},
        {"PORT1 ON;:PORT2 OFF", {{"PORT1", {"ON"}}, {":PORT2", {"OFF"}}}},
        {"PORT1 ON;PORT2 OFF", {{"PORT1", {"ON"}}, {"PORT2", {"OFF"}}}},
        {"PORT1:STAT ON;PORT2:STAT OFF", {{"PORT1:STAT", {"ON"}}, {"PORT1:PORT2:STAT", {"OFF"}}}},
        {"PORT1:NAME?;PORT2:NAME?", {{"PORT1:NAME", {}, Q}, {"PORT1:PORT2:NAME", {}, Q}}},
        {"PORT1:NAME?;NAME?", {{"PORT1:NAME", {}, Q}, {"PORT1:NAME", {}, Q}}},
        {"PORT1:NAME?;:PORT2:NAME?", {{"PORT1:NAME", {}, Q}, {":PORT2:NAME", {}, Q}}},
        // A common command clears the path; the unit after it stands alone again.
        {"SYST:ERR?;*CLS;COUN?", {{"SYST:ERR", {}, Q}, {"*CLS", {}}, {"COUN", {}, Q}}},
        // A relative unit keeps the path as it was.
        {"A:B:C;D:E;F", {{"A:B:C", {}}, {"A:B:D:E", {}}, {"A:B:F", {}}}},
        {"SYST:ERR?;?", {{"SYST:ERR", {}, Q}, {"SYST:", {}, Q}}},
    };
    for (auto const& c : cases) expectUnits(c);
}

TEST(ParserSplit, ArgumentTexts) {
    SplitCase const cases[] = {
        {"A 1,,2", {{"A", {"1", "", "2"}}}},
        {"A 1, 2 ,3", {{"A", {"1", "2", "3"}}}},
        {"A  1", {{"A", {"1"}}}},
        {"A 1,", {{"A", {"1,"}}}},
        {"A 1, ;", {{"A", {"1", ""}}}},
        {"A ON,OFF,X,T", {{"A", {"ON", "OFF", "X", "T"}}}},
        {"PORT1:NAME \"a,b\"", {{"PORT1:NAME", {"\"a,b\""}}}},
        {"PORT1:NAME 'it''s'", {{"PORT1:NAME", {"'it''s'"}}}},
        {"A \"x y\" , 2", {{"A", {"\"x y\"", "2"}}}},
        // A ';' directly at the start of the arguments does not end the unit.
        {"*CLS ;*OPC?", {{"*CLS", {"", "*OPC?"}}}},
        {"A 1;B 2", {{"A", {"1"}}, {"B", {"2"}}}},
        {"A 1; B 2", {{"A", {"1"}}, {"B", {"2"}}}},
        {"PORT1 ON;PORT2?", {{"PORT1", {"ON"}}, {"PORT2", {}, Q}}},
    };
    for (auto const& c : cases) expectUnits(c);
}

TEST(ParserSplit, QuotesDoNotProtectSemicolonsAndStayOpenAcrossUnits) {
    // The ';' ends the section inside the quote, the cut argument is dropped, the rest of the
    // quoted text becomes a header, and the still open quote glues the next unit's arguments.
    expectUnits({"A \"x;y\";B 1,2", {{"A", {}}, {"y\"", {}}, {"B", {"1,2"}}}});
    expectUnits({"A 'x;y';B 1", {{"A", {}}, {"y'", {}}, {"B", {"1"}}}});
}

TEST(ParserSplit, BlocksRunToTheEndOfTheReceivedBytes) {
    SplitCase const cases[] = {
        {"SERV:MEM:WRIT 100,#14abcd\n", {{"SERV:MEM:WRIT", {"100", "#14abcd\n"}}}},
        {"W #15hello", {{"W", {"#15hello"}}}},
        // Units behind a block are block data, trailing bytes included.
        {"W 1,#15hello;*RST; \n", {{"W", {"1", "#15hello;*RST; \n"}}}},
        // Text in front of a block without separator is dropped.
        {"W 1,ab#15hello", {{"W", {"1", "#15hello"}}}},
        // A block start inside quotes still counts.
        {"W \"a#15hello", {{"W", {"#15hello"}}}},
        // '#' without a digit is ordinary text.
        {"W #H1F,2", {{"W", {"#H1F", "2"}}}},
        // When the '#' is one of the last two characters the block argument starts behind it.
        {"X #1", {{"X", {"#1", "1"}}}},
        {"X 5,#1\r\n", {{"X", {"5", "#1", "1\r\n"}}}},
    };
    for (auto const& c : cases) expectUnits(c);
}

TEST(ParserSplit, ArgumentsAreViewsIntoTheMessage) {
    std::string const message = "PORT1:NAME \"abc\";PORT2 ON";
    std::vector<Request> units;
    splitUnits(message, units);
    ASSERT_EQ(units.size(), 2u);
    ASSERT_EQ(units[0].m_arguments.size(), 1u);
    EXPECT_EQ(units[0].m_arguments[0].data(), message.data() + 11);
    EXPECT_EQ(units[1].m_arguments[0].data(), message.data() + 23);
}

TEST(ParserSplit, ReusedPoolGivesTheSameUnits) {
    std::vector<Request> pool;
    EXPECT_EQ(splitUnitsInto("A 1,2;B:C?;D 3", pool), 3u);
    ASSERT_EQ(splitUnitsInto("*IDN?", pool), 1u);
    EXPECT_EQ(pool[0].m_header, "*IDN");
    EXPECT_TRUE(pool[0].m_isQuery);
    EXPECT_TRUE(pool[0].m_arguments.empty());
}

}  // namespace
