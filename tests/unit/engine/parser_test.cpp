// Executing program messages: first-error rule, set/query and count checks, the line feed rule,
// the message limit, and the block and reply continuation states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hal/Hal.h"
#include "ParserTestCommands.h"
#include "board/SimBoard.h"
#include "WatchdogTimer.h"

namespace {

using parsertest::asText;
using parsertest::drainErrors;
using parsertest::kIdentification;
using Errors = std::vector<std::string>;

class Parser : public ::testing::Test {
protected:
    // The error queue is shared by all tests, so each one starts by emptying it.
    void SetUp() override { Error::clear(); }
    std::string send(std::string const& message) {
        m_set.install(m_parser);
        return asText(m_parser.parse(m_set.commands, message));
    }
    // Takes the index counted from zero: port(0) reads what PORT1 sets.
    int32_t port(uint32_t index) { return m_set.portstate.getValue(IndexVector{index}, 0); }

    parsertest::TestCommandSet m_set;
    ScpiParser m_parser;
};

std::string const kIdn = std::string(kIdentification);
// String replies come in double quotes, and the line feed closes the whole reply.
std::string const kIdnReply = "\"" + kIdn + "\"\n";

TEST_F(Parser, QueryRepliesEndWithOneLineFeed) {
    for (const char* message : {"*IDN?", "*IDN?\n", "*idn?", "*IDN?\r\n", "  *IDN?  "}) {
        EXPECT_EQ(send(message), kIdnReply) << message;
    }
    EXPECT_EQ(send("*IDN?;*CLS"), kIdnReply);
    // A set between queries adds nothing to the reply, so only the counter shows that *CLS ran.
    EXPECT_EQ(m_set.m_nCls, 1);
    EXPECT_EQ(send("*IDN?;*IDN?"), "\"" + kIdn + "\",\"" + kIdn + "\"\n");
    EXPECT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(drainErrors(), Errors{});
}

// Units run from left to right until one fails. What ran before keeps its effect and its reply,
// and what follows is neither run nor reported.
TEST_F(Parser, OnlyTheFirstErrorIsSignalledAndLaterUnitsDoNotRun) {
    EXPECT_EQ(send("FOO;*IDN?"), "");
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;FOO\""});

    EXPECT_EQ(send("*IDN?;FOO"), kIdnReply);
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;FOO\""});

    // PORT1 is set before BAR fails. PORT2 is then skipped, and BAZ adds no second error although
    // it is unknown as well.
    EXPECT_EQ(send("PORT1 ON;BAR;PORT2 ON;BAZ"), "");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(port(1), 0);
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;BAR\""});

    // The detail names the header with its path and without the query mark.
    EXPECT_EQ(send("SYST:ERR?;COUN?"), "\"0,\"No error\"\"\n");
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;SYST:COUN\""});
}

TEST_F(Parser, PathRuleDecidesWhichPortIsSet) {
    send("PORT1 ON;:PORT2 ON");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(port(1), 1);
    // PORT1 contains no colon and so leaves no path behind; PORT2 is found at the root even
    // without a leading colon.
    send("PORT1 OFF;PORT2 OFF");
    EXPECT_EQ(port(0), 0);
    EXPECT_EQ(port(1), 0);
    EXPECT_EQ(drainErrors(), Errors{});

    // PORT1:STAT leaves the path "PORT1:", which is put in front of the next unit. The result
    // PORT1:PORT2:STAT does not exist, so port 2 stays off.
    send("PORT1:STAT ON;PORT2:STAT ON");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(port(1), 0);
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;PORT1:PORT2:STAT\""});
}

