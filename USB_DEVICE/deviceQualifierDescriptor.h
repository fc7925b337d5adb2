// The device qualifier descriptor the composite device answers.
#pragma once

#include <cstdint>

inline constexpr uint8_t USB_LEN_DEV_QUALIFIER_DESC = 0x0A;

uint8_t* USBD_GetDeviceQualifierDescriptor(uint16_t* length);
