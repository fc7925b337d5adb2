// The 12-byte header in front of every USBTMC bulk transfer (USBTMC 1.0 3.2 and 3.3): its wire
// layout in both directions, the message IDs this device takes, and reading and writing the
// fields whose bytes are not plain.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t UsbtmcHeaderSize = 12;
// MsgID values (USBTMC 1.0 table 2).
inline constexpr uint8_t UsbtmcDevDepMsgOut = 1;
inline constexpr uint8_t UsbtmcRequestDevDepMsgIn = 2;
// bmTransferAttributes bits: end of message; TermChar enabled (request) or ended on (reply).
inline constexpr uint8_t UsbtmcAttrEom = 0x01;
inline constexpr uint8_t UsbtmcAttrTermChar = 0x02;

// The fields mean the same in both directions except bmTransferAttributes and TermChar (see
// their users). Bytes only, so a header can be read in place from any received packet.
struct UsbtmcBulkHeader {
    uint8_t MsgID;
    uint8_t bTag;
    uint8_t bTagInverse;
    uint8_t reserved0;
    uint8_t TransferSize[4];  // little-endian
    uint8_t bmTransferAttributes;
    uint8_t TermChar;
    uint8_t reserved1[2];
};
// Host to device.
using UsbtmcBulkOutHeader = UsbtmcBulkHeader;
// Device to host (DEV_DEP_MSG_IN); also holds a copy of the host's REQUEST_DEV_DEP_MSG_IN.
using UsbtmcBulkInHeader = UsbtmcBulkHeader;
static_assert(sizeof(UsbtmcBulkHeader) == UsbtmcHeaderSize);
static_assert(offsetof(UsbtmcBulkHeader, TransferSize) == 4);
static_assert(offsetof(UsbtmcBulkHeader, bmTransferAttributes) == 8);

inline const UsbtmcBulkHeader& UsbtmcHeaderAt(const uint8_t* bytes) {
    return *reinterpret_cast<const UsbtmcBulkHeader*>(bytes);
}

uint32_t UsbtmcTransferSize(const uint8_t field[4]);
// bTagInverse is the one's complement of bTag: the header is framed as a header.
inline bool UsbtmcTagsMatch(const UsbtmcBulkHeader& header) {
    return header.bTag == static_cast<uint8_t>(~header.bTagInverse);
}
inline bool UsbtmcEom(const UsbtmcBulkHeader& header) {
    return (header.bmTransferAttributes & UsbtmcAttrEom) != 0;
}
// Writes the DEV_DEP_MSG_IN header answering `tag` at `out`: `payload` bytes follow it, with
// `attributes` (EOM, TermChar); the reserved bytes are zero.
void UsbtmcWriteMsgInHeader(uint8_t* out, uint8_t tag, uint32_t payload, uint8_t attributes);
