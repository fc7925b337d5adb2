// The USB/IP wire format: operation messages before an import and the 48-byte URB PDUs after
// it. Header fields are big-endian; setup packets and payloads travel as the USB bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbip {

inline constexpr uint16_t kVersion = 0x0111;
inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;
inline constexpr size_t kOpCommonSize = 8;
inline constexpr size_t kBusIdSize = 32;
inline constexpr size_t kDeviceSize = 312;

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;
inline constexpr size_t kHeaderSize = 48;

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;
inline constexpr uint32_t kSpeedFull = 2;
inline constexpr uint32_t kFlagZeroPacket = 0x40;

// Status values of RET_SUBMIT / RET_UNLINK (negative errno as the kernel uses them).
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusStall = -32;       // EPIPE
inline constexpr int32_t kStatusProtocol = -71;    // EPROTO
inline constexpr int32_t kStatusUnlinked = -104;   // ECONNRESET

// Largest OUT payload accepted in one CMD_SUBMIT; the kernel drivers send far less.
inline constexpr uint32_t kMaxOutLength = 1u << 20;
// Largest IN transfer accepted (the reply buffer the server may have to hold).
inline constexpr uint32_t kMaxInLength = 1u << 20;

struct OpCommon {
    uint16_t version = 0;
    uint16_t code = 0;
    uint32_t status = 0;
};

struct InterfaceInfo {
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};

struct DeviceInfo {
    std::string path;
    std::string busId;
    uint32_t busNum = 1;
    uint32_t devNum = 1;
    uint32_t speed = kSpeedFull;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t bNumConfigurations = 1;
    std::vector<InterfaceInfo> interfaces;
};

// A CMD_SUBMIT or CMD_UNLINK header.
struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    uint32_t transferBufferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t interval = 0;
    uint8_t setup[8] = {};
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;

    bool isIn() const { return direction == kDirIn; }
    // Payload bytes that follow the header on the wire.
    uint32_t outLength() const {
        return command == kCmdSubmit && direction == kDirOut ? transferBufferLength : 0;
    }
};

OpCommon parseOpCommon(const uint8_t* bytes);  // kOpCommonSize bytes
void putOpCommon(std::vector<uint8_t>& out, uint16_t code, uint32_t status);
// The 312-byte device record, followed by its interface records when asked.
void putDevice(std::vector<uint8_t>& out, const DeviceInfo& device, bool withInterfaces);
// The bus id of an import request (kBusIdSize bytes, NUL-padded).
std::string parseBusId(const uint8_t* bytes);

// Decodes a 48-byte header; an error text when it is not a command a client may send.
std::optional<Command> parseCommand(const uint8_t* bytes, std::string& error);

std::vector<uint8_t> encodeRetSubmit(uint32_t seqnum, int32_t status,
                                     const std::vector<uint8_t>& inData, uint32_t actualLength);
std::vector<uint8_t> encodeRetUnlink(uint32_t seqnum, int32_t status);

// For tests and clients: a header as the kernel sends it.
std::vector<uint8_t> encodeCommand(const Command& command);

// Reads a big-endian field.
uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);

}  // namespace usbip
