// The port suffix of every indexed header: 1 and no suffix address port 1, while 0 and 7 address
// no port at all (-114) and leave every port as it was. A suffix of 0 once switched port 1.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "DeviceFixture.h"

namespace {

struct IndexedHeader {
    const char* message;  // '#' stands for the suffix
    bool changesPort;     // a set that changes the addressed port's state
};

// Every command with an index in the command set, in its short and long forms.
IndexedHeader const kIndexedHeaders[] = {
    {"PORT# ON", true},         {"PORT#:STAT ON", true},       {"PORT#:STATE ON", true},
    {"PORT#?", false},          {"PORT#:STAT?", false},        {"PORT#:TOGG", true},
    {"PORT#:STAT:TOGGLE", true}, {"PORT#:NAME 'dut'", true},   {"PORT#:NAME?", false},
    {"PORT#:DATA ON", true},    {"PORT#:DATA:STAT ON", true},  {"PORT#:DATA?", false},
    {"PORT#:OCUR?", false},     {"PORT#:OCURRENT:STATE?", false}, {"PORT#:OCUR:CLR", true},
};

struct Suffix {
    const char* text;
    bool addressesPort1;  // else no port at all
};

void PrintTo(const IndexedHeader& header, std::ostream* os) { *os << header.message; }
void PrintTo(const Suffix& suffix, std::ostream* os) { *os << '"' << suffix.text << '"'; }

Suffix const kSuffixes[] = {{"0", false}, {"1", true}, {"", true}, {"7", false}};

std::string withSuffix(const char* message, const char* suffix) {
    std::string text = message;
    text.replace(text.find('#'), 1, suffix);
    return text;
}

class HeaderSuffix : public DeviceFixture,
                     public testing::WithParamInterface<std::tuple<IndexedHeader, Suffix>> {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        // Port 1 with a latched overcurrent flag, so that clearing it shows.
        board().plugHost(1, true);
        board().setOvercurrent(1, true);
        idleFor(100);
        board().setOvercurrent(1, false);
        idleFor(100);
        ASSERT_EQ(ask("PORT1:OCUR?"), "1");
        ASSERT_EQ(errors(), std::vector<std::string>{});
    }
    // What the commands can change of one port.
    std::string port(int number) {
        std::string const p = "PORT" + std::to_string(number);
        return ask(p + "?") + "," + ask(p + ":DATA?") + "," + ask(p + ":NAME?") + "," +
               ask(p + ":OCUR?");
    }
    std::vector<std::string> ports() {
        std::vector<std::string> states;
        for (int number = 1; number <= 6; ++number) states.push_back(port(number));
        return states;
    }
};

TEST_P(HeaderSuffix, AddressesPortOneOrNone) {
    auto const& [header, suffix] = GetParam();
    std::string const message = withSuffix(header.message, suffix.text);
    std::vector<std::string> const before = ports();
    std::string const reply = send(message);
    std::vector<std::string> const after = ports();
    if (!suffix.addressesPort1) {
        EXPECT_EQ(reply.find_first_not_of('\n'), std::string::npos) << reply;
        EXPECT_EQ(errors(), std::vector<std::string>{"-114,\"Header suffix out of range\""});
        EXPECT_EQ(after, before) << "no port may change";
        return;
    }
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(after[0] != before[0], header.changesPort) << before[0] << " -> " << after[0];
    EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()),
              std::vector<std::string>(before.begin() + 1, before.end()))
        << "only port 1 may change";
}

std::string caseName(const testing::TestParamInfo<std::tuple<IndexedHeader, Suffix>>& info) {
    std::string name;
    std::string const suffix = std::get<1>(info.param).text;
    for (char const ch : withSuffix(std::get<0>(info.param).message, suffix.empty() ? "_" : suffix.c_str())) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        else if (ch == '?') name += "Q";
        else name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryIndexedHeader, HeaderSuffix,
                         testing::Combine(testing::ValuesIn(kIndexedHeaders), testing::ValuesIn(kSuffixes)),
                         caseName);

// Headers without an index take no suffix at all, 0 included.
TEST_F(DeviceFixture, SuffixZeroOnAHeaderWithoutIndexIsUndefined) {
    for (const char* message : {"NPOR0?", "SYST0:ERR?", "SYST:HELP0:HEAD?", "PPAT0 1,1"}) {
        run(message);
        EXPECT_EQ(errorCodes(), std::vector<int>{-113}) << message;
    }
}

}  // namespace
