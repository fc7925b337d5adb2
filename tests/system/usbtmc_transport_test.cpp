// The USBTMC function of the whole firmware through the test host: messages over packets and
// transfers, replies over requests, framing errors, class requests, the interrupt endpoint, and
// what real hosts do after a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::Bytes;
using testhost::bytesOf;
using testhost::textOf;
using testhost::UsbStatus;
namespace tmc = testhost::usbtmc;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr uint8_t kMav = 0x10;       // message available, bit 4 of the status byte
const std::string kNoError = "0,\"No error\"";

class Usbtmc : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        usbtmc().write("*CLS\n");  // what the start-up left in the error queue
    }
    std::string ask(std::string_view q) { return usbtmc().query(q); }
    // The next error of the queue without the quotes and line feed of the reply, e.g.
    // 0,"No error".
    std::string nextError() {
        std::string e = ask("SYST:ERR?\n");
        if (e.size() >= 3 && e.front() == '"') e = e.substr(1, e.size() - 3);
        return e;
    }
    // One DEV_DEP_MSG_OUT built by hand: header, payload, then `align` alignment bytes.
    Bytes message(uint8_t tag, std::string_view payload, bool eom, std::string_view align = "") {
        Bytes bytes = testhost::Usbtmc::header(tmc::kDevDepMsgOut, tag,
                                               static_cast<uint32_t>(payload.size()), eom ? 1 : 0);
        for (char c : payload) bytes.push_back(static_cast<uint8_t>(c));
        for (char c : align) bytes.push_back(static_cast<uint8_t>(c));
        return bytes;
    }
    // Interrupt lines reach the UART at the loop's next pass: a look for one waits for it.
    bool traced(std::string_view text) { return trace().find(text) != std::string::npos; }
    // A class request where it belongs: an abort to the endpoint it names, any other to the
    // interface.
    testhost::UsbResult classRequest(uint8_t request, uint16_t value, uint16_t length) {
        bool const toEndpoint = request >= 1 && request <= 4;
        return usbtmc().classIn(request, value, length, toEndpoint,
                                toEndpoint ? (request <= 2 ? 0x01 : 0x81) : 0);
    }
    // Waits until the status byte shows `bits` as `value`, read as a VISA program polls it:
    // READ_STATUS_BYTE, answered on the interrupt endpoint.
    bool waitForStatus(uint8_t bits, uint8_t value) {
        usbtmc().startInterruptReader();
        uint8_t tag = 1;
        bool const seen = supervisor().waitUntil(
            [&] {
                tag = static_cast<uint8_t>(tag % 126 + 2);  // 2..127
                if (usbtmc().readStatusByte(tag).status != UsbStatus::Ok) return false;
                for (;;) {  // an older notification may still be queued before ours
                    auto const n = usbtmc().nextNotification(kWait);
                    if (!n.has_value() || n->size() != 2) return false;
                    if ((*n)[0] == (tag | 0x80)) return ((*n)[1] & bits) == value;
                }
            },
            kWait);
        usbtmc().stopInterruptReader();
        return seen;
    }
    // Until a reply waits in the FIFO (MAV). The loop pass that ran the command has then ended,
    // so commands written from now on wait in the queue. The command's echo in the trace proves
    // nothing of the kind: it comes before the command runs, and the same pass goes on to take
    // whatever else has arrived by then.
    bool waitForStoredReply() { return waitForStatus(kMav, kMav); }
    // Until the FIFO has handed the whole reply to the endpoint (MAV clear again).
    bool waitForReplyOnTheEndpoint() { return waitForStatus(kMav, 0); }
    // Waits until the trace holds `n` echoes of `command`: the loop has taken that many from
    // the queue (an entry leaves the queue before its echo).
    bool waitForEchoes(std::string_view command, std::size_t n);
};

bool isIdn(std::string const& reply) {
    return reply.find("TESSARIN-") != std::string::npos && !reply.empty() && reply.back() == '\n';
}

