// The main loop's command service of one channel and its trace echo: replies of a pass in one
// piece, FORMat per channel, the reply bound of a pass, the echo limit and the masked unlock code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceBoot.h"
#include "DeviceFixture.h"
#include "RemoteChannel.h"
#include "Start.h"

namespace {

using devicetest::DeviceFixture;

// Drives Runtime's per-channel command service and its echo helpers directly, without running the
// whole main loop. Text goes into a channel's command queue through receive, passes then serves
// that channel again and again, and the tests compare the strings collected, one per pass. Two CDC
// channels share one command set, so state that leaks between them shows up as a wrong reply.
// BlockBytes reuses the same path for data blocks, while Mask works on plain strings and needs no
// device.
class Loop : public DeviceFixture {
protected:
    void receive(RemoteChannel& channel, std::string text) {
        // BuildCommand takes a writable pointer, hence the text by value. With false no end of
        // message is signalled, so the line feed in the text has to finish the command.
        channel.BuildCommand(reinterpret_cast<unsigned char*>(text.data()), text.size(), false);
    }
    // Serves the channel as loop passes do until its queue is empty and no piece is pending;
    // the FIFO is drained after each pass (the transport took it). One string per pass.
    std::vector<std::string> passes(RemoteChannel& channel, int maxPasses = 200) {
        std::vector<std::string> out;
        // An empty queue alone does not end the loop, since a long reply may still have pieces to
        // come. The pass limit keeps a reply that never finishes from hanging the test.
        for (int i = 0; i < maxPasses && (!channel.m_CommandQueue.empty() || channel.m_bMoreReply); ++i) {
            Runtime::serviceChannel(channel, commands());
            TransmitFifo& f = *channel.m_pTransmitFifo;
            EXPECT_LE(f.unsentBytes(), TransmitFifoSize);
            // The unsent bytes begin at m_nStart, not at the start of the buffer. A pass without a
            // reply still adds an empty string, so the vector's size is the number of passes.
            out.emplace_back(reinterpret_cast<char*>(f.m_Buffer) + f.m_nStart, f.unsentBytes());
            // Without this the next pass would find unsent bytes and leave the channel unserved,
            // as ChannelWithUnsentReplyIsNotServed shows.
            f.Reset();
        }
        return out;
    }
    RemoteChannelCdc m_cdc;
    RemoteChannelCdc m_other;
};

TEST_F(Loop, CommandsQueuedForOnePassLeaveAsOnePieceInOrder) {
    receive(m_cdc, "NPOR?\n*OPC?\n");
    // The single element matters: replies sent in two passes would give two strings and fail, even
    // with the same bytes.
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{"6\n1\n"});
}

TEST_F(Loop, ChannelWithUnsentReplyIsNotServed) {
    receive(m_cdc, "NPOR?\n");
    unsigned char pending[] = "x";
    m_cdc.Push(pending, 1);
    Runtime::serviceChannel(m_cdc, commands());
    EXPECT_EQ(m_cdc.m_CommandQueue.size(), 1u);
    EXPECT_EQ(m_cdc.m_pTransmitFifo->unsentBytes(), 1u);
}

TEST_F(Loop, EachChannelKeepsItsOwnFormat) {
    receive(m_cdc, "FORM:DATA PACK\n");
    // The setting has to take effect before either query is queued; its own output is of no
    // interest here.
    passes(m_cdc);
    receive(m_other, "FORM:DATA?\n");
    receive(m_cdc, "FORM:DATA?\n");
    EXPECT_EQ(passes(m_other), std::vector<std::string>{"ASC\n"});
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{"PACK\n"});
}

TEST_F(Loop, NineteenHelpListingsNeverOverrunTheFifo) {
    // The parser run directly gives the expected length, so the test holds when commands are added
    // to the listing.
    std::string const listing = devicetest::execute(parser(), "SYST:HELP:HEAD?");
    for (int i = 0; i < 19; ++i) receive(m_cdc, "SYST:HELP:HEAD?\n");
    std::string all;
    for (std::string const& piece : passes(m_cdc)) all += piece;
    EXPECT_EQ(all.size(), 19 * listing.size());
    EXPECT_EQ(errorCodes(), std::vector<int>{});
}

TEST_F(Loop, OneMessageOfFourteenListingsStreamsInBoundedPieces) {
    std::string message = "SYST:HELP:HEAD?";
    // A header after a semicolon continues at the path of the one before, so HEAD? here means
    // SYST:HELP:HEAD?. One plus 13 makes fourteen listings in one message.
    for (int i = 0; i < 13; ++i) message += ";HEAD?";
    receive(m_cdc, message + "\n");
    std::vector<std::string> const pieces = passes(m_cdc);
    std::size_t total = 0;
    for (std::string const& piece : pieces) {
        EXPECT_LE(piece.size(), TransmitFifoSize);
        total += piece.size();
    }
    EXPECT_GT(pieces.size(), 3u);
    EXPECT_GE(total, 12000u);
    // Stops here when nothing came back, because back() on an empty vector is undefined.
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().back(), '\n');
    EXPECT_FALSE(m_cdc.m_bMoreReply);
}