TEST_F(Parser, SeparatorQuirks) {
    send("  ;;*CLS");
    EXPECT_EQ(m_set.m_nCls, 1);
    send("*CLS;;");
    EXPECT_EQ(m_set.m_nCls, 2);
    EXPECT_EQ(drainErrors(), Errors{});

    // The blank before the trimmed semicolon stays in the header. The lookup for "*CLS " with its
    // blank fails, and the counter stays at 2.
    send("*CLS ;");
    EXPECT_EQ(m_set.m_nCls, 2);
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;*CLS \""});

    // The ';' right after the blank is part of the arguments: *CLS gets two and *OPC? never runs.
    EXPECT_EQ(send("*CLS ;*OPC?"), "");
    EXPECT_EQ(drainErrors(), Errors{"-115,\"Unexpected number of parameters\""});
}

TEST_F(Parser, SetAndQueryPermissions) {
    // A found query header produces the line feed even when the query fails.
    EXPECT_EQ(send("*CLS?"), "\n");
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Query not allowed\""});
    // A set form that is not allowed gives no line feed, as only a query that was found produces
    // one.
    EXPECT_EQ(send("*IDN"), "");
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Set not allowed\""});
    // A header that is not found is no query: no line feed.
    EXPECT_EQ(send("FOO?"), "");
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;FOO\""});
}

// Counts are checked per kind: a plain parameter needs exactly one value, a list at least one, and
// an optional one may be absent. A query takes no value of its own, apart from the limit names of
// a single integer.
TEST_F(Parser, ArgumentCountChecks) {
    struct Case {
        const char* message;
        const char* reply;
        Errors errors;
    };
    Case const cases[] = {
        {"PORT1", "", {"-109,\"Missing parameter\""}},
        {"PORT1 ON,OFF", "", {"-115,\"Unexpected number of parameters\""}},
        {"PORT1? ON", "\n", {"-115,\"Unexpected number of parameters\""}},
        {"PORT1?", "0\n", {}},
        // Events are set without arguments; an argument reaches the event and is refused there.
        {"*CLS", "", {}},
        {"PORT1:TOGG", "", {}},
        {"PORT1:TOGG;:PORT1?", "1\n", {}},
        // A list takes any number of arguments, but at least one for a set.
        {"PPAT ON,OFF,X,T,0,1,ON,ON", "", {}},
        {"PPAT", "", {"-109,\"Missing parameter\""}},
        // An optional parameter may be left out.
        {"*OPC", "", {}},
        {"*OPC 1", "", {}},
        {"*OPC?", "1\n", {}},
        {"*OPC? 1", "1\n", {}},
        // MIN, MAX and DEF may name the limits in a query of a single integer parameter.
        {"LIM? MAX", "10\n", {}},
        {"LIM? min", "1\n", {}},
        {"LIM? DEF", "5\n", {}},
        {"LIM? MAX,MIN", "\n", {"-115,\"Unexpected number of parameters\""}},
        {"LIM? 3", "\n", {"-115,\"Unexpected number of parameters\""}},
        {"LIM MAX;LIM?", "10\n", {}},
        {"SERV:MEM:READ? 5", "\n", {"-109,\"Missing parameter\""}},
    };
    for (auto const& c : cases) {
        // Rows share the command set. Without this reset, the row "PORT1:TOGG" would leave port 1
        // on, and the toggle in the next row would switch it off and answer 0 where 1 is expected.
        // Other parameters are not reset, so the row that sets LIM to its maximum has to come
        // after the ones that read it.
        m_set.portstate.reset();
        EXPECT_EQ(send(c.message), c.reply) << c.message;
        // Draining after each row keeps the errors of one row out of the next.
        EXPECT_EQ(drainErrors(), c.errors) << c.message;
    }
}