std::size_t count(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool Usbtmc::waitForEchoes(std::string_view command, std::size_t n) {
    std::string const echo = "USBTMC2: <" + std::string(command) + ">";
    return supervisor().waitUntil([&] { return count(trace(), echo) >= n; }, kWait);
}

TEST_F(Usbtmc, QueryAnsweredInOneTransferWithEom) {
    std::string const idn = ask("*IDN?\n");
    EXPECT_TRUE(isIdn(idn)) << idn;
    ASSERT_EQ(usbtmc().replies().size(), 1u);
    EXPECT_TRUE(usbtmc().replies()[0].eom());
    EXPECT_EQ(usbtmc().replies()[0].bTag, usbtmc().lastTag());
}

TEST_F(Usbtmc, QueryWithoutLineFeedEndsAtTheTransfer) {
    EXPECT_TRUE(isIdn(ask("*IDN?"))) << "the end of the message ends the command";
}

TEST_F(Usbtmc, ReplySplitOverRequestsCarriesEomOnlyOnTheLast) {
    std::string const whole = ask("*IDN?\n");
    ASSERT_TRUE(usbtmc().write("*IDN?\n").status == UsbStatus::Ok);
    std::string const pieces = usbtmc().read(7);
    EXPECT_EQ(pieces, whole);
    auto const& replies = usbtmc().replies();
    ASSERT_GE(replies.size(), 2u);
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(replies[i].eom()) << i;
    EXPECT_TRUE(replies.back().eom());
}

TEST_F(Usbtmc, ReplyOfFullPacketLengthLeavesInTwoTransfers) {
    // A name that makes the reply 52 bytes: header and reply would fill one packet exactly.
    usbtmc().write("PORT1:NAME \"a\"\n");
    std::size_t const overhead = ask("PORT1:NAME?\n").size() - 1;
    std::string const name(52 - overhead, 'n');
    usbtmc().write("PORT1:NAME \"" + name + "\"\n");
    std::string const reply = ask("PORT1:NAME?\n");
    ASSERT_EQ(reply.size(), 52u) << reply;
    auto const& replies = usbtmc().replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].payload.size(), 40u);
    EXPECT_FALSE(replies[0].eom());
    EXPECT_EQ(replies[1].payload.size(), 12u);
    EXPECT_TRUE(replies[1].eom());
}

TEST_F(Usbtmc, TransferOverTwoPacketsDropsItsAlignmentBytes) {
    // 101 payload bytes: 52 in the first packet behind the header, 49 and 3 alignment bytes in
    // the second; alignment bytes taken for text would be an unknown command.
    std::string const payload = std::string("*IDN?") + std::string(95, ' ') + "\n";
    ASSERT_EQ(payload.size(), 101u);
    Bytes bytes = message(usbtmc().nextTag(), payload, true, "XYZ");
    ASSERT_EQ(bytes.size(), 116u);
    ASSERT_EQ(usbtmc().writeRaw(bytes).status, UsbStatus::Ok);
    EXPECT_TRUE(isIdn(usbtmc().read()));
    EXPECT_EQ(nextError(), kNoError);
}

TEST_F(Usbtmc, MessageSplitOverTransfersWithEomOnlyOnTheLastIsOneCommand) {
    std::string const message = "*IDN?;*OPC?;:NPORts?;*OPC?;:PORT2:NAME?;*IDN?\n";
    testhost::WriteOptions options;
    options.chunk = 4;  // many transfers, each with its own header and tag
    ASSERT_EQ(usbtmc().write(message, options).status, UsbStatus::Ok);
    std::string const reply = usbtmc().read();
    EXPECT_EQ(count(reply, "TESSARIN-"), 2u) << reply;
    EXPECT_EQ(count(reply, "\n"), 1u) << "one message, one reply: " << reply;
    EXPECT_EQ(nextError(), kNoError);
}

TEST_F(Usbtmc, PyvisaSizedTransfersOfALongMessage) {
    std::string message = "*IDN?";
    while (message.size() < 90) message += ";NPOR?";
    message += "\n";
    testhost::WriteOptions options;
    options.chunk = tmc::kPyvisaChunk;
    usbtmc().write(message, options);
    std::string const reply = usbtmc().read();
    EXPECT_EQ(count(reply, "TESSARIN-"), 1u) << reply;
    EXPECT_EQ(nextError(), kNoError);
}

TEST_F(Usbtmc, BadTagPairsAndUnknownMessagesAreDropped) {
    struct Bad {
        const char* trace;
        Bytes bytes;
    };
    Bytes wrongInverse = message(7, "*RST\n", true);
    wrongInverse[2] = 0x00;
    Bytes unknown = message(8, "*RST\n", true);
    unknown[0] = 5;
    Bytes shortPacket = {1, 9, 0xF6};
    for (Bad const& bad : {Bad{"Tag != TagInverse", wrongInverse},
                           Bad{"Unknown Message Type", unknown}, Bad{"Short header", shortPacket}}) {
        usbtmc().write("PORT1:NAME \"kept\"\n");
        ASSERT_EQ(usbtmc().writeRaw(bad.bytes).status, UsbStatus::Ok);
        EXPECT_EQ(ask("PORT1:NAME?\n"), "\"kept\"\n") << bad.trace << ": *RST must not run";
        EXPECT_TRUE(waitForTrace(std::string("UsbHandleReceiveUsbtmc: ") + bad.trace)) << bad.trace;
    }
    EXPECT_EQ(nextError(), kNoError);
}

