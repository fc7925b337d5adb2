// Command assembly of a remote channel: line ends, dropped characters, overlong lines, blocks
// and their malformed forms, the queue limit, and the channel registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "RemoteChannel.h"
#include "RemoteChannels.h"

namespace {

using devicetest::DeviceFixture;

// Pushes bytes into a remote channel in chosen portions and compares what it queues and which
// errors it raises. Each Chunk becomes one BuildCommand call, and finished pieces go into the
// command queue, which entries() empties through GetCommand. The channel remembers an unfinished
// line or block between calls, so the order and the borders of the chunks are part of each case.
// The registry tests at the end look at how channels are named, selected and opened.
struct Chunk {
    std::string bytes;
    // While this is false, bytes without a line feed stay in the channel and wait for the next
    // chunk.
    bool eom = false;
};

class ChannelAssembly : public DeviceFixture {
protected:
    void feed(std::vector<Chunk> const& chunks) {
        for (Chunk const& c : chunks) {
            // BuildCommand takes a pointer to writable bytes. The copy is gone after each round,
            // so the entries read later have to hold bytes of their own.
            std::string copy = c.bytes;
            m_channel.BuildCommand(reinterpret_cast<unsigned char*>(copy.data()), copy.size(), c.eom);
        }
    }
    // Takes entries until GetCommand returns null, so the queue is empty afterwards and a second
    // call shows only newer entries.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        while (CommandEntry* e = m_channel.GetCommand()) {
            // The closing 0 lies behind the counted bytes, so an entry of 200 bytes needs 201
            // bytes of room.
            EXPECT_EQ(e->data[e->length], 0) << "entry not closed by a 0 byte";
            // Bytes inside a block are marked, so they can never pass for a command.
            std::string const prefix = e->kind == EntryKind::BlockData  ? "data:"
                                       : e->kind == EntryKind::BlockCut ? "cut:"
                                                                         : "";
            // Built from pointer and length, so a 0 byte inside block data would not shorten the
            // text.
            out.push_back(prefix + std::string(reinterpret_cast<char*>(e->data), e->length));
        }
        return out;
    }

    RemoteChannelCdc m_channel;
};

// One row of the table. The name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores. Block pieces in the expected list carry the prefixes that
// entries() adds.
struct AssemblyCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> expected;
    std::vector<int> errors;
};

std::string repeat(char ch, std::size_t n) { return std::string(n, ch); }

