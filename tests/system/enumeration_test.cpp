// Enumeration of the whole firmware through the test host: every descriptor arrives byte for
// byte as the device's tables hold it (the tables themselves are checked against the listing in
// usb_descriptors_test), in the reads a host makes: the first 8 bytes of the device descriptor,
// the 9-byte head of the configuration, then the whole set of wTotalLength.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemFixture.h"
#include "usbd_composite.h"
#include "usbd_desc2.h"

namespace {

using testhost::Bytes;
using testhost::hex;
using testhost::UsbStatus;

Bytes table(uint8_t* (*get)(USBD_SpeedTypeDef, uint16_t*)) {
    uint16_t length = 0;
    uint8_t* bytes = get(USBD_SPEED_FULL, &length);
    return Bytes(bytes, bytes + length);
}

Bytes table(uint8_t* (*get)(uint16_t*)) {
    uint16_t length = 0;
    uint8_t* bytes = get(&length);
    return Bytes(bytes, bytes + length);
}

class Enumeration : public systemtest::SystemFixture {};

TEST_F(Enumeration, DescriptorsArriveByteForByte) {
    testhost::DeviceInfo const& d = host().device();
    Bytes const device = table(&USBD_FS_DeviceDescriptor);
    Bytes const configuration = table(&USBD_Composite_GetFSCfgDesc);
    ASSERT_EQ(device.size(), 18u);
    ASSERT_EQ(configuration.size(), 105u);
    EXPECT_EQ(d.deviceFirst8, Bytes(device.begin(), device.begin() + 8)) << hex(d.deviceFirst8);
    EXPECT_EQ(d.device, device) << hex(d.device);
    EXPECT_EQ(d.configFirst9, Bytes(configuration.begin(), configuration.begin() + 9))
        << hex(d.configFirst9);
    EXPECT_EQ(d.configuration, configuration) << hex(d.configuration);
    // Full speed only: no device qualifier (USB 2.0 9.6.2).
    EXPECT_EQ(d.qualifierStatus, UsbStatus::Stall);
    EXPECT_TRUE(d.qualifier.empty()) << hex(d.qualifier);
    EXPECT_EQ(d.languages, table(&USBD_FS_LangIDStrDescriptor)) << hex(d.languages);
    EXPECT_EQ(d.vendorId(), TESSARIN_USB_VID) << "the build's vendor id";
}

TEST_F(Enumeration, FiveStringsInTheirSlots) {
    testhost::DeviceInfo const& d = host().device();
    // The slots the descriptors name, as the host read them.
    EXPECT_EQ(d.text.at(d.device[14]), "Quillmark");
    EXPECT_EQ(d.text.at(d.device[15]), "TESSARIN");
    EXPECT_EQ(d.text.at(d.configFirst9[6]), "Standard Config");
    std::string const serial = d.text.at(d.device[16]);
    EXPECT_EQ(serial.size(), 6u) << serial;
    EXPECT_EQ(serial.find_first_not_of("0123456789"), std::string::npos) << serial;
    // The interface string, which no descriptor names, at the fifth slot.
    auto const fifth = host().getDescriptor(3, 5, 255, 0x0409);
    ASSERT_EQ(fifth.status, UsbStatus::Ok);
    EXPECT_EQ(testhost::stringText(fifth.data), "USBTMC Interface");
    // The serial number is built at each request: asked again, the same.
    auto const again = host().getDescriptor(3, d.device[16], 255, 0x0409);
    ASSERT_EQ(again.status, UsbStatus::Ok);
    EXPECT_EQ(again.data, d.strings.at(d.device[16]));
}

}  // namespace