TEST_F(Usbtmc, TwoRequestsBeforeTheReplyAreAnsweredOnceUnderTheLast) {
    usbtmc().requestIn(4096, std::nullopt, 40);
    usbtmc().requestIn(4096, std::nullopt, 41);
    usbtmc().write("*IDN?\n");
    testhost::UsbtmcReply const r = usbtmc().readIn();
    EXPECT_EQ(r.bTag, 41);
    EXPECT_TRUE(isIdn(textOf(r.payload)));
}

TEST_F(Usbtmc, GetCapabilities) {
    auto const r = usbtmc().getCapabilities();
    ASSERT_EQ(r.status, UsbStatus::Ok);
    Bytes expected(24, 0);
    expected[0] = 0x01;
    expected[3] = 0x01;
    expected[5] = 0x01;
    expected[13] = 0x01;
    expected[14] = 0x04;
    expected[15] = 0x04;  // SR1; no device trigger
    EXPECT_EQ(r.data, expected) << testhost::hex(r.data);
}

TEST_F(Usbtmc, ClassRequestResponses) {
    struct Case {
        uint8_t request;
        uint16_t value;
        uint16_t length;
        Bytes expected;
    };
    for (Case const& c : {Case{tmc::kInitiateAbortBulkOut, 3, 2, {0x01, 0x00}},
                          Case{tmc::kCheckAbortBulkOutStatus, 0, 8, {1, 0, 0, 0, 0, 0, 0, 0}},
                          Case{tmc::kInitiateAbortBulkIn, 0x0033, 2, {0x80, 0x33}},
                          Case{tmc::kCheckAbortBulkInStatus, 0, 8, {1, 0, 0, 0, 0, 0, 0, 0}},
                          Case{tmc::kCheckClearStatus, 0, 2, {0x01, 0x00}},
                          Case{tmc::kIndicatorPulse, 0, 1, {tmc::kFailed}}}) {
        auto const r = classRequest(c.request, c.value, c.length);
        EXPECT_EQ(r.status, UsbStatus::Ok) << int(c.request);
        EXPECT_EQ(r.data, c.expected) << int(c.request) << ": " << testhost::hex(r.data);
    }
    // Not offered (capabilities): refused with a stall instead of a host time-out.
    for (auto const& r : {usbtmc().renControl(true), usbtmc().goToLocal(), usbtmc().localLockout()}) {
        EXPECT_EQ(r.status, UsbStatus::Stall);
    }
    EXPECT_TRUE(isIdn(ask("*IDN?\n")));
}

TEST_F(Usbtmc, EachClassRequestLeavesItsTraceLineOnce) {
    struct Case {
        uint8_t request;
        uint16_t length;
        std::string line;
        UsbStatus status = UsbStatus::Ok;  // the requests not offered are refused
    };
    ASSERT_TRUE(usbtmc().write("SYST:INFO:DEBUG:LEV DEBUG\n").status == UsbStatus::Ok);
    ASSERT_TRUE(waitForTrace("USBTMC2: <SYST:INFO:DEBUG:LEV DEBUG>"));
    for (Case const& c :
         {Case{tmc::kInitiateAbortBulkOut, 2, "Usb: ClassRequestInitiateAbortBulkOut"},
          Case{tmc::kCheckAbortBulkOutStatus, 8, "Usb: ClassRequestCheckAbortBulkOutStatus"},
          Case{tmc::kInitiateAbortBulkIn, 2, "Usb: ClassRequestInitiateAbortBulkIn"},
          Case{tmc::kCheckAbortBulkInStatus, 8, "Usb: ClassRequestCheckAbortBulkInStatus"},
          Case{tmc::kInitiateClear, 1, "Usb: ClassRequestInitiateClear"},
          Case{tmc::kCheckClearStatus, 2, "Usb: ClassRequestCheckClearStatus"},
          Case{tmc::kGetCapabilities, 24, "Usb: ClassRequestGetCapabilities"},
          Case{tmc::kIndicatorPulse, 1, "Usb: ClassRequestIndicatorPulse"},
          Case{tmc::kReadStatusByte, 3, "Usb: ClassRequestReadStatusByte 0x82 "},
          Case{tmc::kRenControl, 0, "Class Request RenControl", UsbStatus::Stall},
          Case{tmc::kGoToLocal, 0, "Class Request GoToLocal", UsbStatus::Stall},
          Case{tmc::kLocalLockout, 0, "Class Request LocalLockout", UsbStatus::Stall},
          Case{99, 0, "Class Request Unknown request", UsbStatus::Stall}}) {
        std::size_t const before = count(trace(), c.line);
        auto const r = classRequest(c.request, 2, c.length);
        EXPECT_EQ(r.status, c.status) << int(c.request);
        EXPECT_TRUE(supervisor().waitUntil([&] { return count(trace(), c.line) > before; }, kWait))
            << c.line;
        EXPECT_EQ(count(trace(), c.line), before + 1) << c.line;
    }
    EXPECT_TRUE(isIdn(ask("*IDN?\n")));
}

