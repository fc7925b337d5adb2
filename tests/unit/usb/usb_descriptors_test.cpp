// The composite device's descriptor tables, string building and routing, as functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SerialNumber.h"
#include "board/SimBoard.h"
#include "deviceQualifierDescriptor.h"
#include "usbd_conf4.h"
#include "usbd_composite.h"
#include "usbd_core.h"
#include "usbd_desc2.h"

namespace {

// Copies the descriptor out of the getter's memory, so one vector comparison checks the reported
// length and the content together.
std::vector<uint8_t> bytes(const uint8_t* p, uint16_t len) { return {p, p + len}; }

// Builds the expected string descriptor independently of the firmware: total length, type 3, then
// each character as a low byte followed by a zero high byte. "TESSARIN" has 8 characters, so it
// gives 2 + 16 = 18 bytes. The length must fit in one byte, so this only works up to 126
// characters; 127 would need 256, which wraps to 0.
std::vector<uint8_t> utf16Descriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

TEST(UsbDescriptors, DeviceDescriptorNamesTheAssociationClass) {
    uint16_t len = 0;
    uint8_t* d = USBD_FS_DeviceDescriptor(USBD_SPEED_FULL, &len);
    // Has to stop the test on failure, because the slices and indexes below assume 18 readable
    // bytes.
    ASSERT_EQ(len, 18);
    std::vector<uint8_t> all = bytes(d, len);
    // Bytes 8 to 11 are the build's vendor and product identifiers.
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 8),
              (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40}));
    // In order: the device release 2.00 with its low byte first, the string indexes 1, 2 and 3 for
    // manufacturer, product and serial number, and one configuration.
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 12, all.end()),
              (std::vector<uint8_t>{0x00, 0x02, 0x01, 0x02, 0x03, 0x01}));
    EXPECT_EQ(d[8] | d[9] << 8, TESSARIN_USB_VID);
    EXPECT_EQ(d[10] | d[11] << 8, TESSARIN_USB_PID);
}

TEST(UsbDescriptors, ConfigurationSetIsTheListedHundredAndFiveBytes) {
    // The header's fields depend on the rows below it. Bytes 2 and 3 hold the total length, 0x0069
    // = 105, and byte 4 the interface count, 3. Adding or removing a row means updating these and
    // the size check below. The association covers two interfaces starting at number 1, so the CDC
    // control and data interfaces must stay numbered 1 and 2.
    const std::vector<uint8_t> expected{
        0x09, 0x02, 0x69, 0x00, 0x03, 0x01, 0x04, 0xC0, 0xFA,        // configuration
        0x09, 0x04, 0x00, 0x00, 0x03, 0xFE, 0x03, 0x01, 0x00,        // USBTMC interface
        0x07, 0x05, 0x84, 0x03, 0x02, 0x00, 0x01,                    // interrupt IN
        0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,                    // bulk OUT
        0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,                    // bulk IN
        0x08, 0x0B, 0x01, 0x02, 0x02, 0x02, 0x01, 0x00,              // association
        0x09, 0x04, 0x01, 0x00, 0x01, 0x02, 0x02, 0x01, 0x01,        // CDC control
        0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x00, 0x02,  // header, call mgmt
        0x04, 0x24, 0x02, 0x0F, 0x05, 0x24, 0x06, 0x01, 0x02,        // ACM, union
        0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x10,                    // notification IN
        0x09, 0x04, 0x02, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x02,        // CDC data
        0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,                    // bulk OUT
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,                    // bulk IN
    };
    // Checks the expected table itself, so a mistyped row shows up here and not as a difference in
    // the firmware's descriptor.
    ASSERT_EQ(expected.size(), 105u);
    uint16_t len = 0;
    uint8_t* d = USBD_Composite_GetFSCfgDesc(&len);
    EXPECT_EQ(bytes(d, len), expected);
    // The core reads the interface count and the self-powered bit from it.
    EXPECT_EQ(USBD_COMPOSITE.GetFSConfigDescriptor, &USBD_Composite_GetFSCfgDesc);
}

TEST(UsbDescriptors, LanguageId) {
    uint16_t len = 0;
    uint8_t* l = USBD_FS_LangIDStrDescriptor(USBD_SPEED_FULL, &len);
    EXPECT_EQ(bytes(l, len), (std::vector<uint8_t>{0x04, 0x03, 0x09, 0x04}));
}

