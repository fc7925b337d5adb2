// Resolving received headers through the command tree: long and short forms, optional
// elements, numeric suffixes, tokens, and the spelling check between patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "ScpiParser/Command.h"
#include "ScpiParser/Node.h"
#include "board/SimBoard.h"
#include "WatchdogTimer.h"

namespace {

// Gives the added commands a set handler. The tests only resolve headers and never run it.
Error::Info noSet(ArgList*, const IndexVector&, const Values&) { return {}; }

// Each test starts with the same tree, built in SetUp(), and may add patterns of its own before it
// looks headers up.
class CommandTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of adding matters: lookupWebToken() returns a position in it, so the two
        // commands with tokens must come directly after the patterns.
        for (const char* pattern : kPatterns) add(pattern, "");
        add("FORMat:DATA", "formatdata");
        add("FORMat:BORDer", "formatborder");
    }
    Command* add(const char* pattern, const char* token) {
        auto* command = new Command(pattern, ArgList{}, noSet, nullptr, "help", token);
        // m_commands keeps the command in a smart pointer from here on, so the returned pointer is
        // for comparing only and must not be deleted.
        m_commands.add(command);
        return command;
    }
    Command* byPattern(std::string const& pattern) const {
        for (auto const& c : m_commands.m_commands)
            if (pattern == c->m_name) return c.get();
        return nullptr;
    }

    // Capitals form the short form, brackets mark an element that may be left out, and <idx>
    // allows a numeric suffix. PORT<idx>[:STATe]:TOGGle thus accepts both PORT3:TOGG and
    // PORT3:STAT:TOGG. Other tests calculate with the size of this table, so it may grow without
    // changes there.
    static constexpr const char* kPatterns[] = {
        "*IDN",
        "PORT<idx>[:STATe]",
        "PORT<idx>[:STATe]:TOGGle",
        "PORT<idx>:DATA[:STATe]",
        "PORT<idx>:NAME",
        "SYSTem:ERRor[:NEXT]",
        "SYSTem:ERRor:ALL",
        "SYSTem:ERRor:COUNt",
        "STATus:OPERation[:EVENt]",
        "STATus:OPERation:ENABle",
        "NPORts",
        "[:SOURce]:VOLTage",
    };
    Commands m_commands;
};

struct LookupCase {
    const char* header;
    const char* pattern;  // nullptr: undefined
    // Compared only if a command is expected; for undefined headers it is ignored.
    IndexVector index;
};