// Without a device-to-host data stage a request that answers with data cannot be answered:
// it is refused and does nothing (here: the clear leaves the error queue alone).
TEST_F(Usbtmc, AnsweringRequestWithoutDataStageIsStalledAndDoesNothing) {
    usbtmc().write("NOSUCH\n");
    ASSERT_TRUE(waitForTrace("USBTMC2: <NOSUCH>"));
    for (uint8_t const request :
         {tmc::kInitiateAbortBulkOut, tmc::kCheckAbortBulkOutStatus, tmc::kInitiateAbortBulkIn,
          tmc::kCheckAbortBulkInStatus, tmc::kInitiateClear, tmc::kCheckClearStatus,
          tmc::kGetCapabilities, tmc::kIndicatorPulse, tmc::kReadStatusByte}) {
        EXPECT_EQ(usbtmc().classIn(request, 2, 0).status, UsbStatus::Stall) << int(request);
        Bytes const data(24, 0);
        EXPECT_EQ(host().control({0x21, request, 2, 0, 24}, data).status, UsbStatus::Stall)
            << int(request) << " host to device";
    }
    EXPECT_NE(nextError(), kNoError) << "the error of NOSUCH is still queued";
    EXPECT_TRUE(isIdn(ask("*IDN?\n")));
}

TEST_F(Usbtmc, ReadStatusByteQueuesTheNotificationBeforeItsResponse) {
    usbtmc().startInterruptReader();
    auto const r = usbtmc().readStatusByte(5);
    ASSERT_EQ(r.status, UsbStatus::Ok);
    EXPECT_EQ(r.data, (Bytes{0x01, 0x05, 0x00}));
    // Queued before the response, the notification is with the host by the time the control
    // transfer completes (the host end completes transfers in the order the device lets them
    // go), so a host that reads the interrupt endpoint right after the response finds it.
    EXPECT_EQ(usbtmc().queuedNotifications(), 1u) << "the notification came after the response";
    auto const n = usbtmc().nextNotification(kWait);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 2u);
    EXPECT_EQ((*n)[0], 0x85);
    EXPECT_TRUE(waitForTrace("Usb: ClassRequestReadStatusByte 0x85"));
}

TEST_F(Usbtmc, ServiceRequestNotifiedAfterAnError) {
    usbtmc().startInterruptReader();
    usbtmc().write("*SRE 4\n");
    EXPECT_EQ(ask("*SRE?\n"), "4\n");
    usbtmc().write("NOSUCH:COMMand\n");
    auto const n = usbtmc().nextNotification(kWait);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 2u);
    EXPECT_EQ((*n)[0], 0x81);
    EXPECT_EQ((*n)[1] & 0x44, 0x44) << "error queue bit and RQS";
}

TEST_F(Usbtmc, InitiateClearEmptiesQueueFifoAndErrorQueue) {
    usbtmc().write("NOSUCH\n");
    ASSERT_TRUE(waitForTrace("USBTMC2: <NOSUCH>"));
    usbtmc().write("*IDN?\n");  // its reply waits in the FIFO: no request yet
    ASSERT_TRUE(waitForStoredReply());
    usbtmc().write("PORT1:NAME \"queued\"\n");  // waits in the queue behind the reply
    auto const clear = usbtmc().initiateClear();
    EXPECT_EQ(clear.data, Bytes{0x01});
    EXPECT_EQ(usbtmc().checkClearStatus().data, (Bytes{0x01, 0x00}));
    EXPECT_EQ(nextError(), kNoError) << "error queue and the reply before the clear are gone";
    EXPECT_NE(ask("PORT1:NAME?\n"), "\"queued\"\n") << "the queued command is gone";
}

TEST_F(Usbtmc, LinuxClearSequenceLeavesTheDeviceInStep) {
    usbtmc().write("*IDN?\n");
    usbtmc().requestIn(4096);  // a read the host then gives up
    EXPECT_TRUE(usbtmc().linuxClear());
    EXPECT_EQ(ask("NPOR?\n"), "6\n");
    EXPECT_EQ(usbtmc().replies().back().bTag, usbtmc().lastTag());
}