TEST_F(Parser, HandlerAndConversionErrorsAreSignalled) {
    EXPECT_EQ(send("PORT1 MAYBE"), "");
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Illegal mnemonic\""});
    // The set has six ports, so suffix 7 becomes index 6, the first one outside. The header itself
    // is known, which makes this a suffix error and not an undefined header.
    EXPECT_EQ(send("PORT7 ON"), "");
    EXPECT_EQ(drainErrors(), Errors{"-114,\"Header suffix out of range\""});
    // The query header was found, so the line feed is sent although the handler refused the index.
    EXPECT_EQ(send("PORT7?"), "\n");
    EXPECT_EQ(drainErrors(), Errors{"-114,\"Header suffix out of range\""});
    // The maximum of LIM is 10, so 11 is the first value above it.
    EXPECT_EQ(send("LIM 11"), "");
    EXPECT_EQ(drainErrors(), Errors{"-224,\"Illegal parameter value;Value out of range\""});
    // An event parameter consumes its argument without producing a value.
    EXPECT_EQ(send("*CLS 1"), "");
    EXPECT_EQ(m_set.m_nCls, 1);
    EXPECT_EQ(drainErrors(), Errors{});
}

TEST_F(Parser, MissingSuffixAddressesTheFirstElementSuffixZeroNone) {
    EXPECT_EQ(send("PORT ON"), "");
    EXPECT_EQ(port(0), 1);
    // OFF makes a mix-up visible: if suffix 0 meant the first port, port 1 would be switched off
    // here.
    EXPECT_EQ(send("PORT0:STAT OFF"), "");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(drainErrors(), Errors{"-114,\"Header suffix out of range\""});
    EXPECT_EQ(send("PORT0?"), "\n");
    EXPECT_EQ(drainErrors(), Errors{"-114,\"Header suffix out of range\""});
    send("PORT:STAT OFF");
    EXPECT_EQ(port(0), 0);
    // This suffix does not fit into 32 bits. The header then matches no command at all, so the
    // error differs from the one for PORT7.
    EXPECT_EQ(send("PORT99999999999 ON"), "");
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;PORT99999999999\""});
}

TEST_F(Parser, MessageLimitIsOneHundredBytes) {
    // 100 bytes: executed. The blanks in front are skipped.
    std::string const ok = std::string(94, ' ') + "*IDN?";
    // 94 blanks and 5 characters make 99 bytes; the line feed added when sending brings the
    // message to exactly 100.
    ASSERT_EQ(ok.size(), 99u);
    EXPECT_EQ(send(ok + "\n"), kIdnReply);
    std::string const tooLong = std::string(96, ' ') + "*CLS";
    ASSERT_EQ(tooLong.size(), 100u);
    // 100 bytes without a line feed still run.
    send(tooLong);
    EXPECT_EQ(m_set.m_nCls, 1);
    // The line feed counts too: with it the same text has 101 bytes and is refused as a whole, so
    // the counter does not move.
    EXPECT_EQ(send(tooLong + "\n"), "");
    EXPECT_EQ(m_set.m_nCls, 1);
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Command too long\""});
}

TEST_F(Parser, ReservedDummyMessage) {
    EXPECT_EQ(send("dummy"), "");
    EXPECT_EQ(drainErrors(), Errors{});
    // Case-sensitive: anything else is an ordinary message.
    EXPECT_EQ(send("DUMMY"), "");
    EXPECT_EQ(drainErrors(), Errors{"-113,\"Undefined header;DUMMY\""});
}

TEST_F(Parser, BlockArrivesInSeveralMessages) {
    // 13 bytes are announced and "hello" brings 5, which leaves 8.
    EXPECT_EQ(send("SERV:MEM:WRIT 16,#213hello"), "");
    EXPECT_EQ(m_parser.m_setMoreBytes, 8u);
    // The leading blank is data here. In an ordinary message it would be skipped, and the count
    // would then drop by 3 instead of 4.
    EXPECT_EQ(send(" wor"), "");
    EXPECT_EQ(m_parser.m_setMoreBytes, 4u);
    // The rest of a message behind the block's last byte is parsed normally.
    EXPECT_EQ(send("ld!!;*IDN?"), kIdnReply);
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);
    EXPECT_EQ(m_set.m_writeAddress, 16);
    EXPECT_EQ(asText(m_set.written()), "hello world!!");
    // The handler is called once per message, so it has to append what it gets instead of
    // expecting the whole block.
    ASSERT_EQ(m_set.m_writeParts.size(), 3u);
    EXPECT_EQ(drainErrors(), Errors{});
}