TEST_F(CommandTree, ResolvesHeadersToCommandsAndIndexVectors) {
    // The index is the suffix minus one: PORT3 gives 2, and PORT without digits counts as PORT1
    // and gives 0. Patterns without <idx> give an empty vector. The largest suffix accepted is
    // 2147483647, the maximum of int32_t; one more and the header is undefined.
    LookupCase const cases[] = {
        {"PORT3:STAT", "PORT<idx>[:STATe]", {2}},
        {"port3:state", "PORT<idx>[:STATe]", {2}},
        {"PORT3", "PORT<idx>[:STATe]", {2}},
        {"PORT003", "PORT<idx>[:STATe]", {2}},
        {"PORT:STAT", "PORT<idx>[:STATe]", {0}},
        {"PORT", "PORT<idx>[:STATe]", {0}},
        // Suffixes count from 1: 0 is found, but addresses no element.
        {"PORT0", "PORT<idx>[:STATe]", {IndexVector::NoElement}},
        {"PORT000:TOGG", "PORT<idx>[:STATe]:TOGGle", {IndexVector::NoElement}},
        {"PORT2147483647", "PORT<idx>[:STATe]", {2147483646u}},
        {"PORT3:TOGG", "PORT<idx>[:STATe]:TOGGle", {2}},
        {"PORT3:STAT:TOGG", "PORT<idx>[:STATe]:TOGGle", {2}},
        {"PORT3:STATE:TOGGLE", "PORT<idx>[:STATe]:TOGGle", {2}},
        {"PORT2:DATA", "PORT<idx>:DATA[:STATe]", {1}},
        {"PORT2:DATA:STAT", "PORT<idx>:DATA[:STATe]", {1}},
        {"PORT6:NAME", "PORT<idx>:NAME", {5}},
        {"SYST:ERR", "SYSTem:ERRor[:NEXT]", {}},
        {"SYSTEM:ERROR:NEXT", "SYSTem:ERRor[:NEXT]", {}},
        {"syst:err:next", "SYSTem:ERRor[:NEXT]", {}},
        {":SYST:ERR:ALL", "SYSTem:ERRor:ALL", {}},
        {"SYST::ERR:ALL", "SYSTem:ERRor:ALL", {}},
        {"SYST:ERR:COUN", "SYSTem:ERRor:COUNt", {}},
        {"STAT:OPER", "STATus:OPERation[:EVENt]", {}},
        {"STAT:OPER:ENAB", "STATus:OPERation:ENABle", {}},
        {"*idn", "*IDN", {}},
        {"NPOR", "NPORts", {}},
        {"nports", "NPORts", {}},
        // An optional element at the root.
        {"VOLT", "[:SOURce]:VOLTage", {}},
        {"SOUR:VOLT", "[:SOURce]:VOLTage", {}},
        {":SOURCE:VOLTAGE", "[:SOURce]:VOLTage", {}},
        // Neither long nor short form.
        {"SYSTE:ERR", nullptr, {}},
        {"SYS:ERR", nullptr, {}},
        {"NPORT", nullptr, {}},
        {"ERR", nullptr, {}},
        // Every character counts, the first four and the ones behind them; a byte that is a
        // letter plus 0x80 is no letter.
        {"SYSTEMX:ERR", nullptr, {}},
        {"SYSTX:ERR", nullptr, {}},
        {"SYS\xD4:ERR", nullptr, {}},
        {"*ID", nullptr, {}},
        {"*IDNN", nullptr, {}},
        {"P3", nullptr, {}},
        {"POR3", nullptr, {}},
        // An empty last piece matches nothing.
        {"SYST:ERR:", nullptr, {}},
        {"", nullptr, {}},
        // The digits are cut off first: PORTS is no mnemonic.
        {"PORTS3", nullptr, {}},
        // Digits on an element without placeholder.
        {"NPOR2", nullptr, {}},
        {"PORT3:TOGG:STAT", nullptr, {}},
        // A suffix beyond 32 bits addresses nothing.
        {"PORT2147483648", nullptr, {}},
        {"PORT99999999999", nullptr, {}},
        {"PORT99999999999:TOGG", nullptr, {}},
    };
    for (auto const& c : cases) {
        // Starts with a wrong entry, so that the cases expecting an empty vector also prove that
        // lookup() removes what was there before.
        IndexVector index{77};
        Command* found = m_commands.lookup(c.header, index);
        if (c.pattern == nullptr) {
            // The message is evaluated only when the check fails, and then `found` is not null, so
            // reading its name is allowed.
            EXPECT_EQ(found, nullptr) << c.header << " resolved to " << found->m_name;
            continue;
        }
        // Must be an ASSERT: the next check dereferences the pointer.
        ASSERT_NE(found, nullptr) << c.header;
        EXPECT_STREQ(found->m_name, c.pattern) << c.header;
        EXPECT_EQ(index, c.index) << c.header;
    }
}

TEST_F(CommandTree, LastOptionalElementOfANodeBecomesItsDefault) {
    // Both patterns allow the header to end at GROup. The one added later takes that place, while
    // each command stays reachable by its full header.
    Command* b = add("GROup[:B]", "");
    Command* c = add("GROup[:C]", "");
    IndexVector index;
    EXPECT_EQ(m_commands.lookup("GRO", index), c);
    EXPECT_EQ(m_commands.lookup("GRO:B", index), b);
    EXPECT_EQ(m_commands.lookup("GRO:C", index), c);
}

TEST_F(CommandTree, EqualPatternReplacesTheCommandAtItsNode) {
    Command* second = add("NPORts", "");
    IndexVector index;
    EXPECT_EQ(m_commands.lookup("NPOR", index), second);
    // The three extra commands are the two FORMat ones and the new NPORts. The replaced command is
    // still in the list; only its node in the tree now leads to the new one.
    EXPECT_EQ(m_commands.m_commands.size(), std::size(kPatterns) + 3);
}

TEST_F(CommandTree, FirstMatchingEdgeWins) {
    // ABC's short form is the whole mnemonic; ABCdef's short form is ABC as well.
    Command* first = add("ABC", "");
    add("ABCdef", "");
    IndexVector index;
    EXPECT_EQ(m_commands.lookup("abc", index), first);
}