TEST_F(Usbtmc, ReadAbandonedByTheHostIsResentUnderTheNextRequest) {
    usbtmc().write("*IDN?\n");
    ASSERT_TRUE(waitForStoredReply());  // so the next query cannot join its reply
    usbtmc().requestIn(4096);  // the host times out and cancels its bulk-IN read unseen
    ASSERT_TRUE(waitForReplyOnTheEndpoint());
    usbtmc().write("NPOR?\n");
    // The next read's request takes the waiting transfer back; it leaves again under the new
    // tag. The read waits for that: a host whose IN token beats the device to it still meets
    // the old transfer, which no device can prevent.
    usbtmc().requestIn(4096);
    uint8_t const tag = usbtmc().lastTag();
    ASSERT_TRUE(waitForTrace("resent under bTag " + std::to_string(tag)));
    testhost::UsbtmcReply const first = usbtmc().readIn();
    EXPECT_EQ(first.bTag, tag);
    EXPECT_TRUE(first.eom());
    EXPECT_TRUE(isIdn(textOf(first.payload))) << textOf(first.payload);
    // From then on the replies are in step.
    EXPECT_EQ(usbtmc().read(), "6\n");
    EXPECT_EQ(usbtmc().replies().back().bTag, usbtmc().lastTag());
    EXPECT_EQ(ask("*OPC?\n"), "1\n");
}

TEST_F(Usbtmc, AbortBulkInOfAnUntakenTransferDiscardsIt) {
    usbtmc().write("*IDN?\n");
    usbtmc().requestIn(4096);
    uint8_t const tag = usbtmc().lastTag();
    ASSERT_TRUE(waitForTrace("USBTMC2: <*IDN?>"));
    Bytes answer;
    // Until the loop has handed the transfer to the endpoint the answer is "not in progress".
    ASSERT_TRUE(supervisor().waitUntil(
        [&] {
            answer = usbtmc().initiateAbortBulkIn(tag).data;
            return !answer.empty() && answer[0] == tmc::kSuccess;
        },
        kWait));
    EXPECT_EQ(answer, (Bytes{0x01, tag}));
    EXPECT_EQ(ask("NPOR?\n"), "6\n");
}

TEST_F(Usbtmc, HaltTakesBackTheReplyWaitingOnTheEndpoint) {
    usbtmc().write("*IDN?\n");
    ASSERT_TRUE(waitForStoredReply());  // before that, MAV is clear as well
    usbtmc().requestIn(4096);  // a read the host then gives up, halting the endpoint
    ASSERT_TRUE(waitForReplyOnTheEndpoint());
    ASSERT_EQ(host().control(testhost::UsbSetup{0x02, 3, 0, 0x81, 0}).status, UsbStatus::Ok);
    ASSERT_EQ(host().clearHalt(0x81).status, UsbStatus::Ok);
    // The halt ended that transfer: the next query reads its own reply, not the old one.
    EXPECT_EQ(ask("NPOR?\n"), "6\n");
    EXPECT_EQ(usbtmc().replies().back().bTag, usbtmc().lastTag());
    EXPECT_EQ(ask("*OPC?\n"), "1\n");
}

TEST_F(Usbtmc, ReplyArmedAtABusResetNeverReachesTheNextSession) {
    usbtmc().write("*IDN?\n");
    ASSERT_TRUE(waitForStoredReply());  // before that, MAV is clear as well
    usbtmc().requestIn(4096);  // the host resets the bus instead of reading
    ASSERT_TRUE(waitForReplyOnTheEndpoint());
    ASSERT_TRUE(host().enumerate()) << host().lastError();
    EXPECT_EQ(ask("NPOR?\n"), "6\n");
    EXPECT_EQ(usbtmc().replies().back().bTag, usbtmc().lastTag());
}

TEST_F(Usbtmc, TwentiethQueuedCommandBehindAnUnreadReplyWaitsUntilTheHostAborts) {
    usbtmc().write("*IDN?\n");  // holds the channel: its reply waits for a request
    ASSERT_TRUE(waitForStoredReply());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(usbtmc().write("*OPC\n").status, UsbStatus::Ok);
    // The twentieth is held back with Bulk-OUT unarmed: the request for the reply waits behind
    // it until the host gives up, while endpoint 0 answers.
    uint8_t const tag = usbtmc().nextTag();
    Bytes const request = testhost::Usbtmc::header(tmc::kRequestDevDepMsgIn, tag, 4096, 0);
    EXPECT_EQ(host().bulkOut(0x01, request, false, 300).status, UsbStatus::Timeout);
    EXPECT_EQ(usbtmc().getCapabilities().status, UsbStatus::Ok);
    ASSERT_TRUE(usbtmc().linuxAbortBulkOut(tag));
    EXPECT_TRUE(isIdn(usbtmc().read()));
    ASSERT_TRUE(waitForEchoes("*OPC", 19));
    std::string const error = nextError();
    EXPECT_EQ(error.rfind("-310,", 0), 0u) << error;
    EXPECT_NE(error.find("Command queue overrun"), std::string::npos) << error;
    EXPECT_EQ(nextError(), kNoError);
    EXPECT_EQ(count(trace(), "USBTMC2: <*OPC>"), 19u) << "the held line never runs";
}

