// What the device refuses, through the test host with the whole firmware: bulk-OUT transfers
// whose header it does not take (nothing of such a transfer runs, the next one does), status
// byte requests with a tag the hosts never use, and requests the device does not offer, which
// all answer with a request error (a stall of endpoint 0).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemFixture.h"

namespace {

using testhost::Bytes;
using testhost::UsbSetup;
using testhost::UsbStatus;
using systemtest::isIdn;
namespace tmc = testhost::usbtmc;

constexpr uint32_t kWait = 20'000;  // real-time guard against a hang, not a time limit
constexpr uint32_t kPacket = 64;

class UsbRefusals : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
        usbtmc().write("*CLS\n");  // what the start-up left in the error queue
    }
    // A header for a transfer of `transferSize` payload bytes, with bTagInverse as given.
    static Bytes header(uint8_t msgId, uint8_t tag, uint8_t tagInverse, uint32_t transferSize) {
        Bytes h = testhost::Usbtmc::header(msgId, tag, transferSize, 1);
        h[2] = tagInverse;
        return h;
    }
    // A DEV_DEP_MSG_OUT carrying `text`, as a host would send it (padded to 4 bytes).
    Bytes message(std::string_view text) {
        return testhost::Usbtmc::devDepMsgOut(usbtmc().nextTag(), text);
    }
};

// A refused header opens a transfer of which nothing runs: not its own payload, and not a
// following packet crafted to look like a header of its own.
TEST_F(UsbRefusals, NothingOfATransferWithARefusedHeaderRuns) {
    struct Case {
        const char* name;
        uint8_t msgId, tag, tagInverse;
        const char* trace;
        int fullPackets;  // full packets of the refused transfer before the crafted one
    };
    Case const cases[] = {
        {"VENDOR_SPECIFIC_OUT", 126, 20, 0xEB, "Unknown Message Type", 1},
        {"REQUEST_VENDOR_SPECIFIC_IN", 127, 21, 0xEA, "Unknown Message Type", 1},
        {"TRIGGER", 128, 22, 0xE9, "Unknown Message Type", 1},
        {"bTagInverse not matching", tmc::kDevDepMsgOut, 23, 0x00, "Tag != TagInverse", 2},
        {"bTag 0", tmc::kDevDepMsgOut, 0, 0xFF, "Tag 0 is reserved", 1},
    };
    usbtmc().write("*ESE 5\n");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The crafted packet: a header of its own with a command, ending the transfer short.
        Bytes const crafted = message("*ESE 77\n");
        uint32_t const announced =
            static_cast<uint32_t>(c.fullPackets * kPacket - 12 + crafted.size());
        Bytes transfer = header(c.msgId, c.tag, c.tagInverse, announced);
        std::string const own = "*ESE 66\n";
        transfer.insert(transfer.end(), own.begin(), own.end());
        transfer.resize(c.fullPackets * kPacket, ' ');
        transfer.insert(transfer.end(), crafted.begin(), crafted.end());
        ASSERT_EQ(usbtmc().writeRaw(transfer).status, UsbStatus::Ok);
        EXPECT_EQ(usbtmc().query("*ESE?\n"), "5\n") << "nothing of the refused transfer ran";
        std::string const line = std::string("UsbHandleReceiveUsbtmc: ") + c.trace;
        EXPECT_NE(trace().find(line), std::string::npos) << line;
        EXPECT_EQ(usbtmc().query("SYST:ERR?\n"), "\"0,\"No error\"\"\n");
        usbtmc().write("*ESE 8\n");
        EXPECT_EQ(usbtmc().query("*ESE?\n"), "8\n") << "the next transfer runs";
        usbtmc().write("*ESE 5\n");
    }
}

// Where a refused transfer ends: as announced, or at a short packet. The transfer after it is
// the host's next message and runs.
TEST_F(UsbRefusals, TheTransferAfterARefusedOneRuns) {
    Bytes wholePacket = header(126, 30, 0xE1, kPacket - 12);  // announced: one full packet
    wholePacket.resize(kPacket, ' ');
    Bytes const cases[] = {
        header(128, 31, 0xE0, 0),                  // TRIGGER as the Linux driver sends it
        header(127, 32, 0xDF, 4096),               // a request for vendor data
        wholePacket,
    };
    usbtmc().write("*ESE 5\n");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(usbtmc().writeRaw(cases[i]).status, UsbStatus::Ok);
        usbtmc().write("*ESE 9\n");
        EXPECT_EQ(usbtmc().query("*ESE?\n"), "9\n");
        usbtmc().write("*ESE 5\n");
    }
}

TEST_F(UsbRefusals, ReadStatusByteTakesOnlyTheTagsHostsUse) {
    usbtmc().startInterruptReader();
    for (uint16_t const tag : {0, 1, 0x80, 0x81, 0xFF, 0x102}) {
        SCOPED_TRACE(tag);
        auto const r = usbtmc().classIn(tmc::kReadStatusByte, tag, 3);
        ASSERT_EQ(r.status, UsbStatus::Ok);
        ASSERT_FALSE(r.data.empty());
        EXPECT_EQ(r.data[0], tmc::kFailed);
        // A notification is queued before its response: none is there now.
        EXPECT_EQ(usbtmc().queuedNotifications(), 0u) << "no notification for a refused tag";
    }
    for (uint8_t const tag : {2, 127}) {
        SCOPED_TRACE(int(tag));
        auto const r = usbtmc().readStatusByte(tag);
        ASSERT_EQ(r.status, UsbStatus::Ok);
        EXPECT_EQ(r.data, (Bytes{0x01, tag, 0x00}));
        auto const n = usbtmc().nextNotification(kWait);
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(n->size(), 2u);
        EXPECT_EQ((*n)[0], tag | 0x80) << "the first notification is this request's";
    }
    usbtmc().stopInterruptReader();
}