TEST_F(CommandTree, EveryLetterMatchesInEitherCaseAndNoOtherByteFolds) {
    // The pattern contains A and Z in both cases, the ends of the letter ranges, where a range
    // check that is off by one would show. Its short form is AZYZ.
    Command* az = add("AZYZabcz", "");
    IndexVector index;
    for (const char* header : {"azyz", "AzYz", "AZYZABCZ", "azyzabcz", "aZyZaBcZ"})
        EXPECT_EQ(m_commands.lookup(header, index), az) << header;
    // The bytes around the letters, and letters with bit 7 set.
    for (const char* header : {"@ZYZ", "AZY[", "`zyz", "azy{", "\xC1ZYZ", "azy\xFA", "AZYZABC\xDA"})
        EXPECT_EQ(m_commands.lookup(header, index), nullptr) << header;
}

TEST_F(CommandTree, RootEdgesWhoseFirstCharactersShareTheirLowBitsAreAllFound) {
    // '*' and 'J', '&' and 'F', 'P' and '0' agree in their low five bits.
    Command* joke = add("JOKE", "");
    Command* gtl = add("&GTL", "");
    Command* five = add("PFIVe", "");
    IndexVector index;
    EXPECT_EQ(m_commands.lookup("joke", index), joke);
    EXPECT_STREQ(m_commands.lookup("*IDN", index)->m_name, "*IDN");
    EXPECT_EQ(m_commands.lookup("&gtl", index), gtl);
    EXPECT_STREQ(m_commands.lookup("FORM:DATA", index)->m_name, "FORMat:DATA");
    EXPECT_EQ(m_commands.lookup("PFIVE", index), five);
    EXPECT_STREQ(m_commands.lookup("port2", index)->m_name, "PORT<idx>[:STATe]");
    // '0' has the low bits of 'P', and the rest fits PORT2, so only a comparison of the full first
    // character refuses this header.
    EXPECT_EQ(m_commands.lookup("0ORT2", index), nullptr);
    EXPECT_EQ(m_commands.lookup("*JOKE", index), nullptr);
}

TEST_F(CommandTree, LookupWebTokenIsExactAndInAddingOrder) {
    // The patterns take positions 0 to 11, so "formatdata" is at 12 and "formatborder" at 13. A
    // token in different case, or one nobody added, gives -1.
    EXPECT_EQ(m_commands.lookupWebToken("formatdata"), static_cast<int>(std::size(kPatterns)));
    EXPECT_EQ(m_commands.lookupWebToken("formatborder"), static_cast<int>(std::size(kPatterns)) + 1);
    EXPECT_EQ(m_commands.lookupWebToken("FormatData"), -1);
    EXPECT_EQ(m_commands.lookupWebToken("devicename"), -1);
}

TEST_F(CommandTree, PatternElementsKeepTheirSpellingOnTheEdges) {
    // findexact() compares with the spelling of the pattern, whereas find() accepts a received
    // mnemonic in short or long form and splits off its digits.
    auto child = m_commands.m_root->findexact("SYSTem");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(m_commands.m_root->findexact("NOPE"), nullptr);
    int32_t suffix = 0;
    auto port = m_commands.m_root->find("port4", suffix);
    ASSERT_NE(port, nullptr);
    // find() reports the suffix as received, counted from 1; the index vector of lookup() holds
    // one less.
    EXPECT_EQ(suffix, 4);
    EXPECT_EQ(m_commands.m_root->find("PORT", suffix), port);
    // Without digits the suffix is 1. The variable still held 4, so this also shows that find()
    // writes it.
    EXPECT_EQ(suffix, 1);
    auto idn = m_commands.m_root->find("*IDN", suffix);
    ASSERT_NE(idn, nullptr);
    // -1 marks an element whose pattern has no <idx>, which keeps it apart from a missing suffix.
    EXPECT_EQ(suffix, -1);
}

using CommandTreeDeathTest = CommandTree;

// "Port" and "PORT" are equal when case is ignored, but their capitals give different short forms,
// P and PORT, so they cannot share an edge. EXPECT_EXIT runs the block in a child process: the
// board reset, the watchdog and the half-added pattern do not affect this process.
TEST_F(CommandTreeDeathTest, SharedElementSpeltDifferentlyIsFatal) {
    // The fatal error handler waits for the watchdog, which the test starts itself.
    EXPECT_EXIT(
        {
            sim::board().reset();
            WatchdogTimer::Init();
            add("Port<idx>:FOO", "");
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "Assert: .*tr.m_txt == s");
}

}  // namespace
