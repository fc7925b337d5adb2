/*
 * Brings a device on a host port from bus reset to addressed, and configured if asked, and records
 * its descriptors in a DeviceIdentity. enumerate() runs the control requests in order and stops at
 * the first required one that fails, leaving a text in the error argument. parseConfiguration()
 * turns the raw configuration bytes into the interface and endpoint lists, which the find methods
 * then search.
 */
#include "bus/UsbEnumeration.h"

#include <algorithm>

namespace simusb {

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kSetConfiguration = 9;


// wValue carries the type in its high byte and the index in its low byte: string descriptor 1 is
// type 3, index 1, so 0x0301.
sim::UsbResult getDescriptor(sim::UsbHostPort& port, uint8_t type, uint8_t index, uint16_t langId,
                             uint16_t length) {
    sim::UsbSetup setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = kGetDescriptor;
    setup.wValue = static_cast<uint16_t>((type << 8) | index);
    setup.wIndex = langId;
    setup.wLength = length;
    return port.control(setup);
}

// Index 0 means the device has no such string. A failed request gives an empty text too, so a
// missing string does not fail the enumeration. UTF-16 units outside ASCII become '?'.
std::string stringDescriptor(sim::UsbHostPort& port, uint8_t index) {
    if (index == 0) return {};
    sim::UsbResult const r = getDescriptor(port, 3, index, 0x0409, 255);
    if (r.status != sim::UsbStatus::Ok || r.data.size() < 2) return {};
    std::string text;
    // Bounded by both the bytes received and the descriptor's own length byte. With a length of 8,
    // the units at 2, 4 and 6 give three characters; an odd last byte is ignored.
    size_t const end = std::min<size_t>(r.data.size(), r.data[0]);
    for (size_t i = 2; i + 1 < end; i += 2) {
        uint16_t const c = static_cast<uint16_t>(r.data[i] | (r.data[i + 1] << 8));
        text += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return text;
}

}  // namespace

// Descriptor fields are little-endian: bytes 0x34 0x12 read as 0x1234. Without a full 18-byte
// device descriptor the result is 0.
uint16_t DeviceIdentity::idVendor() const {
    return device.size() >= 18 ? static_cast<uint16_t>(device[8] | (device[9] << 8)) : 0;
}
uint16_t DeviceIdentity::idProduct() const {
    return device.size() >= 18 ? static_cast<uint16_t>(device[10] | (device[11] << 8)) : 0;
}
uint16_t DeviceIdentity::bcdDevice() const {
    return device.size() >= 18 ? static_cast<uint16_t>(device[12] | (device[13] << 8)) : 0;
}
uint8_t DeviceIdentity::configurationValue() const {
    return configuration.size() >= 9 ? configuration[5] : 0;
}

const EndpointInfo* DeviceIdentity::endpoint(uint8_t address) const {
    for (const EndpointInfo& e : endpoints)
        if (e.address == address) return &e;
    return nullptr;
}

// The first match in descriptor order wins. The pointer refers into the vector, so it is no longer
// valid after parseConfiguration() fills the lists again.
const InterfaceInfo* DeviceIdentity::findInterface(uint8_t cls, uint8_t subclass) const {
    for (const InterfaceInfo& i : interfaces)
        if (i.cls == cls && i.subclass == subclass) return &i;
    return nullptr;
}

// Bit 7 of the address is the direction (set for IN) and the low two bits of the attributes are
// the transfer type, 2 being bulk.
const EndpointInfo* DeviceIdentity::findEndpoint(uint8_t interface, bool in, uint8_t type) const {
    for (const EndpointInfo& e : endpoints)
        if (e.interface == interface && ((e.address & 0x80) != 0) == in && (e.attributes & 3) == type)
            return &e;
    return nullptr;
}

// Walks the descriptor set by each entry's length byte and rebuilds both lists from scratch. On
// false the lists may be partly filled.
bool parseConfiguration(DeviceIdentity& id) {
    id.interfaces.clear();
    id.endpoints.clear();
    const std::vector<uint8_t>& c = id.configuration;
    if (c.size() < 9 || c[1] != 2) return false;
    size_t pos = 0;
    int current = -1;
    // Only alternate setting 0 is recorded. Endpoints belong to the interface descriptor before
    // them, so those after another alternate setting are skipped as well.
    bool bAltZero = false;
    while (pos + 2 <= c.size()) {
        uint8_t const length = c[pos];
        uint8_t const type = c[pos + 1];
        // A length below 2 cannot cover its own header, and 0 would keep the loop at the same
        // place for ever.
        if (length < 2 || pos + length > c.size()) return false;
        if (type == 4 && length >= 9) {
            current = c[pos + 2];
            bAltZero = c[pos + 3] == 0;
            if (bAltZero)
                id.interfaces.push_back({c[pos + 2], c[pos + 5], c[pos + 6], c[pos + 7]});
        } else if (type == 5 && length >= 7 && current >= 0 && bAltZero) {
            id.endpoints.push_back({c[pos + 2], c[pos + 3],
                                    static_cast<uint16_t>(c[pos + 4] | (c[pos + 5] << 8)),
                                    static_cast<uint8_t>(current)});
        }
        // Descriptors of other types, such as class-specific ones, are stepped over by their
        // length.
        pos += length;
    }
    return !id.interfaces.empty();
}

bool setConfiguration(sim::UsbHostPort& port, uint8_t configuration, std::string& error) {
    sim::UsbSetup setup;
    setup.bmRequestType = 0x00;
    setup.bRequest = kSetConfiguration;
    setup.wValue = configuration;
    sim::UsbResult const r = port.control(setup);
    if (r.status != sim::UsbStatus::Ok) {
        error = std::string("SET_CONFIGURATION: ") + sim::usbStatusName(r.status);
        return false;
    }
    return true;
}

bool enumerate(sim::UsbHostPort& port, uint8_t address, uint8_t configuration,
               DeviceIdentity& identity, std::string& error) {
    if (!port.busReset()) {
        error = "bus reset not seen by the device";
        return false;
    }
    // Only shows that the device answers at address 0: the data is not kept, so 8 of the 64 bytes
    // asked for are enough.
    sim::UsbResult r = getDescriptor(port, 1, 0, 0, 64);
    if (r.status != sim::UsbStatus::Ok || r.data.size() < 8) {
        error = std::string("device descriptor at address 0: ") + sim::usbStatusName(r.status);
        return false;
    }
    sim::UsbSetup setAddress;
    setAddress.bRequest = kSetAddress;
    setAddress.wValue = address;
    r = port.control(setAddress);
    if (r.status != sim::UsbStatus::Ok) {
        error = std::string("SET_ADDRESS: ") + sim::usbStatusName(r.status);
        return false;
    }
    r = getDescriptor(port, 1, 0, 0, 18);
    if (r.status != sim::UsbStatus::Ok || r.data.size() < 18) {
        error = std::string("device descriptor: ") + sim::usbStatusName(r.status);
        return false;
    }
    identity.device = r.data;
    // The 9-byte header is read first for the total length in its bytes 2 and 3: 0x4B 0x00 means a
    // set of 75 bytes, which the next request asks for.
    r = getDescriptor(port, 2, 0, 0, 9);
    if (r.status != sim::UsbStatus::Ok || r.data.size() < 9) {
        error = std::string("configuration descriptor: ") + sim::usbStatusName(r.status);
        return false;
    }
    uint16_t const total = static_cast<uint16_t>(r.data[2] | (r.data[3] << 8));
    r = getDescriptor(port, 2, 0, 0, total);
    // The size must match exactly, as a shorter answer would lack interfaces or endpoints at its
    // end.
    if (r.status != sim::UsbStatus::Ok || r.data.size() != total) {
        error = std::string("configuration descriptor set: ") + sim::usbStatusName(r.status);
        return false;
    }
    identity.configuration = r.data;
    if (!parseConfiguration(identity)) {
        error = "configuration descriptor set malformed";
        return false;
    }
    identity.manufacturer = stringDescriptor(port, identity.device[14]);
    identity.product = stringDescriptor(port, identity.device[15]);
    identity.serial = stringDescriptor(port, identity.device[16]);
    // With 0 the device is left addressed but not configured, and the caller can call
    // setConfiguration() later.
    if (configuration != 0) return setConfiguration(port, configuration, error);
    return true;
}

}  // namespace simusb
