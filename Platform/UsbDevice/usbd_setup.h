// The 8-byte SETUP packet as the device core hands it to classes and to the firmware's USB code.
#pragma once

#include <cstdint>

struct usb_setup_req {
    uint8_t bmRequest;  // bmRequestType: direction, type, recipient
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
using USBD_SetupReqTypedef = usb_setup_req;

// The device core's handle (usbd_def.h has it whole).
struct _USBD_HandleTypeDef;
using USBD_HandleTypeDef = _USBD_HandleTypeDef;
