// Transmit FIFOs: the message-available bit, their limits, and the USBTMC bulk-IN header built
// in place (sizes, EOM on the transfer with the reply's last byte, TermChar, tags).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "STMAssert.h"
#include "ScpiStatus.h"
#include "board/Supervisor.h"
#include "TransmitFifoUsbtmc.h"
#include "WatchdogTimer.h"

namespace {

using devicetest::DeviceFixture;

// Bit 4 of the status byte, shared by all FIFOs rather than kept per FIFO.
bool mav() { return (ScpiStatus::Stb.m_value & 0x10) != 0; }

// Builds the host's request for a reply. TransferSize is stored low byte first: 1000, which is
// 0x3E8, becomes E8 03 00 00. The reserved bytes stay zero from the value initialisation.
UsbtmcBulkInHeader request(uint8_t tag, uint32_t transferSize, bool termCharEnabled = false,
                           char termChar = '\n') {
    UsbtmcBulkInHeader h{};
    h.MsgID = UsbtmcRequestDevDepMsgIn;
    h.bTag = tag;
    h.bTagInverse = static_cast<uint8_t>(~tag);
    h.TransferSize[0] = static_cast<uint8_t>(transferSize);
    h.TransferSize[1] = static_cast<uint8_t>(transferSize >> 8);
    h.TransferSize[2] = static_cast<uint8_t>(transferSize >> 16);
    h.TransferSize[3] = static_cast<uint8_t>(transferSize >> 24);
    h.bmTransferAttributes = termCharEnabled ? UsbtmcAttrTermChar : 0;
    h.TermChar = static_cast<uint8_t>(termChar);
    return h;
}

// payload leaves the 12 header bytes out. In attributes, 1 marks the end of the reply and 2 a
// match of the termination character, so 3 means both.
struct Transfer {
    uint32_t payload;
    uint8_t attributes;
    std::string bytes;
    bool operator==(Transfer const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Transfer const& t) {
    return os << "{" << t.payload << ", attr " << int(t.attributes) << "}";
}

// One transfer as PatchBulkHeader and pop give it to the transport; checks the header's frame.
Transfer take(TransmitFifoUsbtmc& fifo, UsbtmcBulkInHeader req, bool moreFollows = false) {
    // PatchBulkHeader has to run before pop: it writes the header and returns header plus payload,
    // the count pop must hand out.
    uint32_t const total = fifo.PatchBulkHeader(&req, moreFollows);
    unsigned char* p = fifo.pop(total);
    EXPECT_GE(total, UsbtmcHeaderSize);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], req.bTag);
    EXPECT_EQ(p[2], static_cast<uint8_t>(~req.bTag));
    uint32_t const payload = UsbtmcTransferSize(p + 4);
    EXPECT_EQ(payload + UsbtmcHeaderSize, total);
    EXPECT_EQ(p[3] | p[9] | p[10] | p[11], 0);
    return Transfer{payload, p[8],
                    std::string(reinterpret_cast<char*>(p) + UsbtmcHeaderSize, payload)};
}

class Fifo : public DeviceFixture {};

// The bit stays set until the last byte is popped. That pop also returns both indexes to 0.
TEST_F(Fifo, PlainFifoTakesItsWholeSizeAndTracksMessageAvailable) {
    TransmitFifo fifo;
    std::vector<unsigned char> bytes(TransmitFifoSize, 'a');
    EXPECT_FALSE(mav());
    fifo.Push(bytes.data(), bytes.size());
    EXPECT_TRUE(mav());
    EXPECT_EQ(fifo.GetNumEmptyBytes(), 0u);
    fifo.pop(100);
    EXPECT_TRUE(mav());
    fifo.pop(TransmitFifoSize - 100);
    EXPECT_FALSE(mav());
    EXPECT_EQ(fifo.m_nStart, 0u);
    EXPECT_EQ(fifo.m_nEnd, 0u);
}

// unsentBytes counts the header room as well, so the FIFO is full after 12 payload bytes fewer
// than its size.
TEST_F(Fifo, UsbtmcFifoReservesTheHeaderRoom) {
    TransmitFifoUsbtmc fifo;
    std::vector<unsigned char> bytes(TransmitFifoSize - UsbtmcHeaderSize, 'a');
    fifo.Push(bytes.data(), bytes.size());
    EXPECT_EQ(fifo.unsentBytes(), TransmitFifoSize);
    EXPECT_EQ(fifo.capacity(), TransmitFifoSize - UsbtmcHeaderSize);
}

// Capacity is the size minus 12, so size minus 11 is one byte too many. The watchdog has to run
// first, because its reset is what ends the child process.
TEST_F(Fifo, UsbtmcOverrunIsFatal) {
    EXPECT_EXIT(
        {
            WatchdogTimer::Init();
            TransmitFifoUsbtmc fifo;
            std::vector<unsigned char> bytes(TransmitFifoSize - 11, 'a');
            fifo.Push(bytes.data(), bytes.size());
        },
        testing::ExitedWithCode(sim::kExitWatchdogReset), "Assert: Push \\(27\\): Fifo overrun");
}

TEST_F(Fifo, OverrunWithAssertionsOffWritesNothing) {
    StmAssert::bEnable = false;
    TransmitFifo fifo;
    std::vector<unsigned char> bytes(TransmitFifoSize + 1, 'a');
    // A push that does not fit is refused as a whole, with no partial copy of the bytes that would
    // have fitted.
    fifo.Push(bytes.data(), bytes.size());
    StmAssert::bEnable = true;
    EXPECT_EQ(fifo.unsentBytes(), 0u);
}

