// The device qualifier the composite device answers: none, as a full-speed-only device has no
// other speed to describe.
#pragma once

#include <cstdint>

// Null with length 0: GET_DESCRIPTOR(DEVICE_QUALIFIER) is then a request error (USB 2.0
// 9.6.2), so no host takes the device for one that can run at high speed.
uint8_t* USBD_GetDeviceQualifierDescriptor(uint16_t* length);