TEST_F(Usbtmc, NineteenQueuedHelpListingsAnsweredWithoutRestart) {
    std::string const listing = ask("SYST:HELP:HEAD?\n");
    ASSERT_GT(listing.size(), 200u);
    usbtmc().write("*IDN?\n");  // holds the channel: its reply waits for a request
    ASSERT_TRUE(waitForStoredReply());
    for (int i = 0; i < 19; ++i) usbtmc().write("SYST:HELP:HEAD?\n");
    std::string all = usbtmc().read();
    EXPECT_TRUE(isIdn(all));
    all.clear();
    for (int reads = 0; reads < 40 && all.size() < 19 * listing.size(); ++reads) all += usbtmc().read();
    EXPECT_EQ(all.size(), 19 * listing.size());
    EXPECT_EQ(count(all, listing), 19u);
    EXPECT_EQ(supervisor().stats().starts, 1u) << "no restart";
    EXPECT_EQ(nextError(), kNoError);
}

TEST_F(Usbtmc, OneMessageWithFourteenListingsStreamsWithoutRestart) {
    std::string const listing = ask("SYST:HELP:HEAD?\n");
    std::string message = "SYST:HELP:HEAD?";
    for (int i = 0; i < 13; ++i) message += ";HEAD?";
    message += "\n";
    ASSERT_LE(message.size(), 100u);
    usbtmc().write(message);
    std::string reply;
    for (int reads = 0; reads < 40 && (reply.empty() || reply.back() != '\n' || count(reply, "\n") < 1); ++reads) {
        reply += usbtmc().read();
        if (!usbtmc().replies().empty() && usbtmc().replies().back().eom()) break;
    }
    EXPECT_GE(reply.size(), 14 * (listing.size() - 1));
    EXPECT_EQ(supervisor().stats().starts, 1u) << "no restart";
    std::string const error = nextError();
    EXPECT_TRUE(error == kNoError || error.rfind("-223,", 0) == 0) << error;
}

TEST_F(Usbtmc, SerialNumberStringEqualsTheIdentity) {
    std::string const serial = host().device().text.at(3);
    ASSERT_EQ(serial.size(), 6u);
    EXPECT_NE(ask("*IDN?\n").find("TESSARIN-" + serial), std::string::npos);
}

TEST_F(Usbtmc, ServiceBlockOf450BytesIsNeverTakenForCommands) {
    // The code this firmware was built with.
    std::string const code = std::to_string(TESSARIN_SERVICE_UNLOCK_CODE);
    usbtmc().write("SERV:UNL " + code + "\n");
    std::string block(450, 'd');
    block.replace(100, 6, "\n*RST\n");
    usbtmc().write("PORT1:NAME \"kept\"\n");
    ASSERT_EQ(usbtmc().write("SERV:MEM:WRIT 134217728,#3450" + block + "\n").status, UsbStatus::Ok);
    EXPECT_EQ(ask("PORT1:NAME?\n"), "\"kept\"\n");
    std::string const error = nextError();
    EXPECT_EQ(error.rfind("-250,", 0), 0u) << error;
    EXPECT_EQ(nextError(), kNoError);
    EXPECT_FALSE(traced(code)) << "the unlock code never reaches the trace";
    EXPECT_TRUE(traced("USBTMC2: <SERV:UNL " + std::string(code.size(), '*') + ">"));
}

// ---------------------------------------------------------------- throttle, half messages,
// short packets, aborts, TermChar and MAV

TEST_F(Usbtmc, QueueFillingBlockBehindAHeldReplyLeavesTheDeviceAnswering) {
    // The block fills the command queue while the channel waits for its reply to leave: its
    // transfer is held back on Bulk-OUT, and endpoint 0 and CDC go on answering meanwhile.
    std::string const message = "*ESE #44000" + std::string(4000, 'x') + "\n";
    for (bool const onTheEndpoint : {false, true}) {
        SCOPED_TRACE(onTheEndpoint ? "reply waiting on the endpoint" : "reply held in the FIFO");
        usbtmc().write("*ESE 5\n");
        usbtmc().write("*IDN?\n");
        ASSERT_TRUE(waitForStoredReply());
        if (onTheEndpoint) {
            usbtmc().requestIn(4096);
            ASSERT_TRUE(waitForReplyOnTheEndpoint());
        }
        Bytes transfer = this->message(usbtmc().nextTag(), message, true);
        auto written = std::make_shared<std::atomic<int>>(-1);
        auto const id = host().port().submitOut(0x01, transfer, false, [written](sim::UsbResult&& r) {
            *written = static_cast<int>(r.status);
        });
        EXPECT_EQ(usbtmc().getCapabilities().status, UsbStatus::Ok) << "endpoint 0";
        cdc().startReader();
        EXPECT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait) + "\n")) << "CDC";
        cdc().stopReader();
        if (onTheEndpoint) {
            // Bulk-IN is not held: once the reply has left, the loop goes on and the block's
            // transfer completes.
            EXPECT_TRUE(isIdn(textOf(usbtmc().readIn().payload)));
            EXPECT_TRUE(supervisor().waitUntil(
                [&] { return written->load() == static_cast<int>(UsbStatus::Ok); }, kWait));
        } else {
            // The reply can only be asked for behind the block: the host gives its write up.
            EXPECT_EQ(written->load(), -1) << "held back";
            host().port().cancel(id);
        }
        EXPECT_TRUE(usbtmc().linuxClear());
        EXPECT_EQ(ask("*ESE?\n"), "5\n");
    }
}

