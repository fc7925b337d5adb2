/*
 * Converts between USB/IP messages and plain structs, without sockets or shared state. Parsers
 * read from a pointer to bytes the caller has already received in full, since they get no length
 * to check; encoders append to a vector or return a new one. Before an import the operation
 * header, bus id and device record are used; afterwards parseCommand decodes and checks each
 * request and the encodeRet functions build the answers. encodeCommand mirrors parseCommand for
 * the client side.
 */
#include "usbip/UsbIpCodec.h"

#include <cstring>

namespace usbip {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    // Highest byte first, whatever the host's byte order: 0x00000140 goes out as 00 00 01 40.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void putText(std::vector<uint8_t>& out, const std::string& text, size_t size) {
    // The field takes exactly size bytes, and size must not be 0. With size 32, a text of 31
    // characters fits whole and one of 32 loses its last.
    size_t const n = text.size() < size ? text.size() : size - 1;  // always NUL-terminated
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), size - n, 0);
}

}  // namespace

uint32_t be32(const uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
    // run into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

OpCommon parseOpCommon(const uint8_t* bytes) {
    return OpCommon{be16(bytes), be16(bytes + 2), be32(bytes + 4)};
}

void putOpCommon(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
    put16(out, kVersion);
    put16(out, code);
    put32(out, status);
}

// The field order is the wire layout: 256 + 32 bytes of text, three 32-bit and three 16-bit fields
// and six single bytes make 312, which is kDeviceSize.
void putDevice(std::vector<uint8_t>& out, const DeviceInfo& device, bool withInterfaces) {
    putText(out, device.path, 256);
    putText(out, device.busId, kBusIdSize);
    put32(out, device.busNum);
    put32(out, device.devNum);
    put32(out, device.speed);
    put16(out, device.idVendor);
    put16(out, device.idProduct);
    put16(out, device.bcdDevice);
    out.push_back(device.bDeviceClass);
    out.push_back(device.bDeviceSubClass);
    out.push_back(device.bDeviceProtocol);
    out.push_back(device.bConfigurationValue);
    out.push_back(device.bNumConfigurations);
    // The count is sent even when the interface records themselves are not.
    out.push_back(static_cast<uint8_t>(device.interfaces.size()));
    if (!withInterfaces) return;
    for (const InterfaceInfo& i : device.interfaces) {
        out.push_back(i.cls);
        out.push_back(i.subclass);
        out.push_back(i.protocol);
        // Padding that brings each interface record to four bytes.
        out.push_back(0);
    }
}

std::string parseBusId(const uint8_t* bytes) {
    // An id that fills all 32 bytes has no NUL, so the size bound has to end the scan.
    size_t n = 0;
    while (n < kBusIdSize && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::optional<Command> parseCommand(const uint8_t* bytes, std::string& error) {
    Command c;
    c.command = be32(bytes);
    c.seqnum = be32(bytes + 4);
    c.devid = be32(bytes + 8);
    c.direction = be32(bytes + 12);
    c.ep = be32(bytes + 16);
    // The first 20 bytes are common to both commands; what follows depends on the command, so an
    // unknown one is refused before its fields are read.
    if (c.command == kCmdSubmit) {
        c.transferFlags = be32(bytes + 20);
        c.transferBufferLength = be32(bytes + 24);
        c.startFrame = be32(bytes + 28);
        c.numberOfPackets = be32(bytes + 32);
        c.interval = be32(bytes + 36);
        // Copied without swapping, because the 16-bit fields inside a setup packet are
        // little-endian.
        std::memcpy(c.setup, bytes + 40, 8);
    } else if (c.command == kCmdUnlink) {
        c.unlinkSeqnum = be32(bytes + 20);
    } else {
        error = "unknown command " + std::to_string(c.command);
        return std::nullopt;
    }
    if (c.direction != kDirIn && c.direction != kDirOut) {
        error = "direction " + std::to_string(c.direction);
        return std::nullopt;
    }
    // USB endpoint numbers have four bits; the direction travels in its own field.
    if (c.ep > 15) {
        error = "endpoint " + std::to_string(c.ep);
        return std::nullopt;
    }
    if (c.command == kCmdSubmit) {
        // The device has no isochronous endpoints; anything but "no packets" is not ours.
        if (c.numberOfPackets != 0 && c.numberOfPackets != 0xFFFFFFFFu) {
            error = "isochronous packets " + std::to_string(c.numberOfPackets);
            return std::nullopt;
        }
        // The length comes from the client and is checked before the caller sees the command. The
        // limit itself still passes: 1048576 is accepted, 1048577 refused.
        if (c.direction == kDirOut && c.transferBufferLength > kMaxOutLength) {
            error = "OUT length " + std::to_string(c.transferBufferLength);
            return std::nullopt;
        }
        if (c.direction == kDirIn && c.transferBufferLength > kMaxInLength) {
            error = "IN length " + std::to_string(c.transferBufferLength);
            return std::nullopt;
        }
    }
    return c;
}

// actualLength is separate from inData because the answer to an OUT transfer reports a byte count
// with no payload behind it.
std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status,
                                     const std::vector<uint8_t>& inData, uint32_t actualLength) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + inData.size());
    put32(out, kRetSubmit);
    put32(out, seqnum);
    put32(out, 0);  // devid, direction, ep: vhci matches on seqnum alone
    put32(out, 0);
    put32(out, 0);
    // A negative status travels as two's complement: -32 becomes FF FF FF E0.
    put32(out, static_cast<uint32_t>(status));
    put32(out, actualLength);
    put32(out, 0);  // start_frame
    put32(out, 0);  // number_of_packets
    put32(out, 0);  // error_count
    // Ten 32-bit fields make 40 bytes; these 8 fill the header to 48, where the payload must
    // begin.
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), inData.begin(), inData.end());
    return out;
}

std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize);
    put32(out, kRetUnlink);
    put32(out, seqnum);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, static_cast<uint32_t>(status));
    // Six fields take 24 bytes, and the other 24 are zero.
    out.resize(kHeaderSize, 0);
    return out;
}

std::vector<uint8_t> encodeCommand(const Command& c) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize);
    put32(out, c.command);
    put32(out, c.seqnum);
    put32(out, c.devid);
    put32(out, c.direction);
    put32(out, c.ep);
    if (c.command == kCmdSubmit) {
        put32(out, c.transferFlags);
        put32(out, c.transferBufferLength);
        put32(out, c.startFrame);
        put32(out, c.numberOfPackets);
        put32(out, c.interval);
        out.insert(out.end(), c.setup, c.setup + 8);
    } else {
        put32(out, c.unlinkSeqnum);
    }
    // Pads an unlink from 24 to 48 bytes; a submit already has its full size.
    out.resize(kHeaderSize, 0);
    return out;
}

}  // namespace usbip
