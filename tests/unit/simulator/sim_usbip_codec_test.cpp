// The USB/IP wire format of the simulator's export: byte layouts as the Linux tools and vhci
// read them, and the headers a client must never get past the decoder.
#include <gtest/gtest.h>

#include "usbip/UsbIpCodec.h"

namespace {

// Three interfaces, each a class, subclass and protocol triple, give the record tests an interface
// count and a tail to check. Fields such as idVendor have different high and low bytes (0x12,
// 0x09), so a swapped byte order shows up.
usbip::DeviceInfo sampleDevice() {
    usbip::DeviceInfo d;
    d.path = "/sys/devices/x/1-1";
    d.busId = "1-1";
    d.busNum = 1;
    d.devNum = 2;
    d.idVendor = 0x1209;
    d.idProduct = 0x0001;
    d.bcdDevice = 0x0141;
    d.bDeviceClass = 0xEF;
    d.bDeviceSubClass = 2;
    d.bDeviceProtocol = 1;
    d.bConfigurationValue = 1;
    d.bNumConfigurations = 1;
    d.interfaces = {{0xFE, 3, 1}, {2, 2, 0}, {0x0A, 0, 0}};
    return d;
}

TEST(SimUsbIpCodec, DeviceRecordHasTheKernelsOffsets) {
    std::vector<uint8_t> out;
    usbip::putDevice(out, sampleDevice(), true);
    // kDeviceSize is the fixed part and each interface adds 4 bytes, so three of them make 312 +
    // 12 = 324.
    ASSERT_EQ(out.size(), usbip::kDeviceSize + 3 * 4);
    // Building a string from the raw pointer stops at the first zero byte, so this also needs the
    // 256-byte path field to be terminated. The bus id starts right after it and has 32 bytes, up
    // to offset 288.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "/sys/devices/x/1-1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 256)), "1-1");
    EXPECT_EQ(usbip::be32(out.data() + 288), 1u);
    EXPECT_EQ(usbip::be32(out.data() + 292), 2u);
    EXPECT_EQ(usbip::be32(out.data() + 296), usbip::kSpeedFull);
    EXPECT_EQ(usbip::be16(out.data() + 300), 0x1209);
    EXPECT_EQ(usbip::be16(out.data() + 302), 0x0001);
    EXPECT_EQ(usbip::be16(out.data() + 304), 0x0141);
    EXPECT_EQ(out[306], 0xEF);
    EXPECT_EQ(out[309], 1);  // bConfigurationValue
    EXPECT_EQ(out[310], 1);  // bNumConfigurations
    EXPECT_EQ(out[311], 3);  // bNumInterfaces
    // Each class triple is followed by one zero padding byte, which keeps the entries 4 bytes
    // apart.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 312, out.end()),
              (std::vector<uint8_t>{0xFE, 3, 1, 0, 2, 2, 0, 0, 0x0A, 0, 0, 0}));
}

TEST(SimUsbIpCodec, ImportReplyIs320BytesWithoutInterfaces) {
    std::vector<uint8_t> out;
    // The operation header takes 8 bytes (version, code, status), so with the 312-byte record the
    // reply is 320. The interface count stays in the record, but the false passed below leaves out
    // the entries themselves.
    usbip::putOpCommon(out, usbip::kOpRepImport, 0);
    usbip::putDevice(out, sampleDevice(), false);
    ASSERT_EQ(out.size(), 320u);
    usbip::OpCommon const op = usbip::parseOpCommon(out.data());
    EXPECT_EQ(op.version, 0x0111);
    EXPECT_EQ(op.code, usbip::kOpRepImport);
    EXPECT_EQ(op.status, 0u);
}

TEST(SimUsbIpCodec, OverlongStringsStayTerminated) {
    usbip::DeviceInfo d = sampleDevice();
    // 40 characters do not fit the 32-byte field: 31 are kept and the last byte, at offset 287,
    // stays zero so that a reader of C strings stops there.
    d.busId = std::string(40, 'b');
    std::vector<uint8_t> out;
    usbip::putDevice(out, d, false);
    ASSERT_EQ(out.size(), usbip::kDeviceSize);
    EXPECT_EQ(out[256 + 31], 0);
    EXPECT_EQ(usbip::parseBusId(out.data() + 256), std::string(31, 'b'));
}

TEST(SimUsbIpCodec, SubmitHeaderRoundTripKeepsSetupBytesUnswapped) {
    usbip::Command c;
    c.command = usbip::kCmdSubmit;
    // Four different bytes make the order visible: 0x01 at offset 4 means the most significant
    // byte goes first.
    c.seqnum = 0x01020304;
    c.devid = 0x00010002;
    c.direction = usbip::kDirIn;
    c.ep = 0;
    c.transferFlags = 0x200;
    c.transferBufferLength = 18;
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::copy(setup, setup + 8, c.setup);
    std::vector<uint8_t> const bytes = usbip::encodeCommand(c);
    ASSERT_EQ(bytes.size(), usbip::kHeaderSize);
    EXPECT_EQ(bytes[4], 0x01);  // big-endian seqnum
    // The setup packet fills the last 8 bytes of the 48-byte header. USB keeps its multi-byte
    // fields little-endian (0x12, 0x00 is wLength 18), so it must be copied and not converted like
    // the other fields.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.end()),
              std::vector<uint8_t>(setup, setup + 8));
    std::string error;
    auto parsed = usbip::parseCommand(bytes.data(), error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->seqnum, c.seqnum);
    EXPECT_EQ(parsed->devid, c.devid);
    EXPECT_TRUE(parsed->isIn());
    EXPECT_EQ(parsed->transferBufferLength, 18u);
    EXPECT_EQ(parsed->outLength(), 0u);  // nothing follows an IN submit
}