TEST_F(Usbtmc, BlockLargerThanTheQueueIsPacedWithoutOverrun) {
    // Reception is throttled while the queue is nearly full and resumes as the loop takes
    // commands; an interrupt right at the resumption must throttle again, or the queue overruns.
    usbtmc().write("*ESE 5\n");
    ASSERT_EQ(ask("*ESE?\n"), "5\n");
    ASSERT_EQ(usbtmc().write("*ESE #48000" + std::string(8000, 'x') + "\n").status, UsbStatus::Ok);
    EXPECT_EQ(ask("*ESE?\n"), "5\n");
    for (std::string error = nextError(); error != kNoError && !error.empty(); error = nextError()) {
        EXPECT_NE(error.rfind("-310,", 0), 0u) << error;
    }
    EXPECT_FALSE(traced("Command queue full"));
}

TEST_F(Usbtmc, HalfMessageIsForgottenByAbortClearAndNewImport) {
    std::string const text = "*ESE 7;*S";
    struct Half {
        const char* name;
        Bytes bytes;
    };
    auto halves = [&](uint8_t tag) {
        // TransferSize 20, nine bytes sent.
        Bytes announced20 = testhost::Usbtmc::header(tmc::kDevDepMsgOut, tag, 20, 1);
        announced20.insert(announced20.end(), text.begin(), text.end());
        // TransferSize 100, one full packet sent.
        Bytes announced100 = testhost::Usbtmc::header(tmc::kDevDepMsgOut, tag, 100, 1);
        announced100.insert(announced100.end(), text.begin(), text.end());
        announced100.resize(64, ' ');
        // A whole transfer with EOM clear: the message goes on in the next transfer.
        Bytes eomClear = message(tag, text, false, std::string_view("\0\0\0", 3));
        return std::vector<Half>{{"TransferSize 20, 9 bytes", announced20},
                                 {"TransferSize 100, one packet", announced100},
                                 {"EOM clear", eomClear}};
    };
    struct Ending {
        const char* name;
        std::function<bool(uint8_t tag)> end;
    };
    std::vector<Ending> const endings = {
        {"INITIATE_ABORT_BULK_OUT", [&](uint8_t tag) { return usbtmc().linuxAbortBulkOut(tag); }},
        {"INITIATE_CLEAR", [&](uint8_t) { return usbtmc().linuxClear(); }},
        {"new import", [&](uint8_t) { return host().enumerate(); }},
    };
    for (Ending const& ending : endings) {
        for (std::size_t i = 0; i < 3; ++i) {
            usbtmc().write("*ESE 5\n");
            uint8_t const tag = usbtmc().nextTag();
            Half const half = halves(tag)[i];
            SCOPED_TRACE(std::string(half.name) + ", then " + ending.name);
            ASSERT_EQ(usbtmc().writeRaw(half.bytes).status, UsbStatus::Ok);
            ASSERT_TRUE(ending.end(tag)) << host().lastError();
            EXPECT_EQ(ask("*ESE?\n"), "5\n") << "answered at once, with the old value";
            EXPECT_EQ(nextError(), kNoError);
        }
    }
}

