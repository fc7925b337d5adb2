/*
 * Answers the device qualifier request with no descriptor at all.
 */
#include "deviceQualifierDescriptor.h"

uint8_t* USBD_GetDeviceQualifierDescriptor(uint16_t* length) {
    *length = 0;
    return nullptr;
}