TEST_F(Loop, EchoUpTo99Bytes) {
    for (std::size_t n : {99u, 100u}) {
        // Otherwise the search below could find the echo of the previous round.
        board().clearUart();
        // *OPC? takes five characters, so n of 99 adds 94 blanks and n of 100 adds 95, one over
        // the limit.
        std::string text = "*OPC?" + std::string(n - 5, ' ');
        bool const echoed = Runtime::echoCommand(m_cdc, reinterpret_cast<const unsigned char*>(text.data()), n);
        EXPECT_EQ(echoed, n <= 99) << n;
        EXPECT_EQ(board().uart().find("CDC" + std::to_string(m_cdc.m_Id) + ": <*OPC?") != std::string::npos, n <= 99) << n;
    }
}

// Bytes inside a definite-length block never run as commands, whatever unit carries the block
// and however it ends: the complete block of a unit whose set handler does not take it leaves
// only that unit's own error; the end of a message ends a block short of its length (-161).
struct BlockCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> buffers;  // bytes, end of message
    const char* settings;                               // *ESE?;*SRE? afterwards
    std::vector<int> errors;
};

class BlockBytes : public Loop, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockBytes, NeverRunAsCommands) {
    BlockCase const& c = GetParam();
    // Known values to compare with: had the bytes in a block run as *ESE 3, the query at the end
    // would answer 3 instead of 9.
    receive(m_cdc, "*ESE 9;*SRE 32\n");
    passes(m_cdc);
    for (auto const& [bytes, eom] : c.buffers) {
        std::string copy = bytes;
        m_cdc.BuildCommand(reinterpret_cast<unsigned char*>(copy.data()), copy.size(), eom);
        // Serving after each buffer lets a block that is still incomplete meet an empty queue
        // before its next bytes arrive.
        passes(m_cdc);
    }
    receive(m_cdc, "*ESE?;*SRE?\n");
    EXPECT_EQ(passes(m_cdc), std::vector<std::string>{c.settings});
    EXPECT_EQ(errorCodes(), c.errors);
}

// In #16*ESE 3 the 1 says that one length digit follows and the 6 counts the bytes of *ESE 3.
// #15ab announces five bytes but brings two, so the end of message adds -161 after the unit's own
// error. The *ESE 10 sent next must run normally, hence 10 in those rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockBytes,
    ::testing::Values(
        BlockCase{"EseBlock", {{"*ESE #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"SreBlock", {{"*SRE #16*SRE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"PortBlock", {{"PORT1 #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BehindValidUnit", {{"*CLS;*ESE #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BehindUndefinedUnit", {{"FOO;*ESE #16*ESE 3\n", false}}, "9,32\n", {-113}},
        BlockCase{"LineFeedInsideBlock", {{"*ESE #18\n*ESE 99\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockOverBuffers", {{"*ESE #", false}, {"16*ESE", false}, {" 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockBehindIndefiniteForm", {{"SERV:MEM:WRIT 0,#0#16*ESE 3\n", false}}, "9,32\n", {-109}},
        BlockCase{"QueryWithBlock", {{"*ESE? #16*ESE 3\n", false}}, "9,32\n", {-102}},
        BlockCase{"BlockCutByEndOfMessage", {{"*ESE #15ab", true}, {"*ESE 10\n", false}}, "10,32\n", {-102, -161}},
        BlockCase{"HandlerBlockCutByEndOfMessage", {{"SERV:MEM:WRIT 0,#15ab", true}, {"*ESE 10\n", false}}, "10,32\n", {-203, -161}},
        BlockCase{"BlockCutRightAfterHeader", {{"*ESE #15", true}, {"*ESE 10\n", false}}, "10,32\n", {-102, -161}}),
    [](auto const& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* in;
    const char* out;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, UnlockArgumentsHidden) {
    std::string text = GetParam().in;
    // Masking works in place and keeps the length, one asterisk for each hidden character.
    Runtime::maskSecrets(text.data(), text.size());
    EXPECT_EQ(text, GetParam().out);
}

// The quoted argument has five characters including its quotes, and the semicolon inside does not
// end it. UNL counts only as a header, in short or long form: inside a string, or as the start of
// UNLOCKED, it stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mask,
    ::testing::Values(MaskCase{"SERV:UNL 7085", "SERV:UNL ****"},
                      MaskCase{"serv:unlock 7085", "serv:unlock ****"},
                      MaskCase{":SERVice:UNLock  1234 ", ":SERVice:UNLock  **** "},
                      MaskCase{"*IDN?;:SERV:UNL 42;*OPC?", "*IDN?;:SERV:UNL **;*OPC?"},
                      MaskCase{"SERV:MODE?;UNL 9", "SERV:MODE?;UNL *"},
                      MaskCase{"SERV:UNL \"a;b\";NPOR?", "SERV:UNL *****;NPOR?"},
                      MaskCase{"PORT1:NAME \"UNL 5\"", "PORT1:NAME \"UNL 5\""},
                      MaskCase{"SERV:UNLOCKED 5", "SERV:UNLOCKED 5"},
                      MaskCase{"NPOR?", "NPOR?"}));

}  // namespace