TEST(SimUsbIpCodec, OutSubmitAnnouncesItsPayload) {
    usbip::Command c;
    c.command = usbip::kCmdSubmit;
    c.direction = usbip::kDirOut;
    c.ep = 1;
    c.transferBufferLength = 76;
    std::string error;
    // The temporary vector lives until the end of this full expression, so the pointer stays valid
    // while parseCommand reads it. The header alone is parsed: the 76 bytes are announced, not
    // present.
    auto parsed = usbip::parseCommand(usbip::encodeCommand(c).data(), error);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->outLength(), 76u);
}

TEST(SimUsbIpCodec, RepliesHaveFixedHeaders) {
    std::vector<uint8_t> const data = {1, 2, 3};
    std::vector<uint8_t> const ret = usbip::encodeRetSubmit(7, usbip::kStatusStall, data, 3);
    ASSERT_EQ(ret.size(), usbip::kHeaderSize + 3);
    EXPECT_EQ(usbip::be32(ret.data()), usbip::kRetSubmit);
    EXPECT_EQ(usbip::be32(ret.data() + 4), 7u);
    EXPECT_EQ(usbip::be32(ret.data() + 8), 0u);  // devid, direction, ep are 0
    // The status travels as an unsigned 32-bit word and has to be cast back to a signed one. -32
    // is -EPIPE on Linux, and -104 below is -ECONNRESET.
    EXPECT_EQ(static_cast<int32_t>(usbip::be32(ret.data() + 20)), -32);
    EXPECT_EQ(usbip::be32(ret.data() + 24), 3u);
    EXPECT_EQ(ret[48], 1);

    std::vector<uint8_t> const unlink = usbip::encodeRetUnlink(9, usbip::kStatusUnlinked);
    ASSERT_EQ(unlink.size(), usbip::kHeaderSize);
    EXPECT_EQ(usbip::be32(unlink.data()), usbip::kRetUnlink);
    EXPECT_EQ(usbip::be32(unlink.data() + 4), 9u);
    EXPECT_EQ(static_cast<int32_t>(usbip::be32(unlink.data() + 20)), -104);
}

// One broken header per value. Fields of the command that are not listed here keep the defaults of
// usbip::Command.
struct BadHeader {
    const char* name;
    uint32_t command, direction, ep, length, packets;
};

class SimUsbIpCodecRefuses : public testing::TestWithParam<BadHeader> {};

// encodeCommand has to write the bad values as given, or the decoder would not see them. A refusal
// is an empty result together with a reason in `error`.
TEST_P(SimUsbIpCodecRefuses, MalformedHeader) {
    BadHeader const& b = GetParam();
    usbip::Command c;
    c.command = b.command;
    c.direction = b.direction;
    c.ep = b.ep;
    c.transferBufferLength = b.length;
    c.numberOfPackets = b.packets;
    std::vector<uint8_t> bytes = usbip::encodeCommand(c);
    std::string error;
    EXPECT_FALSE(usbip::parseCommand(bytes.data(), error));
    EXPECT_FALSE(error.empty());
}

// Each row breaks one rule: endpoint numbers end at 15, so 16 is the first bad one, and the two
// length rows are one byte over their limit. The names become test name suffixes, so they must be
// unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Headers, SimUsbIpCodecRefuses,
    testing::Values(BadHeader{"ReplyCodeFromClient", usbip::kRetSubmit, 0, 0, 0, 0},
                    BadHeader{"UnknownCommand", 77, 0, 0, 0, 0},
                    BadHeader{"Direction2", usbip::kCmdSubmit, 2, 1, 0, 0},
                    BadHeader{"Endpoint16", usbip::kCmdSubmit, 1, 16, 64, 0},
                    BadHeader{"HugeOut", usbip::kCmdSubmit, 0, 1, usbip::kMaxOutLength + 1, 0},
                    BadHeader{"HugeIn", usbip::kCmdSubmit, 1, 1, usbip::kMaxInLength + 1, 0},
                    BadHeader{"IsochronousPackets", usbip::kCmdSubmit, 1, 1, 64, 3}),
    [](const testing::TestParamInfo<BadHeader>& info) { return info.param.name; });

TEST(SimUsbIpCodec, NonIsochronousPacketCountsAreAccepted) {
    // 0xFFFFFFFF is -1 in a signed field, which clients also send for transfers that are not
    // isochronous. It must pass like 0, while a real count such as 3 is refused above.
    for (uint32_t packets : {0u, 0xFFFFFFFFu}) {
        usbip::Command c;
        c.command = usbip::kCmdSubmit;
        c.direction = usbip::kDirIn;
        c.ep = 4;
        c.transferBufferLength = 64;
        c.numberOfPackets = packets;
        std::string error;
        EXPECT_TRUE(usbip::parseCommand(usbip::encodeCommand(c).data(), error)) << packets;
    }
}

}  // namespace
