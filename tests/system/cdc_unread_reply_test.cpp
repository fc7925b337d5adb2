// A CDC reply that no one reads (a terminal not open, a reader that stopped): the loop never
// waits for it, and after a second of board time with nothing of it taken the rest of it is
// dropped, so the next reader gets its own reply and nothing before it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "SystemFixture.h"

namespace {

using testhost::UsbStatus;

constexpr uint32_t kWait = 20'000;      // real-time guard against a hang, not a time limit
constexpr uint64_t kPatienceMs = 1000;  // board time a reply waits for its reader
constexpr uint8_t kCdcIn = 0x82;
constexpr char kLongQuery[] = "SYST:HELP:HEAD?\r";  // a reply of several kB, in pieces
constexpr char kDropped[] = "UsbHandleTransmitCdc cannot send";

class CdcUnreadReply : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
    }

    uint64_t boardMs() { return board().nowUs() / 1000; }

    // Real time passes until board time has reached `ms`.
    bool waitForBoardMs(uint64_t ms) {
        return supervisor().waitUntil([&] { return boardMs() >= ms; }, kWait);
    }

    // Sends the long query with no reader and waits until the firmware has taken it; the
    // board time before it was sent, so the reply cannot have existed earlier.
    uint64_t sendUnread() {
        uint64_t const before = boardMs();
        EXPECT_EQ(cdc().write(kLongQuery).status, UsbStatus::Ok);
        EXPECT_TRUE(waitForTrace("<SYST:HELP:HEAD?>"));
        return before;
    }

    // One packet read from the data endpoint as a host reads it: a data packet or the
    // zero-length packet that ends a full one.
    std::string readPacket() {
        testhost::UsbResult const r = host().bulkIn(kCdcIn, 64, kWait);
        EXPECT_EQ(r.status, UsbStatus::Ok);
        return testhost::textOf(r.data);
    }


    // A reader comes later and asks for the identity: it must get that reply alone.
    void expectLaterReaderGetsOnlyItsOwnReply() {
        std::string const idn = usbtmc().query("*IDN?\n");
        ASSERT_FALSE(idn.empty());
        EXPECT_EQ(cdc().ask("*IDN?\r", kWait) + "\n", idn);
        // Nothing of the old reply follows either.
        ASSERT_TRUE(waitForBoardMs(boardMs() + 2 * kPatienceMs));
        EXPECT_EQ(cdc().text(), "");
    }
};

TEST_F(CdcUnreadReply, DoesNotDelayAUsbtmcQuery) {
    sendUnread();
    uint64_t const start = boardMs();  // the reply exists and waits
    EXPECT_NE(usbtmc().query("*IDN?\n").find("TESSARIN-"), std::string::npos);
    // In board time: a loop that waits for the CDC host serves USBTMC a second later.
    EXPECT_LT(boardMs() - start, kPatienceMs);
    EXPECT_EQ(trace().find(kDropped), std::string::npos) << "dropped before its time";
}

TEST_F(CdcUnreadReply, IsDroppedWholeAfterASecondAndALaterReaderGetsItsOwnReply) {
    uint64_t const start = sendUnread();
    ASSERT_TRUE(waitForTrace(kDropped, kWait));
    EXPECT_GE(boardMs() - start, kPatienceMs);
    expectLaterReaderGetsOnlyItsOwnReply();
}

TEST_F(CdcUnreadReply, ReaderThatStopsPartwayHoldsAFragmentAndTheRestIsDropped) {
    sendUnread();
    // Three pieces, each a full packet and the zero-length packet that ends it: the reader
    // stops between two pieces, after the last packet it asked for.
    std::string fragment;
    for (int packet = 0; packet < 5; ++packet) fragment += readPacket();
    uint64_t const lastAsked = boardMs();
    fragment += readPacket();
    EXPECT_EQ(fragment.size(), 3u * 64);
    EXPECT_EQ(fragment.substr(0, 1), "#") << fragment;  // the listing's block header
    ASSERT_TRUE(waitForTrace(kDropped, kWait));
    EXPECT_GE(boardMs() - lastAsked, kPatienceMs);
    expectLaterReaderGetsOnlyItsOwnReply();
}

// The reader's pace against the device's wait is what matters here, and host jitter in board
// time would blur it: the board follows the clock.
class CdcSlowReader : public CdcUnreadReply {
protected:
    systemtest::FixtureOptions options() const override {
        systemtest::FixtureOptions o;
        o.realTime = true;
        return o;
    }
};

TEST_F(CdcSlowReader, GetsTheWholeReplyWhenEachPacketComesWithinTheWait) {
    // Two names of 62 characters: a reply of 130 bytes, three pieces and the zero-length
    // packets after the full two. One packet is read every 0.6 s: more than half the wait,
    // so a data piece follows the last one by 1.2 s, but the zero-length packet between them
    // is the reader reading on.
    std::string const name(62, 'n');
    cdc().write("PORT1:NAME \"" + name + "\"\r");
    cdc().write("PORT2:NAME \"" + name + "\"\r");
    EXPECT_EQ(usbtmc().query("*OPC?\n"), "1\n");
    cdc().write("PORT1:NAME?;:PORT2:NAME?\r");
    ASSERT_TRUE(waitForTrace("<PORT1:NAME?;:PORT2:NAME?>"));
    std::string text;
    for (int packet = 0; packet < 5; ++packet) {
        ASSERT_TRUE(waitForBoardMs(boardMs() + kPatienceMs * 6 / 10));
        text += readPacket();
        if (HasFailure()) break;
    }
    EXPECT_EQ(text, "\"" + name + "\",\"" + name + "\"\n");
    EXPECT_EQ(trace().find(kDropped), std::string::npos);
}

}  // namespace
