// Where one host's session ends and the next begins, with the whole firmware: a bus reset and
// every SET_CONFIGURATION end it for both functions (nothing of the old session's input or
// replies reaches the new one, the device's error queue and settings stay); the two channels'
// replies in pieces keep apart; a cleared halt drops the output queued while it lasted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::Bytes;
using testhost::textOf;
using testhost::UsbSetup;
using testhost::UsbStatus;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr uint8_t kMav = 0x10;       // message available, bit 4 of the status byte
constexpr uint8_t kInterruptIn = 0x84;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kCdcIn = 0x82;
const std::string kFlash = "134217728";  // start of the chip's flash
const std::string kNoError = "\"0,\"No error\"\"\n";  // as SYST:ERR? replies it

bool isIdn(std::string const& reply) { return reply.rfind("\"TESSARIN-", 0) == 0; }

class UsbSession : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        usbtmc().write("*CLS\n");
        usbtmc().write("SERV:UNL " + std::to_string(TESSARIN_SERVICE_UNLOCK_CODE) + "\n");
    }
    std::string ask(std::string_view q) { return usbtmc().query(q); }
    // The status byte as READ_STATUS_BYTE answers it on the interrupt endpoint.
    int statusByte(uint8_t tag = 2) {
        usbtmc().startInterruptReader();
        int stb = -1;
        if (usbtmc().readStatusByte(tag).status == UsbStatus::Ok) {
            for (;;) {  // an older notification may still be queued before ours
                auto const n = usbtmc().nextNotification(kWait);
                if (!n.has_value() || n->size() != 2) break;
                if ((*n)[0] == (tag | 0x80)) {
                    stb = (*n)[1];
                    break;
                }
            }
        }
        usbtmc().stopInterruptReader();
        return stb;
    }
    bool waitForMav() {
        return supervisor().waitUntil([&] { int s = statusByte(); return s >= 0 && (s & kMav); },
                                      kWait);
    }
    // Echoes of a command in the trace: the loop has taken it that many times.
    std::size_t echoes(std::string const& echo) {
        std::string const text = trace();
        std::size_t n = 0;
        for (std::size_t at = text.find(echo); at != std::string::npos; at = text.find(echo, at + 1)) ++n;
        return n;
    }
    // The same settings and one error entry before every case.
    void prepare() {
        usbtmc().write("*ESE 5;*SRE 32\n");
        usbtmc().write("NOSUCH:HEADER\n");
    }
};

// The three ways a host starts a new session.
struct NewSession {
    const char* name;
    std::function<bool(testhost::TestHost&)> start;
};

std::vector<NewSession> newSessions() {
    return {
        {"bus reset and configuration (a new import)",
         [](testhost::TestHost& h) { return h.enumerate(); }},
        {"SET_CONFIGURATION 1 again",
         [](testhost::TestHost& h) { return h.setConfiguration(1).status == UsbStatus::Ok; }},
        {"SET_CONFIGURATION 0, then 1",
         [](testhost::TestHost& h) {
             return h.setConfiguration(0).status == UsbStatus::Ok &&
                    h.setConfiguration(1).status == UsbStatus::Ok;
         }},
    };
}

TEST_F(UsbSession, NewUsbtmcSessionGetsOnlyItsOwnReplies) {
    struct Left {
        const char* name;
        std::function<void()> leave;
    };
    std::vector<Left> const lefts = {
        {"a whole reply unread, a command queued behind it",
         [&] {
             usbtmc().write("*IDN?\n");
             ASSERT_TRUE(waitForMav());
             // Waits while the reply is held: it belongs to the old session and never runs.
             usbtmc().write("*ESE 9\n");
         }},
        {"a reply in pieces, 100 bytes read",
         [&] {
             usbtmc().write("SERV:MEM:READ? " + kFlash + ",3000\n");
             ASSERT_EQ(usbtmc().requestIn(100).status, UsbStatus::Ok);
             testhost::UsbtmcReply const first = usbtmc().readIn();
             ASSERT_EQ(first.payload.size(), 100u);
             ASSERT_FALSE(first.eom());
         }},
    };
    for (NewSession const& session : newSessions()) {
        for (Left const& left : lefts) {
            SCOPED_TRACE(std::string(left.name) + ", then " + session.name);
            prepare();
            left.leave();
            ASSERT_TRUE(session.start(host())) << host().lastError();
            EXPECT_EQ(statusByte() & kMav, 0) << "nothing waits for the new session";
            EXPECT_EQ(ask("*ESE?\n"), "5\n");
            EXPECT_EQ(ask("*SRE?\n"), "32\n");
            std::string const idn = ask("*IDN?\n");
            EXPECT_TRUE(isIdn(idn)) << idn;
            ASSERT_FALSE(usbtmc().replies().empty());
            EXPECT_TRUE(usbtmc().replies().back().eom());
            // The parser took up nothing of the old reply: every unit of a message runs.
            usbtmc().write("*ESE 6;*SRE 48\n");
            EXPECT_EQ(ask("*ESE?;*SRE?\n"), "6,48\n");
            std::string const error = ask("SYST:ERR?\n");
            EXPECT_EQ(error.rfind("\"-113,", 0), 0u) << "the error queue is the device's: " << error;
            EXPECT_EQ(ask("SYST:ERR?\n"), kNoError);
        }
    }
}