std::vector<AssemblyCase> assemblyCases() {
    std::string data450;
    // The letters repeat every 26 bytes, so the pieces at 0, 200 and 400 start with a, s and k. A
    // piece that is swapped or shifted therefore shows up.
    for (int i = 0; i < 450; ++i) data450 += static_cast<char>('a' + i % 26);
    // A line may fill the buffer with 200 bytes; 150 + 100 is dropped whole with -363. In the last
    // row 197 characters plus #3100 make 202, so the header does not fit. Its 100 data bytes still
    // have to be skipped: 40 letters, a line feed, the five bytes of *RST with its line feed, and
    // 54 letters. Otherwise the *RST among them would be queued as a command.
    return {
        {"LineFeedEndsCommand", {{"*IDN?\n"}}, {"*IDN?"}, {}},
        {"TwoLinesInOneBuffer", {{"*IDN?\n*OPC?\n"}}, {"*IDN?", "*OPC?"}, {}},
        {"EndOfMessageEndsWithoutLineFeed", {{"*IDN?", true}}, {"*IDN?"}, {}},
        {"WithoutEndOfMessageBytesWait", {{"*ID"}, {"N?"}}, {}, {}},
        {"LineContinuesOverBuffers", {{"*ID"}, {"N?\n"}}, {"*IDN?"}, {}},
        {"CarriageReturnLineFeedEndsOnce", {{"A\r\nB\r\n"}}, {"A", "B"}, {}},
        {"LoneCarriageReturnEndsNothing", {{"A\rB\n"}}, {"AB"}, {}},
        {"NulDropped", {{std::string("A\0B\n", 4)}}, {"AB"}, {}},
        {"EmptyLinePushesNothing", {{"\n\n\r\n"}}, {}, {}},
        {"LongestLineQueuedWhole", {{repeat('x', 199) + "\n"}}, {repeat('x', 199)}, {}},
        {"FullBufferStillQueued", {{repeat('x', 200) + "\n"}}, {repeat('x', 200)}, {}},
        {"OverlongLineDroppedWholeAndNextLineServed",
         {{repeat('x', 150)}, {repeat('y', 100) + "\n*IDN?\n"}},
         {"*IDN?"},
         {-363}},
        {"OverlongLineEndedByEndOfMessage", {{repeat('x', 250), true}, {"B\n"}}, {"B"}, {-363}},
        // Where a packet ends is the host's business: a "#" at the end of one buffer still
        // starts a block with the digit at the start of the next (also over transfers).
        {"HashLastInBufferStartsBlock", {{"X #"}, {"15ab"}, {"cde\n"}}, {"X #15", "data:abcde"}, {}},
        {"HashLastInBufferBeforeZeroIsText", {{"X #"}, {"0ab\n"}}, {"X #0ab"}, {}},
        {"HashLastInBufferBeforeLetterIsText", {{"X #"}, {"A\n"}}, {"X #A"}, {}},
        {"HashAfterHashStartsBlock", {{"X #"}, {"#"}, {"12ab\n"}}, {"X ##12", "data:ab"}, {}},
        {"HashEndingAMessageIsText", {{"X #", true}, {"15ab\n"}}, {"X #", "15ab"}, {}},
        // The end of a message ends a block short of its length: the rest is a cut piece
        // (maybe empty), and the next message is text again.
        {"EndOfMessageCutsBlockData", {{"X #15ab", true}, {"*ESE 10\n"}}, {"X #15", "cut:ab", "*ESE 10"}, {}},
        {"EndOfMessageRightAfterBlockHeader", {{"X #12", true}, {"Y\n"}}, {"X #12", "cut:", "Y"}, {}},
        {"EndOfMessageAtLastBlockByteEndsNothingMore", {{"X #12ab", true}, {"Y\n"}}, {"X #12", "data:ab", "Y"}, {}},
        {"EndOfMessageInsideBlockHeaderLeavesText", {{"X #3", true}, {"12\n"}}, {"X #3", "12"}, {}},
        {"EndOfMessageInsideLengthDigitsLeavesText", {{"X #31", true}, {"2abc\n"}}, {"X #31", "2abc"}, {}},
        {"BlockOverTransfersWithoutEndOfMessage", {{"X #"}, {"1"}, {"3a"}, {"bc", true}}, {"X #13", "data:abc"}, {}},
        {"HashBeforeLetterIsText", {{"#A\n"}}, {"#A"}, {}},
        {"BlockGivesHeaderAndDataEntries", {{"B #13abc\n"}}, {"B #13", "data:abc"}, {}},
        {"LineFeedInsideBlockIsData", {{"#15a\nb\ncd\n"}}, {"#15", "data:a\nb\nc", "d"}, {}},
        {"BlockOf450InPiecesOf200",
         {{"SERV:MEM:WRIT 0,#3450" + data450 + "\n"}},
         {"SERV:MEM:WRIT 0,#3450", "data:" + data450.substr(0, 200),
          "data:" + data450.substr(200, 200), "data:" + data450.substr(400)},
         {}},
        {"BlockSplitOverBuffers", {{"#2"}, {"05ab"}, {"cde\n"}}, {"#205", "data:abcde"}, {}},
        {"IndefiniteLengthFormIsText", {{"#0abc\n"}}, {"#0abc"}, {}},
        {"ZeroLengthBlockReturnsToText", {{"#10;*IDN?\n"}}, {"#10", ";*IDN?"}, {}},
        {"BadLengthCharacterReturnsToText", {{"#1x5\n*OPC?\n"}}, {"#1x5", "*OPC?"}, {}},
        {"BlockHeaderBeyondBufferSwallowsItsData",
         {{repeat('x', 197) + "#3100" + repeat('d', 40) + "\n*RST\n" + repeat('d', 54) + "\nB\n"}},
         {"B"},
         {-363}},
    };
}

class AssemblyTable : public ChannelAssembly, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(AssemblyTable, QueuesExactlyTheExpectedEntries) {
    AssemblyCase const& c = GetParam();
    feed(c.chunks);
    EXPECT_EQ(entries(), c.expected);
    EXPECT_EQ(errorCodes(), c.errors);
    // Whatever came before, the channel is in text mode with an empty buffer after a line end.
    feed({{"\n"}});
    // Throws away what the line feed completes. After the row that feeds *ID and N? without an
    // end, that is *IDN?.
    entries();
    feed({{"*CLS\n"}});
    EXPECT_EQ(entries(), std::vector<std::string>{"*CLS"});
}

// The generator names each test after its row, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(Cases, AssemblyTable, ::testing::ValuesIn(assemblyCases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(ChannelAssembly, OverlongLineTracesOnceNotPerByte) {
    // Removes earlier output, so the count covers this one line.
    board().clearUart();
    feed({{repeat('x', 400) + "\n"}});
    std::string const log = board().uart();
    std::size_t count = 0;
    // The colour reset and line end belong to the search text, so the same words in another place
    // of the log are not counted.
    std::string const line = "Command too long\x1b[0m\r\n";  // the error trace line itself
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(errorCodes(), std::vector<int>{-363});
}

