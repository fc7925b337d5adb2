// Reading descriptors as a host does: the configuration set walked by bLength.
#include <cstdio>

#include "TestHost.h"

namespace testhost {

// Converts bytes to and from text and turns raw USB descriptors into the fields of DeviceInfo.
// Multi-byte values are read low byte first through one helper that leaves bounds checks to its
// callers. parseConfiguration fills the interface and association lists, which the find methods
// then scan, while the id getters read the stored device descriptor directly.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each item needs two digits and a terminator. The space goes in front of all but the first, so
// bytes 9 and 2 give "09 02".
std::string hex(const Bytes& bytes) {
    std::string out;
    char item[4];
    for (uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%02X", b);
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

namespace {
// Little-endian: 69 00 gives 0x0069, or 105. The caller must make sure that at + 1 is inside b.
uint16_t word(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

// Returns 0 until a full 18-byte device descriptor is stored.
uint16_t DeviceInfo::vendorId() const { return device.size() >= 18 ? word(device, 8) : 0; }
uint16_t DeviceInfo::productId() const { return device.size() >= 18 ? word(device, 10) : 0; }
uint16_t DeviceInfo::bcdDevice() const { return device.size() >= 18 ? word(device, 12) : 0; }

// The first match in descriptor order wins. The pointer goes into the interfaces vector, so
// parsing again invalidates it.
const InterfaceInfo* DeviceInfo::findInterface(uint8_t number) const {
    for (const InterfaceInfo& i : interfaces) {
        if (i.number == number) return &i;
    }
    return nullptr;
}

// The address includes the direction bit, so 0x01 and 0x81 are different endpoints.
const EndpointInfo* DeviceInfo::findEndpoint(uint8_t address) const {
    for (const InterfaceInfo& i : interfaces) {
        for (const EndpointInfo& e : i.endpoints) {
            if (e.address == address) return &e;
        }
    }
    return nullptr;
}

std::string stringText(const Bytes& descriptor) {
    std::string out;
    // Bounded by both the bytes received and bLength, and an odd last byte is dropped. For 06 03
    // 41 00 AC 20 the units are 0x0041 and 0x20AC, giving "A?".
    for (size_t i = 2; i + 1 < descriptor.size() && i + 1 < descriptor[0]; i += 2) {
        uint16_t unit = word(descriptor, i);
        out += unit < 256 ? static_cast<char>(unit) : '?';
    }
    return out;
}

// On failure the lists keep what was parsed before the bad descriptor; error may be null.
bool parseConfiguration(const Bytes& set, DeviceInfo& info, std::string* error) {
    auto fail = [&](std::string what) {
        if (error) *error = std::move(what);
        return false;
    };
    info.interfaces.clear();
    info.associations.clear();
    if (set.size() < 9 || set[0] != 9 || set[1] != 2) return fail("no configuration descriptor");
    if (word(set, 2) != set.size()) return fail("wTotalLength differs from the bytes received");
    InterfaceInfo* current = nullptr;
    size_t at = set[0];
    while (at < set.size()) {
        uint8_t length = set[at];
        // A length of 0 would never advance the walk, and raw[1] needs two bytes. The upper bound
        // keeps the slice inside the set.
        if (length < 2 || at + length > set.size()) {
            return fail("descriptor at offset " + std::to_string(at) + " has a bad length");
        }
        Bytes raw(set.begin() + static_cast<long>(at), set.begin() + static_cast<long>(at + length));
        uint8_t type = raw[1];
        // The length tests cover the highest fixed offset read. A shorter descriptor of these
        // types is skipped like an unknown type.
        if (type == 4 && length >= 9) {
            InterfaceInfo i;
            i.number = raw[2];
            i.alternate = raw[3];
            i.numEndpoints = raw[4];
            i.cls = raw[5];
            i.subClass = raw[6];
            i.protocol = raw[7];
            i.iInterface = raw[8];
            i.raw = raw;
            info.interfaces.push_back(std::move(i));
            // Taken again after each push_back, because growth may move the elements.
            current = &info.interfaces.back();
        } else if (type == 5 && length >= 7) {
            if (current == nullptr) return fail("endpoint before any interface");
            EndpointInfo e;
            e.address = raw[2];
            e.attributes = raw[3];
            e.maxPacket = word(raw, 4);
            e.interval = raw[6];
            e.raw = raw;
            current->endpoints.push_back(std::move(e));
        } else if (type == 0x0B && length >= 8) {
            AssociationInfo a;
            a.firstInterface = raw[2];
            a.count = raw[3];
            a.cls = raw[4];
            a.subClass = raw[5];
            a.protocol = raw[6];
            a.iFunction = raw[7];
            a.raw = raw;
            info.associations.push_back(std::move(a));
        } else if (type == 0x24) {
            if (current == nullptr) return fail("class descriptor before any interface");
            current->functional.push_back(raw);
        }
        at += length;
    }
    if (info.interfaces.size() != set[4]) return fail("bNumInterfaces differs from the set");
    // An endpoint descriptor skipped as too short shows up here as a count mismatch.
    for (const InterfaceInfo& i : info.interfaces) {
        if (i.endpoints.size() != i.numEndpoints) {
            return fail("interface " + std::to_string(i.number) + ": bNumEndpoints differs");
        }
    }
    return true;
}

}  // namespace testhost