TEST_F(UsbSession, NewCdcSessionGetsOnlyItsOwnReplies) {
    struct Left {
        const char* name;
        std::string command;
    };
    // Sent with nobody reading the data endpoint.
    std::vector<Left> const lefts = {
        {"a whole reply of several packets unread", "SYST:HELP:HEAD?\r"},
        {"a reply in pieces unread", "SERV:MEM:READ? " + kFlash + ",3000\r"},
    };
    for (NewSession const& session : newSessions()) {
        for (Left const& left : lefts) {
            SCOPED_TRACE(std::string(left.name) + ", then " + session.name);
            cdc().stopReader();
            cdc().takeText();
            cdc().write("*ESE 5\r");
            std::string const echo = "CDC1: <" + left.command.substr(0, left.command.size() - 1);
            std::size_t const before = echoes(echo);
            ASSERT_EQ(cdc().write(left.command).status, UsbStatus::Ok);
            ASSERT_TRUE(supervisor().waitUntil([&] { return echoes(echo) > before; }, kWait));
            ASSERT_TRUE(session.start(host())) << host().lastError();
            cdc().startReader();
            std::string const idn = cdc().ask("*IDN?\r", kWait);
            EXPECT_TRUE(isIdn(idn)) << idn.substr(0, 80);
            EXPECT_EQ(cdc().ask("*ESE?\r", kWait), "5");
            // The loop takes a CDC reply out of its FIFO at the pass after its last packet left.
            EXPECT_TRUE(supervisor().waitUntil([&] { return (statusByte() & kMav) == 0; }, kWait))
                << "nothing of the old session stays available";
        }
    }
}

TEST_F(UsbSession, MemoryReadsOnTheTwoChannelsStayApart) {
    // The uninterrupted dump of the region the USBTMC channel reads.
    std::string const query = "SERV:MEM:READ? " + kFlash + ",3000\n";
    std::string const whole = ask(query);
    ASSERT_EQ(whole.rfind("#43000", 0), 0u);
    ASSERT_GE(whole.size(), 6u + 3000u);

    usbtmc().write(query);
    ASSERT_EQ(usbtmc().requestIn(100).status, UsbStatus::Ok);
    std::string interrupted = textOf(usbtmc().readIn().payload);
    ASSERT_EQ(interrupted.size(), 100u);

    // A read of another region on the other channel, in the middle.
    cdc().startReader();
    cdc().takeText();
    cdc().write("SERV:MEM:READ? 134283264,100\r");
    ASSERT_TRUE(cdc().waitForBytes(5 + 100 + 1, kWait));
    std::string const other = cdc().takeText();
    EXPECT_EQ(other.rfind("#3100", 0), 0u);
    EXPECT_EQ(other.size(), 5u + 100u + 1u) << "the CDC block is whole too";

    interrupted += usbtmc().read();
    EXPECT_EQ(interrupted.size(), whole.size()) << "never a block shorter than its header";
    EXPECT_EQ(interrupted, whole);
    EXPECT_EQ(ask("SYST:ERR?\n"), kNoError);
}

