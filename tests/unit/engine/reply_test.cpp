// Turning query results into reply bytes by the kind of the reply's parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/ScpiParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a freshly built fixture, so a flag set on m_parser or bytes left in m_reply
// cannot reach the next test.
class Reply : public ::testing::Test {
protected:
    // Returns the whole of m_reply, not just what this call added. A test therefore clears m_reply
    // between unrelated checks, or leaves it alone to see how several replies join up in one
    // message.
    std::string format(Parameter* parameter, Value const& value, Error::errnumber expected = Error::NoError) {
        Error::Info const e = m_parser.formatReply(parameter, value, m_reply);
        EXPECT_EQ(e.code, expected);
        return std::string(m_reply.begin(), m_reply.end());
    }

    // Row order matters: value 1 is listed as "1" before "ON", so a reply carries the digit. The
    // tables stand above the parameters that point to them because a keyword parameter resolves
    // its default text while it is constructed.
    Mnemonic m_onOff{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};
    Mnemonic m_behavior{{0, "ARBitrary", "Arbitrary"}, {1, "EXCLusive", "Exclusive"}};
    IntParameter m_int{{1}, 0, 0, 0};
    MnemonicParameter m_keyword{{1}, &m_onOff, "OFF"};
    MnemonicParameter m_mode{{1}, &m_behavior, "ARBitrary"};
    StringParameter m_string{{1}, "\"'", '"', nullptr, ""};
    StringParameter m_single{{1}, "", '\'', nullptr, ""};
    MnemonicListParameter m_list{{1}, &m_onOff, {"ON", "OFF", "ON"}};
    ByteListParameter m_bytes{{1}, 0, 0, {}};
    EventParameter m_event{{1}};
    ScpiParser m_parser;
    Bytes m_reply;
};

TEST_F(Reply, Scalars) {
    EXPECT_EQ(format(&m_int, int32_t{5}), "5");
    m_reply.clear();
    // The literal 2147483648 does not fit a 32-bit int, so the minimum is written as a difference
    // that stays in range.
    EXPECT_EQ(format(&m_int, int32_t{-2147483647 - 1}), "-2147483648");
    m_reply.clear();
    // The first row with the value wins; the short form is written.
    EXPECT_EQ(format(&m_keyword, int32_t{1}), "1");
    m_reply.clear();
    EXPECT_EQ(format(&m_mode, int32_t{1}), "EXCL");
    m_reply.clear();
    // Quotes inside the text are neither doubled nor escaped; only the outer pair is added.
    EXPECT_EQ(format(&m_string, std::string("a \"quoted\" text")), "\"a \"quoted\" text\"");
    m_reply.clear();
    EXPECT_EQ(format(&m_single, std::string()), "''");
}

TEST_F(Reply, TextRepliesOfOneMessageAreSeparatedByCommas) {
    format(&m_int, int32_t{5});
    format(&m_int, int32_t{7});
    EXPECT_EQ(format(&m_string, std::string("x")), "5,7,\"x\"");
}

TEST_F(Reply, KeywordLists) {
    EXPECT_EQ(format(&m_list, std::vector<int32_t>{1, 0}), "1,0");
    m_reply.clear();
    // An empty list answers with the parameter's default list.
    EXPECT_EQ(format(&m_list, std::vector<int32_t>{}), "1,0,1");
}

TEST_F(Reply, ByteListsAreDefiniteLengthBlocks) {
    // The header is '#', the number of digits in the count, then the count: three bytes give "#1"
    // and "3", followed by the raw bytes.
    EXPECT_EQ(format(&m_bytes, Bytes{1, 2, 3}), std::string("#13\x01\x02\x03"));
    m_reply.clear();
    EXPECT_EQ(format(&m_bytes, Bytes{}), "#10");
    m_reply.clear();
    Bytes const hundred(100, 'z');
    EXPECT_EQ(format(&m_bytes, hundred), "#3100" + std::string(100, 'z'));
    m_reply.clear();
    Bytes const big(12345, 0);
    // Five digits of count make a header of 1 + 1 + 5 = 7 characters, which the size check below
    // adds to the data.
    EXPECT_EQ(format(&m_bytes, big).substr(0, 7), "#512345");
    EXPECT_EQ(m_reply.size(), 7u + 12345u);
}

TEST_F(Reply, BlockFollowsEarlierTextWithoutComma) {
    format(&m_int, int32_t{5});
    EXPECT_EQ(format(&m_bytes, Bytes{'a'}), "5#11a");
    // Text after a block is preceded by a comma as usual.
    EXPECT_EQ(format(&m_int, int32_t{6}), "5#11a,6");
}

TEST_F(Reply, PiecesOfAReplyGetNoHeader) {
    // With this flag set the bytes are appended bare, where "#12ab" would otherwise be expected.
    m_parser.m_getMoreBytes = true;
    EXPECT_EQ(format(&m_bytes, Bytes{'a', 'b'}), "ab");
}

TEST_F(Reply, FormatSettingsChangeNoReply) {
    m_parser.m_dataFormat = 1;
    m_parser.m_byteOrder = 1;
    format(&m_int, int32_t{258});
    EXPECT_EQ(format(&m_bytes, Bytes{1, 2}), std::string("258#12\x01\x02"));
}

TEST_F(Reply, KindsWithoutReplyFormAndWrongValuesAreErrorsNotCrashes) {
    // m_reply is never cleared in this test, so every empty result also shows that the failed
    // calls before it appended nothing.
    EXPECT_EQ(format(&m_event, int32_t{0}, Error::SyntaxError), "");
    EXPECT_EQ(m_parser.formatReply(&m_event, Value(), m_reply).text, "unhandled data type");
    EXPECT_EQ(format(nullptr, int32_t{0}, Error::SyntaxError), "");
    // A handler that answered with the wrong alternative is a device fault.
    EXPECT_EQ(format(&m_int, std::string("5"), Error::DeviceSpecificError), "");
    EXPECT_EQ(format(&m_keyword, Value(), Error::DeviceSpecificError), "");
    EXPECT_EQ(format(&m_string, int32_t{5}, Error::DeviceSpecificError), "");
    // A byte vector and an int32_t vector are different alternatives; neither list kind converts
    // from the other.
    EXPECT_EQ(format(&m_list, Bytes{1}, Error::DeviceSpecificError), "");
    EXPECT_EQ(format(&m_bytes, std::vector<int32_t>{1}, Error::DeviceSpecificError), "");
}

TEST_F(Reply, AppendStringToVector) {
    Bytes reply;
    // The comma depends on the vector already holding something, not on the new text: "" after
    // "ab" gives "ab,", and "c" then gives "ab,,c".
    appendStringToVector("", reply);
    EXPECT_TRUE(reply.empty());
    appendStringToVector("ab", reply);
    appendStringToVector("", reply);
    appendStringToVector("c", reply);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "ab,,c");
}

}  // namespace