// One form for every request the device does not offer: a request error, after which the
// next request is answered as before.
TEST_F(UsbRefusals, RequestsNotOfferedAreRequestErrors) {
    struct Case {
        const char* name;
        UsbSetup setup;
    };
    constexpr uint8_t kEp = 0xA2, kItf = 0xA1;  // class requests to an endpoint, an interface
    Case const cases[] = {
        {"GET_DESCRIPTOR(DEVICE_QUALIFIER) of a full-speed device", {0x80, 6, 0x0600, 0, 10}},
        {"SET_INTERFACE 0, alternate 1", {0x01, 11, 1, 0, 0}},
        {"SET_INTERFACE 1, alternate 1", {0x01, 11, 1, 1, 0}},
        {"SET_INTERFACE 2, alternate 1", {0x01, 11, 1, 2, 0}},
        {"CDC request 0x7F to device", {0xA1, 0x7F, 0, 1, 8}},
        {"CDC request 0x7F without data", {0x21, 0x7F, 0, 1, 0}},
        {"INITIATE_ABORT_BULK_OUT of 0x81", {kEp, tmc::kInitiateAbortBulkOut, 3, 0x81, 2}},
        {"INITIATE_ABORT_BULK_OUT of 0x84", {kEp, tmc::kInitiateAbortBulkOut, 3, 0x84, 2}},
        {"INITIATE_ABORT_BULK_OUT of interface 0", {kItf, tmc::kInitiateAbortBulkOut, 3, 0, 2}},
        {"CHECK_ABORT_BULK_OUT_STATUS of 0x81", {kEp, tmc::kCheckAbortBulkOutStatus, 0, 0x81, 8}},
        {"INITIATE_ABORT_BULK_IN of 0x01", {kEp, tmc::kInitiateAbortBulkIn, 3, 0x01, 2}},
        {"INITIATE_ABORT_BULK_IN of 0x84", {kEp, tmc::kInitiateAbortBulkIn, 3, 0x84, 2}},
        {"CHECK_ABORT_BULK_IN_STATUS of 0x01", {kEp, tmc::kCheckAbortBulkInStatus, 0, 0x01, 8}},
        {"REN_CONTROL without data stage", {0x21, tmc::kRenControl, 1, 0, 0}},
        {"GO_TO_LOCAL without data stage", {0x21, tmc::kGoToLocal, 0, 0, 0}},
        {"LOCAL_LOCKOUT without data stage", {0x21, tmc::kLocalLockout, 0, 0, 0}},
        {"USBTMC request 99 without data stage", {0x21, 99, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(host().control(c.setup).status, UsbStatus::Stall) << c.name;
        EXPECT_EQ(usbtmc().getCapabilities().status, UsbStatus::Ok) << "after " << c.name;
    }
    EXPECT_TRUE(isIdn(usbtmc().query("*IDN?\n")));
}

// The answers that name what the device does: no trigger, no indicator; and the CDC requests
// the ACM descriptor claims (bmCapabilities 0x0F) are still answered.
TEST_F(UsbRefusals, AnswersMatchWhatTheDeviceOffers) {
    auto const caps = usbtmc().getCapabilities();
    ASSERT_EQ(caps.data.size(), 24u);
    EXPECT_EQ(caps.data[15], 0x04) << "SR1 only: the device has no trigger (DT0)";
    EXPECT_EQ(usbtmc().indicatorPulse().data, Bytes{tmc::kFailed});
    struct Case {
        const char* name;
        UsbSetup setup;
        Bytes out;
    };
    Case const claimed[] = {
        {"SET_COMM_FEATURE", {0x21, 0x02, 1, 1, 2}, {0, 0}},
        {"GET_COMM_FEATURE", {0xA1, 0x03, 1, 1, 2}, {}},
        {"CLEAR_COMM_FEATURE", {0x21, 0x04, 1, 1, 0}, {}},
        {"SET_LINE_CODING", {0x21, 0x20, 0, 1, 7}, {0x80, 0x25, 0, 0, 0, 0, 8}},
        {"GET_LINE_CODING", {0xA1, 0x21, 0, 1, 7}, {}},
        {"SET_CONTROL_LINE_STATE", {0x21, 0x22, 3, 1, 0}, {}},
        {"SEND_BREAK", {0x21, 0x23, 10, 1, 0}, {}},
    };
    for (Case const& c : claimed) {
        EXPECT_EQ(host().control(c.setup, c.out).status, UsbStatus::Ok) << c.name;
    }
    cdc().startReader();
    EXPECT_TRUE(isIdn(cdc().ask("*IDN?\r", kWait)));
}

}  // namespace
