// SYSTem:HELP:HEADers?: the documented headers with their set/query markers, as one IEEE 488.2
// block, in one reply or in pieces of about 1200 bytes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ScpiParser/Command.h"
#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScpiParser.h"

namespace {

// The handlers do no work. The listing depends on which of the two a command has, not on what they
// return.
Error::Info setOk(ArgList*, const IndexVector&, const Values&) { return {}; }
Error::Info queryOk(ArgList*, const IndexVector&, const Values&, Value&) { return {}; }

class Help : public ::testing::Test {
protected:
    // The error queue is shared by all tests, and several of them expect a count of 0 at the end.
    void SetUp() override { Error::clear(); }

    void add(const char* pattern, bool set, bool query, const char* help = "some help") {
        m_names.emplace_back(pattern);
        m_commands.add(new Command(m_names.back().c_str(), ArgList{}, set ? SetHandler(setOk) : nullptr,
                                   query ? QueryHandler(queryOk) : nullptr, help, ""));
    }
    void addHelpCommand() {
        m_commands.add(new Command("SYSTem:HELP:HEADers", ArgList{&m_bytes}, nullptr,
                                   m_commands.m_systHelpHead, "List headers", ""));
    }
    // 80 documented commands of long names, a hidden one and the help command; returns the
    // listing's lines.
    std::string addLongCommandSet() {
        std::string lines;
        for (int i = 0; i < 80; ++i) {
            std::string const name = "GROup" + std::to_string(i) + ":SETTing:WITH:A:LONG:NAME";
            add(name.c_str(), true, true);
            lines += name + "?\n";
        }
        add("&GTL", true, false, "nodoc");
        addHelpCommand();
        return lines + "SYSTem:HELP:HEADers?/qonly/\n";
    }
    std::string send(std::string const& message) {
        auto const reply = m_parser.parse(m_commands, message);
        return std::string(reply.begin(), reply.end());
    }
    // Polls a reply in pieces to its end.
    std::vector<std::string> pieces(std::string const& message) {
        std::vector<std::string> out{send(message)};
        while (m_parser.m_getMoreBytes && out.size() < 100) out.push_back(send("dummy"));
        return out;
    }
    static std::string block(std::string const& data) {
        std::string const n = std::to_string(data.size());
        return "#" + std::to_string(n.size()) + n + data;
    }

    std::deque<std::string> m_names;  // patterns must outlive the commands, at fixed places
    ByteListParameter m_bytes{{1}, 0, 0, {}};
    Commands m_commands;
    ScpiParser m_parser;
};

TEST_F(Help, OnePieceListingIsOneWellFormedBlock) {
    add("*CLS", true, false);
    add("*IDN", false, true);
    add("&GTL", true, false, "nodoc");
    add("PORT<idx>[:STATe]", true, true);
    add("SERVice:MEMory:READ", false, true, "nodoc");
    addHelpCommand();
    std::string const lines =
        "*CLS/nquery/\n"
        "*IDN?/qonly/\n"
        "PORT<idx>[:STATe]?\n"
        "SYSTem:HELP:HEADers?/qonly/\n";
    // The four lines have 13, 13, 19 and 28 bytes, so the reply starts with "#273". The final line
    // feed ends the reply and is not part of the count.
    EXPECT_EQ(send("SYST:HELP:HEAD?"), block(lines) + "\n");
    EXPECT_FALSE(m_parser.m_getMoreBytes);
    // The listing starts afresh every time.
    EXPECT_EQ(send("syst:help:headers?"), block(lines) + "\n");
    EXPECT_EQ(Error::Count(), 0u);
}

TEST_F(Help, HandlerLeavesTheHeaderOfAOnePieceListingToTheFormatting) {
    add("*CLS", true, false);
    Value result;
    Error::Info const e = m_commands.getSystHelpHead(nullptr, {0}, {}, result);
    EXPECT_EQ(e.code, Error::NoError);
    auto const& bytes = std::get<std::vector<uint8_t>>(result);
    // Called directly, the handler returns the bare 13 bytes; the prefix "#213" would be added on
    // the way through the parser.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "*CLS/nquery/\n");
}

TEST_F(Help, EmptyRegistryListsNothing) {
    Value result;
    EXPECT_EQ(m_commands.getSystHelpHead(nullptr, {0}, {}, result).code, Error::NoError);
    // Nothing to list is a success with an empty byte vector. The result must still hold that
    // type, or std::get throws.
    EXPECT_TRUE(std::get<std::vector<uint8_t>>(result).empty());
}

TEST_F(Help, LongListingArrivesInPiecesUnderTheHandlersHeader) {
    std::string const lines = addLongCommandSet();
    ASSERT_GT(lines.size(), 2 * 1200u);

    auto const got = pieces("SYST:HELP:HEAD?");
    ASSERT_GE(got.size(), 3u);
    EXPECT_FALSE(m_parser.m_getMoreBytes);
    std::string all;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // Every piece stops at the first line that reaches 1200 bytes.
        EXPECT_LE(got[k].size(), 1200u + 40u) << "piece " << k;
        all += got[k];
    }
    EXPECT_EQ(all, block(lines) + "\n");
    EXPECT_EQ(Error::Count(), 0u);

