// The test host itself: its reading of configuration sets, and its host sequences (the clears
// and aborts of the Linux driver and python-usbtmc) completing against the real firmware.
#include <gtest/gtest.h>

#include <string>

#include "SystemFixture.h"

namespace {

using testhost::Bytes;
using testhost::UsbStatus;

// Configuration 1 with one interface and one endpoint, 25 bytes.
Bytes smallSet() {
    // The three descriptors start at offsets 0, 9 and 18, and the total of 25 is 9 + 9 + 7. The
    // malformed cases patch bytes by these offsets, so a change of layout here must be carried
    // over to them.
    return {9, 2, 25, 0, 1, 1, 0, 0x80, 50,     //
            9, 4, 0, 0, 1, 0xFF, 0, 0, 0,       //
            7, 5, 0x81, 2, 64, 0, 0};
}

TEST(TestHostDescriptors, ReadsAWellFormedSet) {
    testhost::DeviceInfo info;
    std::string error;
    ASSERT_TRUE(testhost::parseConfiguration(smallSet(), info, &error)) << error;
    ASSERT_EQ(info.interfaces.size(), 1u);
    ASSERT_EQ(info.interfaces[0].endpoints.size(), 1u);
    EXPECT_EQ(info.findEndpoint(0x81)->maxPacket, 64);
    EXPECT_EQ(info.findEndpoint(0x02), nullptr);
}

TEST(TestHostDescriptors, RefusesMalformedSets) {
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each case spoils one byte of an otherwise valid set. Offset 13 is byte 4 of the interface
    // descriptor at 9, and 18 is the endpoint's bLength: 0 would never advance a walk over the
    // set, and 8 ends at 26, one past the 25 bytes present.
    for (Case c : {Case{"wTotalLength", 2, 24}, Case{"bNumInterfaces", 4, 2},
                   Case{"bNumEndpoints", 13, 2}, Case{"a zero bLength", 18, 0},
                   Case{"a bLength past the end", 18, 8}, Case{"the type", 1, 4}}) {
        Bytes set = smallSet();
        set[c.at] = c.value;
        testhost::DeviceInfo info;
        std::string error;
        EXPECT_FALSE(testhost::parseConfiguration(set, info, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(TestHostDescriptors, StringTextIsReadFromUtf16) {
    // A bLength of 8 is the two header bytes plus three UTF-16 units of two bytes.
    EXPECT_EQ(testhost::stringText({8, 3, 'A', 0, 'b', 0, '1', 0}), "Ab1");
    // bLength governs, not the bytes received.
    EXPECT_EQ(testhost::stringText({4, 3, 'A', 0, 'b', 0}), "A");
}

TEST(TestHostHeaders, BulkOutHeaderCarriesTheInverseTagAndLittleEndianSize) {
    // 0xED is the bitwise inverse of 0x12, and the size 0x01020304 goes out lowest byte first as
    // 4, 3, 2, 1.
    EXPECT_EQ(testhost::Usbtmc::header(1, 0x12, 0x01020304, 0x01),
              (Bytes{1, 0x12, 0xED, 0, 4, 3, 2, 1, 1, 0, 0, 0}));
}

class TestHostSequences : public systemtest::SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        ASSERT_TRUE(waitForTrace("VBUS_DET_CTRL_Pin"));
    }
};

TEST_F(TestHostSequences, TagsSkipZero) {
    testhost::Usbtmc& tmc = usbtmc();
    // A tag is one byte, so 300 draws are sure to pass the wrap where a zero could appear.
    for (int i = 0; i < 300; ++i) ASSERT_NE(tmc.nextTag(), 0);
}

TEST_F(TestHostSequences, ClearsAndAbortsComplete) {
    testhost::Usbtmc& tmc = usbtmc();
    EXPECT_TRUE(tmc.linuxClear());
    EXPECT_TRUE(tmc.pythonClear());
    // Nothing in progress: the device answers FAILED, which the driver takes as done.
    EXPECT_TRUE(tmc.linuxAbortBulkIn(tmc.lastTag()));
    EXPECT_NE(tmc.query("*IDN?\n").find("TESSARIN-"), std::string::npos);
}

TEST_F(TestHostSequences, SplitWritesReachTheDeviceAsOneMessage) {
    testhost::Usbtmc& tmc = usbtmc();
    // With a chunk of 1 the six characters of the command travel in six transfers, the last of
    // which ends the message.
    for (size_t chunk : {testhost::usbtmc::kPyvisaChunk, testhost::usbtmc::kOnePacketChunk,
                         size_t{1}}) {
        ASSERT_EQ(tmc.write("*IDN?\n", {.chunk = chunk}).status, UsbStatus::Ok) << chunk;
        EXPECT_NE(tmc.read().find("TESSARIN-"), std::string::npos) << chunk;
    }
}

}  // namespace