// The first message announces 300 bytes and brings none. The data then arrives in one message of
// three times the limit, which works only because pending block bytes are taken before the length
// is checked.
TEST_F(Parser, BlockDataIsNotSubjectToTheMessageLimit) {
    send("SERV:MEM:WRIT 0,#3300");
    std::string const data(300, 'x');
    EXPECT_EQ(send(data), "");
    EXPECT_EQ(m_set.written().size(), 300u);
    EXPECT_EQ(drainErrors(), Errors{});
}

TEST_F(Parser, DummyCancelsAPendingBlock) {
    send("SERV:MEM:WRIT 0,#210abc");
    EXPECT_EQ(m_parser.m_setMoreBytes, 7u);
    // The word would fit into the 7 missing bytes, but it is recognised first: it drops the rest
    // of the block and is not stored.
    EXPECT_EQ(send("dummy"), "");
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);
    // With the block cancelled, this is a command again and no longer data.
    EXPECT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(asText(m_set.written()), "abc");
}

TEST_F(Parser, BlockOfAUnitThatDidNotRunIsSwallowedNotExecuted) {
    // The query is refused, so no set handler takes the rest of the announced block: its bytes
    // are discarded as they arrive instead of being executed as commands.
    EXPECT_EQ(send("SERV:MEM:WRIT? 0,#210ab"), "\n");
    EXPECT_EQ(drainErrors(), Errors{"-102,\"Syntax error;Query not allowed\""});
    // Ten bytes were announced and two arrived, so 8 are missing, exactly the length of this text.
    // It is swallowed whole, and port 1 stays off.
    EXPECT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(port(0), 0);
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);
    // The write handler was not called, neither for the first part nor for the swallowed rest.
    EXPECT_TRUE(m_set.m_writeParts.empty());
    // The same text runs this time because no block is pending any more.
    EXPECT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(port(0), 1);
    EXPECT_EQ(drainErrors(), Errors{});
}

TEST_F(Parser, ContinuationHandlerErrorIsSignalledAtOnce) {
    int calls = 0;
    // The first call accepts the start of the block and the second one fails, which puts the error
    // into the continuation and not into the original command.
    m_set.add("FAIL:WRITe", {&m_set.writeBytes}, [&calls](ArgList*, const IndexVector&, const Values&) {
        return ++calls == 1 ? Error::Info() : Error::Info(Error::MassStorageError, "Error writing flash");
    });
    send("FAIL:WRIT #15ab");
    EXPECT_EQ(drainErrors(), Errors{});
    send("c");
    EXPECT_EQ(drainErrors(), Errors{"-250,\"Mass storage error;Error writing flash\""});
    // The error does not cancel the block. Of 5 announced bytes 3 have arrived, and the last 2 are
    // still taken as data.
    EXPECT_EQ(m_parser.m_setMoreBytes, 2u);
}

TEST_F(Parser, ReplyInPiecesIsPolledAndEndsWithALineFeed) {
    std::string reply = send("SERV:MEM:READ? 100,450");
    EXPECT_TRUE(m_parser.m_getMoreBytes);
    // The first piece carries the block header, 5 characters for the total of 450, and then 200
    // data bytes.
    ASSERT_EQ(reply.size(), 5u + 200u);
    EXPECT_EQ(reply.substr(0, 5), "#3450");
    // While a reply is pending the message is not looked at; its next piece comes back.
    std::string const second = send("PORT1 ON");
    EXPECT_EQ(second.size(), 200u);
    // The message only served as a poll and was not executed.
    EXPECT_EQ(port(0), 0);
    EXPECT_TRUE(m_parser.m_getMoreBytes);
    std::string const third = send("dummy");
    EXPECT_FALSE(m_parser.m_getMoreBytes);
    // The last 50 bytes and the line feed. The line feed comes with the final piece only; an
    // earlier one would be read as block data.
    ASSERT_EQ(third.size(), 51u);
    EXPECT_EQ(third.back(), '\n');

    std::string const all = reply + second + third;
    std::string expected = "#3450";
    // The read starts at address 100, so the expected bytes are shifted by that offset.
    for (uint32_t i = 0; i < 450; ++i) expected += static_cast<char>(parsertest::memoryByte(100 + i));
    EXPECT_EQ(all, expected + "\n");
    EXPECT_EQ(drainErrors(), Errors{});
    // Idle again.
    EXPECT_EQ(send("PORT1 ON"), "");
    EXPECT_EQ(port(0), 1);
}