TEST(UsbDescriptors, TextStringsInTableOrder) {
    struct Case {
        uint8_t* (*get)(USBD_SpeedTypeDef, uint16_t*);
        const char* text;
    };
    // The descriptor table's slots in the core's order, each with its text.
    const Case cases[] = {
        {FS_DescComposite.GetManufacturerStrDescriptor, "Quillmark"},
        {FS_DescComposite.GetProductStrDescriptor, "TESSARIN"},
        {FS_DescComposite.GetConfigurationStrDescriptor, "Standard Config"},
        {FS_DescComposite.GetInterfaceStrDescriptor, "USBTMC Interface"},
    };
    // Each result is compared before the next getter runs, so the check holds even if the getters
    // build their text in the same buffer.
    for (const Case& c : cases) {
        uint16_t len = 0;
        uint8_t* d = c.get(USBD_SPEED_FULL, &len);
        EXPECT_EQ(bytes(d, len), utf16Descriptor(c.text)) << c.text;
    }
    EXPECT_EQ(FS_DescComposite.GetDeviceDescriptor, &USBD_FS_DeviceDescriptor);
    EXPECT_EQ(FS_DescComposite.GetLangIDStrDescriptor, &USBD_FS_LangIDStrDescriptor);
    EXPECT_EQ(FS_DescComposite.GetSerialStrDescriptor, &USBD_FS_SerialStrDescriptor);
}

TEST(UsbDescriptors, SerialStringIsTheSerialNumberAndHasItsOwnBuffer) {
    // Zero-filled, so a serial number of up to six characters is terminated when it is converted
    // to a string below.
    char serial[7] = {};
    GetSerialNo(serial);
    uint16_t len = 0;
    uint8_t* d = USBD_FS_SerialStrDescriptor(USBD_SPEED_FULL, &len);
    EXPECT_EQ(d, USBD_StringSerial);
    EXPECT_EQ(bytes(d, len), utf16Descriptor(serial));
    // A text string asked for afterwards does not overwrite it (separate buffers).
    uint16_t other = 0;
    // The length goes to a separate variable so that len still describes the serial string when d
    // is read again.
    USBD_FS_ProductStrDescriptor(USBD_SPEED_FULL, &other);
    EXPECT_EQ(bytes(d, len), utf16Descriptor(serial));
}

// The longest text that fits has 126 characters: 2 + 2 * 126 = 254. With 127 the size would be
// 256, more than the one-byte length field can hold, so the text is cut and the length stays at
// 254.
TEST(UsbDescriptors, GetStringCutsTextsThatDoNotFitOneDescriptor) {
    struct Case {
        std::string text;
        uint16_t length;
    };
    const Case cases[] = {
        {"", 2},
        {"A", 4},
        {std::string(126, 'x'), 254},
        {std::string(127, 'x'), 254},
        {std::string(400, 'x'), 254},
    };
    for (const Case& c : cases) {
        // The 0xEE fill marks untouched memory. For "A" the descriptor takes bytes 0 to 3, and
        // byte 4 must still hold the fill.
        std::vector<uint8_t> buf(512, 0xEE);
        uint16_t len = 0;
        USBD_GetString(c.text.c_str(), buf.data(), &len);
        EXPECT_EQ(len, c.length) << c.text.size();
        EXPECT_EQ(buf[0], static_cast<uint8_t>(c.length));
        EXPECT_EQ(buf[1], 0x03);
        EXPECT_EQ(buf[len], 0xEE) << "wrote past the descriptor";
    }
}

// The low bits of bmRequest name the recipient, 1 for an interface and 2 for an endpoint, and
// decide how wIndex is read. The value 0x0002 occurs in both roles, as the CDC data interface and
// as endpoint 2 OUT.
TEST(UsbComposite, SetupRoutedByInterfaceAndEndpointNumber) {
    struct Case {
        uint8_t bmRequest;
        uint16_t wIndex;
        CompositeFunction target;
    };
    const Case cases[] = {
        {0xA1, 0x0000, CompositeFunction::Usbtmc},  // class request to interface 0
        {0x81, 0x0000, CompositeFunction::Usbtmc},  // standard GET_STATUS to interface 0
        {0x21, 0x0001, CompositeFunction::Cdc},     // CDC control interface
        {0x21, 0x0002, CompositeFunction::Cdc},     // CDC data interface
        {0xA2, 0x0081, CompositeFunction::Usbtmc},  // endpoint 0x81
        {0xA2, 0x0001, CompositeFunction::Usbtmc},  // endpoint 0x01
        {0xA2, 0x0084, CompositeFunction::Usbtmc},  // endpoint 0x84
        {0xA2, 0x0082, CompositeFunction::Cdc},     // endpoint 0x82
        {0xA2, 0x0083, CompositeFunction::Cdc},     // endpoint 0x83
        {0x22, 0x0002, CompositeFunction::Cdc},     // endpoint 0x02
    };
    for (const Case& c : cases) {
        // The request number, value and length stay zero, so the expected target follows from
        // bmRequest and wIndex alone.
        usb_setup_req req{c.bmRequest, 0, 0, c.wIndex, 0};
        EXPECT_EQ(USBD_Composite_SetupTarget(&req), c.target)
            << std::hex << int(c.bmRequest) << " " << c.wIndex;
    }
}

