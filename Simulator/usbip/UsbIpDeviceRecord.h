// The exported device's record for DEVLIST and IMPORT, from the device's own descriptors.
#pragma once

#include <cstdint>
#include <string>

#include "bus/UsbHostStack.h"
#include "usbip/UsbIpCodec.h"

namespace usbip {

// False when the device has not been enumerated within `waitMs`.
bool deviceRecord(UsbHostStack& stack, const std::string& busId, DeviceInfo& info,
                  uint32_t waitMs);

}  // namespace usbip