TEST_F(Parser, ShortReadIsOneBlockWithTheFormattingsHeader) {
    std::string expected = "#216";
    for (uint32_t i = 0; i < 16; ++i) expected += static_cast<char>(parsertest::memoryByte(i));
    EXPECT_EQ(send("SERV:MEM:READ? 0,16"), expected + "\n");
    // 16 bytes fit into one piece, so nothing is left to poll.
    EXPECT_FALSE(m_parser.m_getMoreBytes);
}

TEST_F(Parser, ContinuationErrorEndsThePendingReply) {
    int calls = 0;
    m_set.add("PIECes", {&m_set.readBytes}, nullptr,
              [&calls](ArgList*, const IndexVector&, const Values&, Value& r) {
                  // The second call is the first continuation, so the failure hits a reply that is
                  // already partly sent.
                  if (++calls == 2) return Error::Info(Error::ExecutionError, "gone");
                  r = std::vector<uint8_t>{'a', 'b'};
                  Error::Info more;
                  // This code is no failure: it passes the bytes on and asks for another call. No
                  // error is queued for it.
                  more.code = Error::MoreReplyPending;
                  return more;
              });
    // The piece goes out as it is, without block header and without line feed, because the reply
    // is not finished.
    EXPECT_EQ(send("PIEC?"), "ab");
    // The failure still closes the reply with a line feed, so a reader waiting for the end of the
    // line gets it.
    EXPECT_EQ(send("dummy"), "\n");
    // A failed continuation must end the pending state; otherwise later messages would go on being
    // treated as polls.
    EXPECT_FALSE(m_parser.m_getMoreBytes);
    EXPECT_EQ(drainErrors(), Errors{"-200,\"Execution error;gone\""});
}

// Byte order and data format live in the parser and not in the command set. The set must therefore
// be installed in the second parser before that one uses it, and its queries then answer from the
// second parser's own fields.
TEST_F(Parser, EachParserKeepsItsOwnFormatSettings) {
    ScpiParser other;
    EXPECT_EQ(send("FORM:BORD SWAP"), "");
    EXPECT_EQ(send("FORM:BORD?"), "SWAP\n");
    EXPECT_EQ(send("FORM:DATA PACKED;DATA?"), "PACK\n");
    m_set.install(other);
    EXPECT_EQ(asText(other.parse(m_set.commands, "FORM:BORD?;DATA?")), "NORM,ASC\n");
    // SWAP and PACKED both have the value 1 and are still in place after the other parser reported
    // its defaults.
    EXPECT_EQ(m_parser.m_byteOrder, 1);
    EXPECT_EQ(m_parser.m_dataFormat, 1);
    EXPECT_EQ(drainErrors(), Errors{});
}

using ParserDeathTest = Parser;

// The pending flag is set by hand while no continuation handler exists, so the next message runs
// into the assertion on that handler. The statement runs in a child process, which keeps the exit
// and the changed board and watchdog state away from the other tests.
TEST_F(ParserDeathTest, PendingReplyWithoutHandlerIsFatal) {
    EXPECT_EXIT(
        {
            sim::board().reset();
            WatchdogTimer::Init();
            m_parser.m_getMoreBytes = true;
            send("dummy");
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "Assert: .*m_GetfuncForMoreBytes");
}

}  // namespace