    // The next listing starts again from the first command.
    auto const again = pieces("SYST:HELP:HEAD?");
    std::string all2;
    for (auto const& p : again) all2 += p;
    EXPECT_EQ(all2, all);
}

TEST_F(Help, ListingWhoseLastPieceIsAsLongAsTheHeaderEnds) {
    // Twelve 100-byte lines fill the first piece (header 6 + 1200 bytes); the one line left has
    // exactly the header's length, so the bytes still owed reach 0 one piece early.
    std::string lines;
    for (int i = 0; i < 12; ++i) {
        std::string name = "L" + std::to_string(10 + i);
        // Padding to 98 characters makes each line exactly 100 bytes once "?" and the line feed
        // are added.
        name += std::string(98 - name.size(), 'A');
        add(name.c_str(), true, true);
        lines += name + "?\n";
    }
    add("ABCD", true, true);
    lines += "ABCD?\n";
    // Marked "nodoc" so that the command does not list itself, which would change the total of
    // 1206 bytes the case depends on.
    m_commands.add(new Command("HELP", ArgList{&m_bytes}, setOk, m_commands.m_systHelpHead, "nodoc", ""));
    ASSERT_EQ(lines.size(), 1206u);

    auto const got = pieces("HELP?");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0] + got[1], block(lines) + "\n");
    // The last piece carries the remaining 6 bytes and the line feed that ends the reply.
    EXPECT_EQ(got[1], "ABCD?\n\n");
}

TEST_F(Help, ListingsOfTwoChannelsKeepTheirOwnPlace) {
    std::string const lines = addLongCommandSet();
    ScpiParser other;  // the other channel's
    auto reply = [&](ScpiParser& parser, std::string const& message) {
        auto const bytes = parser.parse(m_commands, message);
        return std::string(bytes.begin(), bytes.end());
    };

    std::string first = reply(m_parser, "SYST:HELP:HEAD?");
    ASSERT_TRUE(m_parser.m_getMoreBytes);
    // A whole listing on the other channel in the middle of this one.
    std::string between = reply(other, "SYST:HELP:HEAD?");
    while (other.m_getMoreBytes) between += reply(other, "dummy");
    while (m_parser.m_getMoreBytes) first += reply(m_parser, "dummy");
    EXPECT_EQ(between, block(lines) + "\n");
    EXPECT_EQ(first, block(lines) + "\n");
}

TEST_F(Help, HiddenCommandsAtTheEndDoNotDelayTheListing) {
    std::string lines;
    for (int i = 0; i < 40; ++i) {
        std::string const name = "ITEM" + std::to_string(i) + ":WITH:SOME:LENGTH";
        add(name.c_str(), false, true);
        lines += name + "?/qonly/\n";
    }
    addHelpCommand();
    lines += "SYSTem:HELP:HEADers?/qonly/\n";
    // With these two behind it, the last line of the listing is not the last command in the
    // registry. The 1298 bytes need two pieces, and the second has to finish the reply although
    // hidden commands remain.
    add("FORMat:BORDer", true, true, "nodoc");
    add("FORMat:DATA", true, true, "nodoc");
    std::string all;
    for (auto const& p : pieces("SYST:HELP:HEAD?")) all += p;
    EXPECT_EQ(all, block(lines) + "\n");
}

}  // namespace
