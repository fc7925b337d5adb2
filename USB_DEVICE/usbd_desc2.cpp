// Device and string descriptors of the composite device.
#include "usbd_desc2.h"

#include "SerialNumber.h"
#include "usbd_core.h"

// Answers the device core's requests for the device descriptor and the strings, through a table of
// functions that each return a pointer and store the length. The device and language descriptors
// are constant data, while texts are converted at each request into a shared buffer and the serial
// number into its own. The table is filled by position, so its order must match
// USBD_DescriptorsTypeDef.
USBD_DescriptorsTypeDef FS_DescComposite = {
    USBD_FS_DeviceDescriptor,
    USBD_FS_LangIDStrDescriptor,
    USBD_FS_ManufacturerStrDescriptor,
    USBD_FS_ProductStrDescriptor,
    USBD_FS_SerialStrDescriptor,
    USBD_FS_ConfigStrDescriptor,
    USBD_FS_InterfaceStrDescriptorUsbtmc,
};

// Holds one text at a time: the next text request overwrites it, so a returned pointer is good
// only until then.
uint8_t USBD_StrDesc[USBD_STR_DESC_SIZE];
// Six digits take 2 header bytes plus 6 * 2, so 14 of the 26 bytes.
uint8_t USBD_StringSerial[USB_SIZ_STRING_SERIAL];

namespace {

// Build settings: the device's vendor and product identifiers.
constexpr uint16_t USBD_VID = TESSARIN_USB_VID;
// Both identifiers are split into bytes below because USB sends 16-bit fields low byte first.
constexpr uint16_t USBD_PID = TESSARIN_USB_PID;

// Class 0xEF/0x02/0x01: the functions are grouped by interface association descriptors.
alignas(4) uint8_t s_deviceDesc[USB_LEN_DEV_DESC] = {
    USB_LEN_DEV_DESC,  USB_DESC_TYPE_DEVICE, 0x00, 0x02, 0xEF, 0x02, 0x01, USB_MAX_EP0_SIZE,
    LOBYTE(USBD_VID), HIBYTE(USBD_VID),      LOBYTE(USBD_PID), HIBYTE(USBD_PID),
    0x00, 0x02,  // bcdDevice
    USBD_IDX_MFC_STR, USBD_IDX_PRODUCT_STR, USBD_IDX_SERIAL_STR,
    1,  // one configuration
};

// The last two bytes are language ID 0x0409, US English, low byte first.
alignas(4) uint8_t s_langIdDesc[USB_LEN_LANGID_STR_DESC] = {USB_LEN_LANGID_STR_DESC,
                                                           USB_DESC_TYPE_STRING, 0x09, 0x04};

// Each character becomes two bytes after a two-byte header, so the 16 characters of "USBTMC
// Interface" give a length of 34.
uint8_t* textString(const char* text, uint16_t* length) {
    USBD_GetString(text, USBD_StrDesc, length);
    return USBD_StrDesc;
}

}  // namespace

uint8_t* USBD_FS_DeviceDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    *length = sizeof(s_deviceDesc);
    return s_deviceDesc;
}

uint8_t* USBD_FS_LangIDStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    *length = sizeof(s_langIdDesc);
    return s_langIdDesc;
}

uint8_t* USBD_FS_ManufacturerStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    return textString(USBD_MANUFACTURER_STRING, length);
}

uint8_t* USBD_FS_ProductStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    return textString(USBD_PRODUCT_STRING_FS, length);
}

uint8_t* USBD_FS_SerialStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    // The same six digits that *IDN? reports, read afresh each time.
    char serial[7] = {};
    // The array has room for six digits and the terminating zero that USBD_GetString needs to find
    // the end.
    GetSerialNo(serial);
    USBD_GetString(serial, USBD_StringSerial, length);
    return USBD_StringSerial;
}

uint8_t* USBD_FS_ConfigStrDescriptor(USBD_SpeedTypeDef speed, uint16_t* length) {
    return textString(USBD_CONFIGURATION_STRING_FS, length);
}

uint8_t* USBD_FS_InterfaceStrDescriptorUsbtmc(USBD_SpeedTypeDef speed, uint16_t* length) {
    return textString(USBD_INTERFACE_STRING_USBTMC, length);
}