// A full queue holds input back in place (the transport's buffer, which its unarmed endpoint
// leaves untouched) instead of refusing it; the loop's EnableReceive() takes it on later.
TEST_F(ChannelAssembly, TwentiethCommandIsHeldUntilTheQueueHasRoom) {
    for (int i = 0; i < 19; ++i) feed({{"*OPC\n"}});
    std::string twentieth = "*CLS\n\n";
    auto* bytes = reinterpret_cast<unsigned char*>(twentieth.data());
    EXPECT_FALSE(m_channel.BuildCommand(bytes, twentieth.size(), false));
    EXPECT_EQ(m_channel.m_CommandQueue.size(), 19u);
    m_channel.EnableReceive();  // no room yet: still held
    EXPECT_EQ(entries().size(), 19u);
    m_channel.EnableReceive();
    EXPECT_EQ(entries(), std::vector<std::string>{"*CLS"});
    EXPECT_EQ(errorCodes(), std::vector<int>{});
    EXPECT_EQ(board().uart().find("Command queue full"), std::string::npos);
    feed({{"*IDN?\n"}});
    EXPECT_EQ(entries(), std::vector<std::string>{"*IDN?"});
}

// A session that ends (USB interrupt) while the loop parses the entry it took last drops what
// is queued, but the entry being parsed keeps its bytes through the next session's pushes, at
// whatever place in the ring it sits.
TEST_F(ChannelAssembly, SessionEndKeepsTheEntryBeingParsedFromTheNextPushes) {
    for (int taken : {1, 5}) {
        for (int i = 0; i + 1 < taken; ++i) feed({{"*OPC\n"}});
        entries();
        feed({{"*SAV 1;PORT2 ON\n"}, {"*CLS\n"}});
        CommandEntry* parsed = m_channel.GetCommand();
        ASSERT_NE(parsed, nullptr);
        std::string const before(reinterpret_cast<char*>(parsed->data), parsed->length);
        m_channel.EndSession();
        for (int i = 0; i < 19; ++i) feed({{"PORT5 ON\n"}});  // as many as there is room for
        EXPECT_EQ(std::string(reinterpret_cast<char*>(parsed->data), parsed->length), before)
            << "taken " << taken;
        EXPECT_EQ(before, "*SAV 1;PORT2 ON");
        std::vector<std::string> const next = entries();
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.front(), "PORT5 ON") << "nothing queued before the end stays";
        EXPECT_EQ(next.size(), 19u);
        m_channel.m_bDropReply = false;
    }
}

// Only a step that would push waits for room: the line end of a message whose last line filled
// the queue goes through, so the message (and a USBTMC transfer) still ends.
TEST_F(ChannelAssembly, MessageWhoseLastLineFillsTheQueueStillEnds) {
    for (int i = 0; i < 18; ++i) feed({{"*OPC\n"}});
    std::string last = "*CLS\n\n";
    EXPECT_TRUE(m_channel.BuildCommand(reinterpret_cast<unsigned char*>(last.data()), last.size(), true));
    EXPECT_EQ(m_channel.m_CommandQueue.size(), 19u);
}

TEST_F(ChannelAssembly, BlockWhoseHeaderFindsTheQueueFullWaitsAndStaysData) {
    for (int i = 0; i < 19; ++i) feed({{"*OPC\n"}});
    std::string unit = "SERV:MEM:WRIT 0,#16\n*RST\n";
    EXPECT_FALSE(m_channel.BuildCommand(reinterpret_cast<unsigned char*>(unit.data()), unit.size(), false));
    EXPECT_EQ(entries().size(), 19u);
    m_channel.EnableReceive();
    EXPECT_EQ(entries(), (std::vector<std::string>{"SERV:MEM:WRIT 0,#16", "data:\n*RST\n"}));
    EXPECT_EQ(errorCodes(), std::vector<int>{});
}

TEST_F(ChannelAssembly, IOResetReturnsToEmptyTextState) {
    // The block wants 100 bytes and has got eight, because *OPC and its line feed count as data.
    // Without the reset the next command would vanish into the block too.
    feed({{"#3100abc"}, {"*OPC\n"}});
    m_channel.IOReset();
    EXPECT_TRUE(m_channel.m_CommandQueue.empty());
    feed({{"*IDN?\n"}});
    EXPECT_EQ(entries(), std::vector<std::string>{"*IDN?"});
}

