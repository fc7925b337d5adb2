// Device qualifier: USB 2.0, class from the interfaces, 64-byte endpoint 0, one configuration.
#include "deviceQualifierDescriptor.h"

#include "usbd_def.h"

namespace {

alignas(4) uint8_t s_qualifierDesc[USB_LEN_DEV_QUALIFIER_DESC] = {
    USB_LEN_DEV_QUALIFIER_DESC, USB_DESC_TYPE_DEVICE_QUALIFIER, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x40, 0x01, 0x00,
};

}  // namespace

uint8_t* USBD_GetDeviceQualifierDescriptor(uint16_t* length) {
    *length = sizeof(s_qualifierDesc);
    return s_qualifierDesc;
}
