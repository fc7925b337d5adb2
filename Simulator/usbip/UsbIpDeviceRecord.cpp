/*
 * Builds the record a USB/IP client is shown from the identity the bus stack holds.
 */
#include "usbip/UsbIpDeviceRecord.h"

namespace usbip {

bool deviceRecord(UsbHostStack& stack, const std::string& busId, DeviceInfo& info,
                  uint32_t waitMs) {
    auto identity = stack.identity(waitMs);
    // 18 bytes is the length of a USB device descriptor, so the reads up to d[17] stay in range.
    // On failure `info` is left untouched.
    if (!identity || identity->device.size() < 18) return false;
    const std::vector<uint8_t>& d = identity->device;
    info.path = "/sys/devices/platform/tessarin-sim/usb1/" + busId;
    info.busId = busId;
    info.busNum = 1;
    info.devNum = UsbHostStack::kAddress;
    info.speed = kSpeedFull;
    info.idVendor = identity->idVendor();
    info.idProduct = identity->idProduct();
    info.bcdDevice = identity->bcdDevice();
    info.bDeviceClass = d[4];
    info.bDeviceSubClass = d[5];
    info.bDeviceProtocol = d[6];
    info.bConfigurationValue = identity->configurationValue();
    info.bNumConfigurations = d[17];
    // A caller may reuse a record; its old interfaces must not stay in front.
    info.interfaces.clear();
    for (const simusb::InterfaceInfo& i : identity->interfaces)
        info.interfaces.push_back({i.cls, i.subclass, i.protocol});
    return true;
}

}  // namespace usbip