TEST_F(ChannelAssembly, EndOfMessageEndsTheLineBeingAssembled) {
    feed({{"*ID"}, {"N?"}});
    // Has the effect of an end flag on the last buffer, for the case where the end arrives without
    // bytes.
    m_channel.EndOfMessage();
    EXPECT_EQ(entries(), std::vector<std::string>{"*IDN?"});
}

TEST_F(ChannelAssembly, EndOfMessageWithoutBytesCutsTheBlock) {
    // Five bytes are announced and two arrive, so the end leaves a cut piece, and Y is read as
    // text again.
    feed({{"X #15ab"}});
    m_channel.EndOfMessage();
    feed({{"Y\n"}});
    EXPECT_EQ(entries(), (std::vector<std::string>{"X #15", "cut:ab", "Y"}));
}

TEST_F(ChannelAssembly, DiscardPartialCommandForgetsOnlyWhatIsBeingAssembled) {
    struct Partial {
        const char* name;
        std::vector<Chunk> before;
        std::vector<std::string> kept;  // already queued, so left in the queue
    };
    std::string const overlong(250, 'x');
    for (Partial const& p : std::vector<Partial>{
             {"text", {{"*OPC\n*ESE 1"}}, {"*OPC"}},
             {"overlong line", {{overlong}}, {}},
             {"hash at buffer end", {{"X #"}}, {}},
             {"block header", {{"X #3"}}, {}},
             {"block data", {{"X #15ab"}}, {"X #15"}},
         }) {
        // All cases share one channel, so each has to leave it empty for the next.
        feed(p.before);
        m_channel.DiscardPartialCommand();
        // These bytes would be taken differently if anything were left over: after a pending # the
        // 1 would be a length digit, after #3 the first bytes would be the length, and inside the
        // block they would be data. Only a forgotten start gives the plain text 15ab.
        feed({{"15ab\n"}});
        std::vector<std::string> expected = p.kept;
        expected.push_back("15ab");
        EXPECT_EQ(entries(), expected) << p.name;
        // The 250 characters raise no -363, since the line is discarded before it ends.
        EXPECT_EQ(errorCodes(), std::vector<int>{}) << p.name;
    }
}

TEST(ChannelRegistry, KindNames) {
    struct Name {
        unsigned value;
        const char* text;
    };
    // Kinds are single bits. Combinations such as 3 or 5 and the unused bit 128 have no name of
    // their own.
    for (Name n : {Name{0, "UNDEFINED"}, {1, "CDC"}, {2, "USBTMC"}, {4, "HISLIP"}, {8, "SOCKET"},
                   {16, "WEB"}, {32, "POST"}, {64, "WIFI"}, {3, "UNDEFINED"}, {5, "UNDEFINED"},
                   {128, "UNDEFINED"}}) {
        EXPECT_STREQ(RemoteChannel::typeStrOf(static_cast<RemoteChannel::eType>(n.value)), n.text)
            << n.value;
    }
}

TEST_F(ChannelAssembly, RegistrySelectsByKindInOrderOfAdding) {
    // The channel list is static and shared with other tests, so it is put aside here and restored
    // at the end.
    std::vector<RemoteChannel*> const saved = RemoteChannels::m_Channels;
    RemoteChannels::m_Channels.clear();
    RemoteChannelCdc first;
    RemoteChannel other(RemoteChannel::USBTMC, nullptr);
    RemoteChannels::add(&first);
    RemoteChannels::add(&other);
    // The argument is a bit mask: 3 is CDC (1) plus USBTMC (2). No channel of kind 4 was added, so
    // that mask gives an empty list.
    EXPECT_EQ(RemoteChannels::getChannels(3), (std::vector<RemoteChannel*>{&first, &other}));
    EXPECT_TRUE(RemoteChannels::getChannels(4).empty());
    // A plain channel is open only with a handle; the CDC channel always.
    EXPECT_EQ(RemoteChannels::getOpenChannels(0xFF), std::vector<RemoteChannel*>{&first});
    // The address of a local variable is enough as a handle, because the test needs only a pointer
    // it can recognise.
    int handle = 0;
    other.open(&handle);
    EXPECT_TRUE(other.isEntry(&handle));
    EXPECT_EQ(RemoteChannels::getOpenChannels(0xFF).size(), 2u);
    other.close();
    EXPECT_FALSE(other.isOpen());
    // Ids follow the order of construction, and nothing else was constructed between these two.
    EXPECT_EQ(other.m_Id, first.m_Id + 1);
    // The list holds pointers to the two local channels, so they must be out of it before the test
    // returns.
    RemoteChannels::m_Channels = saved;
}

}  // namespace