TEST(UsbComposite, TransferCompletionsRoutedByEndpointNumber) {
    EXPECT_EQ(USBD_Composite_EndpointTarget(1), CompositeFunction::Usbtmc);
    // Endpoint 4 differs from the setup routing above: control requests to 0x84 go to USBTMC, but
    // its transfer completions go to CDC. The CDC class therefore has to tolerate a completion
    // that is not its own.
    for (uint8_t ep : {2, 3, 4}) EXPECT_EQ(USBD_Composite_EndpointTarget(ep), CompositeFunction::Cdc);
}

TEST(UsbComposite, ClassTableSlots) {
    const USBD_ClassTypeDef& c = USBD_COMPOSITE;
    EXPECT_EQ(c.Init, &USBD_Composite_Init);
    EXPECT_EQ(c.DeInit, &USBD_Composite_DeInit);
    EXPECT_EQ(c.Setup, &USBD_Composite_Setup);
    EXPECT_EQ(c.EP0_TxSent, nullptr);
    EXPECT_EQ(c.EP0_RxReady, &USBD_Composite_EP0_RxReady);
    EXPECT_EQ(c.DataIn, &USBD_Composite_DataIn);
    EXPECT_EQ(c.DataOut, &USBD_Composite_DataOut);
    EXPECT_EQ(c.SOF, nullptr);
    EXPECT_EQ(c.GetHSConfigDescriptor, nullptr);
    EXPECT_EQ(c.GetOtherSpeedConfigDescriptor, nullptr);
    EXPECT_EQ(c.DataInTakenBack, &USBD_Composite_DataInTakenBack);
    // Must stop the test on a mismatch, because the slot is called through just below.
    ASSERT_EQ(c.GetDeviceQualifierDescriptor, &USBD_GetDeviceQualifierDescriptor);
    // Starts nonzero so that the final 0 can only have been written by the call.
    uint16_t length = 10;
    EXPECT_EQ(c.GetDeviceQualifierDescriptor(&length), nullptr) << "full speed only: no qualifier";
    EXPECT_EQ(length, 0);
}

TEST(UsbCore, SetupBytesParsedLittleEndian) {
    // The two bytes of wValue differ, so a swapped order would show: 0x05, 0x01 must read as
    // 0x0105, not 0x0501.
    const uint8_t raw[8] = {0xA1, 0x80, 0x05, 0x01, 0x02, 0x00, 0x03, 0x00};
    usb_setup_req req{};
    USBD_ParseSetupRequest(&req, raw);
    EXPECT_EQ(req.bmRequest, 0xA1);
    EXPECT_EQ(req.bRequest, 0x80);
    EXPECT_EQ(req.wValue, 0x0105);
    EXPECT_EQ(req.wIndex, 0x0002);
    EXPECT_EQ(req.wLength, 0x0003);
}

TEST(UsbPortLayer, BusResetAtAnotherSpeedThanFullIsFatal) {
    static USBD_HandleTypeDef core;
    PCD_HandleTypeDef pcd;
    pcd.pData = &core;
    pcd.Init.speed = PCD_SPEED_HIGH;
    // The callback runs in a child process, so its exit does not end the test run and nothing it
    // does to core is seen here. The full-speed reset below therefore starts from the zeroed
    // static handle.
    EXPECT_EXIT(HAL_PCD_ResetCallback(&pcd), testing::ExitedWithCode(sim::kExitWatchdogReset),
                "watchdog reset");
    pcd.Init.speed = PCD_SPEED_FULL;
    HAL_PCD_ResetCallback(&pcd);
    EXPECT_EQ(core.dev_speed, USBD_SPEED_FULL);
    EXPECT_EQ(core.dev_state, USBD_STATE_DEFAULT);
}

TEST(UsbPortLayer, ControllerResultsMapToTheCoresCodes) {
    EXPECT_EQ(USBD_Get_USB_Status(HAL_OK), USBD_OK);
    // Busy keeps a code of its own, while error and timeout both become a failure, so callers of
    // the mapping cannot tell those two apart.
    EXPECT_EQ(USBD_Get_USB_Status(HAL_BUSY), USBD_BUSY);
    EXPECT_EQ(USBD_Get_USB_Status(HAL_ERROR), USBD_FAIL);
    EXPECT_EQ(USBD_Get_USB_Status(HAL_TIMEOUT), USBD_FAIL);
}

TEST(UsbPortLayer, ClassStatesAreZeroedWholeWords) {
    // The sizes lie on and off word boundaries. The check rounds up to whole words: 1 byte must
    // give 4 zeroed bytes, 5 must give 8, and 4 and 540 stay as they are.
    for (size_t size : {1u, 4u, 5u, 540u}) {
        auto* p = static_cast<uint8_t*>(USBD_static_malloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
        for (size_t i = 0; i < (size + 3) / 4 * 4; ++i) ASSERT_EQ(p[i], 0) << size << " " << i;
        // Released before the next size is requested, so no two blocks are held at once.
        USBD_static_free(p);
    }
}

}  // namespace