TEST_F(Usbtmc, ShortPacketEndsTheTransferAndItsMessageIsDropped) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool zeroPacket;
    };
    auto announce = [&](uint32_t size, std::string_view payload) {
        Bytes b = testhost::Usbtmc::header(tmc::kDevDepMsgOut, usbtmc().nextTag(), size, 1);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    std::string const full = "*ESE 7;" + std::string(45, ' ');  // the rest of the first packet
    usbtmc().write("*ESE 5\n");
    for (Case const& c : {Case{"one short packet", announce(20, "*ESE 7\n"), false},
                          Case{"full packet, short packet", announce(100, full + "*ESE 7\n"), false},
                          Case{"full packet, zero-length packet", announce(100, full), true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(usbtmc().writeRaw(c.bytes, c.zeroPacket).status, UsbStatus::Ok);
        EXPECT_EQ(ask("*ESE?\n"), "5\n") << "the next packet starts with a header";
        EXPECT_EQ(nextError(), kNoError);
        usbtmc().writeRaw(announce(20, "*ESE 7\n"));
        usbtmc().write("*ESE 8\n");
        EXPECT_EQ(ask("*ESE?\n"), "8\n") << "the message after a cut-short one runs";
        usbtmc().write("*ESE 5\n");
    }
    EXPECT_TRUE(waitForTrace("UsbHandleReceiveUsbtmc: Short packet ends the transfer"));
}

TEST_F(Usbtmc, AbortBulkInDiscardsTheRestOfTheReply) {
    usbtmc().write("SERV:UNL " + std::to_string(TESSARIN_SERVICE_UNLOCK_CODE) + "\n");
    usbtmc().write("*ESE 5\n");
    struct Case {
        const char* name;
        std::string query;
        uint32_t transferSize;
    };
    for (Case const& c : {Case{"rest still with the parser", "SERV:MEM:READ? 134217728,3000\n", 4096},
                          Case{"rest in the FIFO", "SERV:MEM:READ? 134217728,1000\n", 100}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(usbtmc().write(c.query).status, UsbStatus::Ok);
        ASSERT_EQ(usbtmc().requestIn(c.transferSize).status, UsbStatus::Ok);
        uint8_t const tag = usbtmc().lastTag();
        testhost::UsbtmcReply const first = usbtmc().readIn();
        ASSERT_TRUE(first.valid);
        ASSERT_FALSE(first.eom()) << "the reply has more to come";
        ASSERT_TRUE(usbtmc().linuxAbortBulkIn(tag));
        auto const check = usbtmc().checkAbortBulkInStatus();
        ASSERT_EQ(check.data.size(), 8u);
        EXPECT_EQ(check.data[1] & 0x01, 0) << "nothing left to read";
        EXPECT_EQ(ask("*ESE?\n"), "5\n");
        ASSERT_EQ(usbtmc().replies().size(), 1u);
        EXPECT_EQ(usbtmc().replies()[0].bTag, usbtmc().lastTag());
        EXPECT_EQ(nextError(), kNoError);
    }
}

TEST_F(Usbtmc, TermCharEndsEachTransferAfterItsFirstTermChar) {
    std::string const listing = ask("SYST:HELP:HEAD?\n");
    ASSERT_EQ(usbtmc().replies().size(), 1u) << "without TermChar one transfer, as before";
    std::size_t const lines = count(listing, "\n");
    ASSERT_GT(lines, 10u);
    ASSERT_EQ(usbtmc().write("SYST:HELP:HEAD?\n").status, UsbStatus::Ok);
    std::string joined;
    std::vector<testhost::UsbtmcReply> transfers;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(usbtmc().requestIn(4096, '\n').status, UsbStatus::Ok);
        testhost::UsbtmcReply const r = usbtmc().readIn();
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.bTag, usbtmc().lastTag());
        transfers.push_back(r);
        joined += textOf(r.payload);
        if (r.eom()) break;
    }
    EXPECT_EQ(joined, listing);
    std::size_t endingInTermChar = 0;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        std::string const p = textOf(transfers[i].payload);
        EXPECT_NE(transfers[i].raw.size() % 64, 0u) << i << ": never a multiple of the packet";
        EXPECT_LE(count(p, "\n"), 1u) << i;
        if (!p.empty() && p.back() == '\n') ++endingInTermChar;
        bool const last = i + 1 == transfers.size();
        EXPECT_EQ(transfers[i].eom(), last) << i;
        EXPECT_EQ(transfers[i].termChar(), last) << i;
    }
    EXPECT_EQ(endingInTermChar, lines);
}

TEST_F(Usbtmc, MavStaysWhileAUsbtmcReplyWaitsAndACdcReplyLeaves) {
    usbtmc().write("*IDN?\n");
    ASSERT_TRUE(waitForStoredReply());
    cdc().startReader();
    ASSERT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait) + "\n"));
    cdc().stopReader();
    usbtmc().startInterruptReader();
    ASSERT_EQ(usbtmc().readStatusByte(9).status, UsbStatus::Ok);
    auto const n = usbtmc().nextNotification(kWait);
    usbtmc().stopInterruptReader();
    ASSERT_TRUE(n.has_value() && n->size() == 2);
    EXPECT_EQ((*n)[1] & kMav, kMav) << "the USBTMC reply still waits";
    EXPECT_TRUE(isIdn(usbtmc().read()));
    EXPECT_TRUE(waitForStatus(kMav, 0));
}

TEST_F(Usbtmc, ResetIsAnUnplugAndTheDeviceComesBack) {
    uint64_t const before = host().enumeratedConnection();
    usbtmc().write("SYST:REST\n");
    ASSERT_TRUE(waitForRestart());
    EXPECT_GT(host().enumeratedConnection(), before);
    EXPECT_TRUE(isIdn(ask("*IDN?\n")));
    // A software reset is not counted and leaves the watchdog bit clear.
    EXPECT_EQ(std::stoi(ask("STAT:DEV:COND?\n")) & 0x04, 0);
}

}  // namespace