TEST_F(UsbSession, ClearedHaltDropsWhatWasQueuedAndPlainClearKeepsIt) {
    auto halt = [&](uint8_t ep) {
        return host().control(UsbSetup{0x02, 3, 0, ep, 0}).status == UsbStatus::Ok;
    };
    auto firstNotification = [&] {
        usbtmc().startInterruptReader();
        auto const n = usbtmc().nextNotification(kWait);
        usbtmc().stopInterruptReader();
        return n.value_or(Bytes{});
    };
    usbtmc().write("*ESE 3\n");

    {
        SCOPED_TRACE("status byte requested while the interrupt endpoint is halted");
        ASSERT_TRUE(halt(kInterruptIn));
        ASSERT_EQ(usbtmc().readStatusByte(7).status, UsbStatus::Ok);
        ASSERT_EQ(host().clearHalt(kInterruptIn).status, UsbStatus::Ok);
        // The host polls the endpoint again at once, as a driver with its interrupt reading
        // kept going does.
        usbtmc().startInterruptReader();
        ASSERT_EQ(usbtmc().readStatusByte(9).status, UsbStatus::Ok);
        auto const n = usbtmc().nextNotification(kWait);
        usbtmc().stopInterruptReader();
        ASSERT_TRUE(n.has_value() && n->size() == 2u);
        EXPECT_EQ((*n)[0], 0x89) << "the answer of the request after the clear comes first";
    }
    {
        SCOPED_TRACE("reply of a read that failed on the halted bulk-IN endpoint");
        ASSERT_TRUE(halt(kBulkIn));
        ASSERT_EQ(usbtmc().write("*ESE?\n").status, UsbStatus::Ok);
        ASSERT_EQ(usbtmc().requestIn(4096).status, UsbStatus::Ok);
        EXPECT_EQ(usbtmc().readIn().status, UsbStatus::Stall);
        // The loop has run the query once a CDC reply sent after its echo has come.
        ASSERT_TRUE(waitForTrace("USBTMC2: <*ESE?>"));
        EXPECT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait)));
        ASSERT_EQ(host().clearHalt(kBulkIn).status, UsbStatus::Ok);
        std::string const idn = ask("*IDN?\n");
        EXPECT_TRUE(isIdn(idn)) << idn;
        EXPECT_EQ(ask("*ESE?\n"), "3\n");
    }
    {
        SCOPED_TRACE("CDC reply of several packets queued while its endpoint is halted");
        cdc().stopReader();
        cdc().takeText();
        ASSERT_TRUE(halt(kCdcIn));
        ASSERT_EQ(cdc().write("SYST:HELP:HEAD?\r").status, UsbStatus::Ok);
        ASSERT_TRUE(waitForTrace("CDC1: <SYST:HELP:HEAD?>"));
        ASSERT_EQ(host().clearHalt(kCdcIn).status, UsbStatus::Ok);
        cdc().startReader();
        std::string const idn = cdc().ask("*IDN?\r", kWait);
        EXPECT_TRUE(isIdn(idn)) << "nothing of the listing comes first: " << idn.substr(0, 80);
    }
    {
        // The next reply starts where the dropped one did and has its length: it still is a
        // reply of its own, sent whole.
        SCOPED_TRACE("CDC reply of one piece queued while its endpoint is halted, the next waiting");
        cdc().stopReader();
        cdc().takeText();
        ASSERT_TRUE(halt(kCdcIn));
        ASSERT_EQ(cdc().write("*ESE?\r").status, UsbStatus::Ok);
        ASSERT_TRUE(waitForTrace("CDC1: <*ESE?>"));
        EXPECT_EQ(ask("*ESE?\n"), "3\n") << "a pass later: its reply is armed on the endpoint";
        // Taken in, and waiting for the reply before it to leave.
        ASSERT_EQ(cdc().write("*ESE 5;*ESE?\r").status, UsbStatus::Ok);
        ASSERT_EQ(host().clearHalt(kCdcIn).status, UsbStatus::Ok);
        cdc().startReader();
        EXPECT_TRUE(cdc().waitForText("5\n", kWait)) << cdc().text();
        EXPECT_EQ(cdc().takeText(), "5\n");
    }
    {
        SCOPED_TRACE("clears of endpoints that were not halted, as at every open");
        usbtmc().write("*IDN?\n");
        ASSERT_TRUE(waitForMav());
        ASSERT_EQ(usbtmc().readStatusByte(5).status, UsbStatus::Ok);
        ASSERT_EQ(host().clearHalt(kBulkIn).status, UsbStatus::Ok);
        ASSERT_EQ(host().clearHalt(kInterruptIn).status, UsbStatus::Ok);
        Bytes const n = firstNotification();
        ASSERT_EQ(n.size(), 2u);
        EXPECT_EQ(n[0], 0x85) << "the notification stays";
        std::string const idn = usbtmc().read();
        EXPECT_TRUE(isIdn(idn)) << "the reply stays: " << idn;
    }
}

TEST_F(UsbSession, AbandonedReplyInPiecesLeavesNothingOfItWithTheParser) {
    struct Abandon {
        const char* name;
        std::function<bool(uint8_t tag)> abandon;
    };
    std::vector<Abandon> const abandons = {
        {"aborted read", [&](uint8_t tag) { return usbtmc().linuxAbortBulkIn(tag); }},
        {"device clear", [&](uint8_t) { return usbtmc().linuxClear(); }},
        {"new session", [&](uint8_t) { return host().setConfiguration(1).status == UsbStatus::Ok; }},
    };
    for (Abandon const& a : abandons) {
        SCOPED_TRACE(a.name);
        usbtmc().write("*ESE 5;*SRE 32\n");
        ASSERT_EQ(usbtmc().write("SERV:MEM:READ? " + kFlash + ",3000\n").status, UsbStatus::Ok);
        ASSERT_EQ(usbtmc().requestIn(4096).status, UsbStatus::Ok);
        uint8_t const tag = usbtmc().lastTag();
        ASSERT_FALSE(usbtmc().readIn().eom());
        ASSERT_TRUE(a.abandon(tag));
        // Straight after, with no query between: every unit runs.
        usbtmc().write("*ESE 6;*SRE 48\n");
        EXPECT_EQ(ask("*ESE?;*SRE?\n"), "6,48\n");
    }
}

}  // namespace