struct HeaderCase {
    const char* name;
    std::string reply;
    std::vector<uint32_t> transferSizes;  // one request each, the last repeats
    bool termCharEnabled;
    bool moreFollows;  // a further piece of the reply is still to come
    std::vector<Transfer> expected;
};

// With 12 header bytes, a 52-byte payload would make a transfer of exactly 64 bytes, one full
// packet. That is avoided by sending 40 bytes and then 12. The end mark, and with it the TermChar
// mark, belongs to the reply's last byte: for the lines ab and cd with TermChar enabled, the first
// goes out with attributes 0 and the second with 3.
std::vector<HeaderCase> headerCases() {
    std::string const r52(52, 'r');
    std::string const r100 = std::string(99, 'x') + "\n";
    std::string const line52 = std::string(51, 'l') + "\n";
    return {
        {"ShortReplyInOneTransfer", "0123456789", {100}, false, false, {{10, 1, "0123456789"}}},
        {"FullPacketAvoided", r52, {1000}, false, false,
         {{40, 0, r52.substr(0, 40)}, {12, 1, r52.substr(40)}}},
        {"TransferSizeSmallerThanReply", "abcdefghij", {4}, false, false,
         {{4, 0, "abcd"}, {4, 0, "efgh"}, {2, 1, "ij"}}},
        {"TransferSizeZeroSendsHeaderOnly", "abc", {0, 100}, false, false, {{0, 0, ""}, {3, 1, "abc"}}},
        {"HugeTransferSizeActsAsLimit", r100, {0xFFFFFFFFu}, false, false, {{100, 1, r100}}},
        {"TermCharOnLastByte", "abc\n", {100}, true, false, {{4, 3, "abc\n"}}},
        {"TermCharNotEnabled", "abc\n", {100}, false, false, {{4, 1, "abc\n"}}},
        {"TermCharOnlyWithTheReplysLastByte", "ab\ncd\n", {3}, true, false,
         {{3, 0, "ab\n"}, {3, 3, "cd\n"}}},
        {"MorePiecesPendingKeepsEomClear", "abc\n", {100}, true, true, {{4, 0, "abc\n"}}},
        {"TermCharEndsEachTransfer", "ab\ncd\n", {100}, true, false,
         {{3, 0, "ab\n"}, {3, 3, "cd\n"}}},
        {"TermCharCutStillAvoidsAFullPacket", line52 + "z\n", {100}, true, false,
         {{40, 0, line52.substr(0, 40)}, {12, 0, line52.substr(40)}, {2, 3, "z\n"}}},
    };
}

// One FIFO running empty must not clear the bit while another holds data, whether it is emptied by
// pop or by Reset.
TEST_F(Fifo, MessageAvailableStaysWhileAnotherFifoHoldsData) {
    TransmitFifo cdc;
    TransmitFifoUsbtmc usbtmc;
    unsigned char bytes[] = "reply";
    usbtmc.Push(bytes, 5);
    cdc.Push(bytes, 5);
    cdc.pop(5);
    EXPECT_TRUE(mav()) << "the USBTMC reply still waits";
    cdc.Push(bytes, 5);
    cdc.Reset();
    EXPECT_TRUE(mav());
    usbtmc.Reset();
    EXPECT_FALSE(mav()) << "the last FIFO emptied";
}

class HeaderTable : public Fifo, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, TransfersAsExpected) {
    HeaderCase const& c = GetParam();
    TransmitFifoUsbtmc fifo;
    std::string reply = c.reply;
    fifo.Push(reinterpret_cast<unsigned char*>(reply.data()), reply.size());
    std::vector<Transfer> got;
    // The limit of 50 ends the loop if the FIFO does not empty, for example when transfers without
    // payload repeat.
    for (std::size_t i = 0; fifo.unsentBytes() != 0 && i < 50; ++i) {
        // For sizes {0, 100} the first request asks for 0 bytes and later ones for 100.
        uint32_t const size = c.transferSizes[std::min(i, c.transferSizes.size() - 1)];
        // Tags start at 1, as USBTMC does not allow 0.
        got.push_back(take(fifo, request(static_cast<uint8_t>(i + 1), size, c.termCharEnabled),
                           c.moreFollows));
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(mav());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderTable, ::testing::ValuesIn(headerCases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Fifo, RewoundTransferGoesAgainUnderTheNewTag) {
    TransmitFifoUsbtmc fifo;
    std::string reply = std::string(100, 'a') + std::string(20, 'b');
    fifo.Push(reinterpret_cast<unsigned char*>(reply.data()), reply.size());
    EXPECT_EQ(take(fifo, request(1, 100)).payload, 100u);
    // Both are saved before the second transfer, because popping its 20 bytes empties the FIFO and
    // may move them.
    uint32_t const start = fifo.m_nStart, end = fifo.m_nEnd;
    Transfer const lost = take(fifo, request(2, 100));
    EXPECT_FALSE(mav());
    fifo.Rewind(start, end);
    EXPECT_TRUE(mav());
    Transfer const again = take(fifo, request(3, 100));
    // Transfer carries no tag, so the two compare equal; take has checked that the header bears
    // tag 3.
    EXPECT_EQ(again, lost);
    EXPECT_EQ(again.bytes, std::string(20, 'b'));
}

}  // namespace
