// A session against a command set of every parameter kind, message by message as a channel
// would hand them over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestCommands.h"

namespace {

using parsertest::asText;
using parsertest::drainErrors;
using Errors = std::vector<std::string>;

class EndToEnd : public ::testing::Test {
protected:
    // The error queue is reached through static functions and outlives the fixture, so entries
    // left by an earlier test have to go.
    void SetUp() override { Error::clear(); }
    std::string send(std::string const& message) {
        m_set.install(m_parser);
        return asText(m_parser.parse(m_set.commands, message));
    }
    parsertest::TestCommandSet m_set;
    ScpiParser m_parser;
};

TEST_F(EndToEnd, KeywordSettingByLongShortAndAliasQueriedInShortForm) {
    EXPECT_EQ(send("SWIT:BEH?"), "ARB\n");
    EXPECT_EQ(send("SWITCHING:BEHAVIOR EXCLUSIVE"), "");
    EXPECT_EQ(send("swit:beh?"), "EXCL\n");
    EXPECT_EQ(send("SWIT:BEH arb"), "");
    EXPECT_EQ(send("SWITching:BEHavior?"), "ARB\n");
    EXPECT_EQ(send("SWIT:BEH EXCL;BEH?"), "EXCL\n");
    // The alias stores the value of its row; the reply names the first row with that value.
    EXPECT_EQ(send("SWIT:BEH ANY;BEH?"), "ARB\n");
    // Intermediate abbreviations match neither form.
    EXPECT_EQ(send("SWIT:BEH EXCLU"), "");
    // Draining returns the queued entries and also removes them, so later checks see new errors
    // only.
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Illegal mnemonic\""});
    EXPECT_EQ(send("SWIT:BEH?"), "ARB\n");
}

TEST_F(EndToEnd, PortIndexedSettingsAddressedBySuffix) {
    EXPECT_EQ(send("PORT3 ON"), "");
    // Replies of one message are joined by commas and closed by a single line feed. PORT3 and
    // PORT3:STAT name the same element.
    EXPECT_EQ(send("PORT3?;:PORT2?;:PORT3:STAT?"), "1,0,1\n");
    EXPECT_EQ(send("PORT3:TOGG;:PORT3?"), "0\n");
    // NAME? is relative to the path left by PORT6:NAME, so it asks for the name of port 6.
    EXPECT_EQ(send("PORT6:NAME 'Disk 6';NAME?"), "\"Disk 6\"\n");
    EXPECT_EQ(send("PORT5:NAME?"), "\"-\"\n");
    EXPECT_EQ(send("PORT6:NAME \"bad,name\""), "");
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;illegal string format\""});
    // The refused name must not have replaced the old one.
    EXPECT_EQ(send("PORT6:NAME?"), "\"Disk 6\"\n");
    EXPECT_EQ(send("PPAT ON,OFF,X,T,0,1;PPAT?"), "1,0,X,T,0,1\n");
    EXPECT_EQ(send("COUN #HFF;COUN?;LIM?"), "255,5\n");
    EXPECT_EQ(drainErrors(), Errors{});
}

TEST_F(EndToEnd, ErrorQueueThroughTheCommandSet) {
    // Two separate messages, because a single message signals only its first error.
    send("FOO");
    send("BAR");
    // Asking for the count removes nothing: the next query still returns the older entry.
    EXPECT_EQ(send("SYST:ERR:COUN?"), "2\n");
    EXPECT_EQ(send("SYST:ERR?"), "\"-113,\"Undefined header;FOO\"\"\n");
    // *CLS runs before the query in the same message and drops the entry for BAR that was still
    // queued.
    EXPECT_EQ(send("*CLS;SYST:ERR?"), "\"0,\"No error\"\"\n");
}

TEST_F(EndToEnd, BlockArgumentSplitOverSeveralMessages) {
    std::string const data = "The quick brown fox jumps over the lazy dog";
    ASSERT_EQ(data.size(), 43u);
    // The 2 after '#' announces a length of two digits, 43. The three messages bring 10, 20 and 13
    // of these bytes.
    EXPECT_EQ(send("SERV:MEM:WRIT 4096,#243" + data.substr(0, 10)), "");
    EXPECT_EQ(send(data.substr(10, 20)), "");
    EXPECT_EQ(send(data.substr(30) + "\n"), "");  // the line feed after the block is no command
    EXPECT_EQ(m_set.m_writeAddress, 4096);
    EXPECT_EQ(asText(m_set.written()), data);
    EXPECT_EQ(send("*IDN?"), std::string("\"") + parsertest::kIdentification + "\"\n");
    EXPECT_EQ(drainErrors(), Errors{});
}

TEST_F(EndToEnd, QueryAnsweredInPiecesThenNormalService) {
    std::string all = send("SERV:MEM:READ? 0,1000");
    int polls = 0;
    // The limit of 20 ends the loop if the reply never finishes, so the test fails instead of
    // hanging.
    while (m_parser.m_getMoreBytes && polls < 20) {
        all += send("dummy");
        ++polls;
    }
    // The first message returns the first piece of 200 bytes, which leaves 800 bytes for four
    // polls.
    EXPECT_EQ(polls, 4);
    // Six characters of block header, 1000 data bytes and the closing line feed.
    ASSERT_EQ(all.size(), 6u + 1000u + 1u);
    EXPECT_EQ(all.substr(0, 6), "#41000");
    EXPECT_EQ(all.back(), '\n');
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(static_cast<uint8_t>(all[6 + i]), parsertest::memoryByte(i)) << i;
    EXPECT_EQ(send("PORT1 ON;PORT1?"), "1\n");
    EXPECT_EQ(drainErrors(), Errors{});
}

// A line with /qonly/ has no set form, one with /nquery/ has no query, and a line without either
// mark has both. The SERV:MEM commands work in this set but are not listed.
TEST_F(EndToEnd, HelpListingOfTheTestSet) {
    std::string const reply = send("SYST:HELP:HEAD?");
    std::string const lines =
        "*IDN?/qonly/\n"
        "*CLS/nquery/\n"
        "*OPC?\n"
        "PORT<idx>[:STATe]?\n"
        "PORT<idx>[:STATe]:TOGGle/nquery/\n"
        "PORT<idx>:NAME?\n"
        "SWITching:BEHavior?\n"
        "PPATtern?\n"
        "COUNt?\n"
        "LIMit?\n"
        "TEXT?\n"
        "SYSTem:ERRor[:NEXT]?/qonly/\n"
        "SYSTem:ERRor:COUNt?/qonly/\n"
        "SYSTem:HELP:HEADers?/qonly/\n";
    // "#3" fixes the length field to three digits, so the expected text has to stay between 100
    // and 999 bytes.
    EXPECT_EQ(reply, "#3" + std::to_string(lines.size()) + lines + "\n");
}

}  // namespace
