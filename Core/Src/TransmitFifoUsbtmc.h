// The USBTMC channel's FIFO: room for the 12-byte bulk-IN header in front of the reply, so each
// transfer is built in place without copying.
#pragma once

#include <cstdint>

#include "TransmitFifo.h"

inline constexpr uint32_t UsbtmcHeaderSize = 12;
inline constexpr uint8_t UsbtmcDevDepMsgOut = 1;
inline constexpr uint8_t UsbtmcRequestDevDepMsgIn = 2;
inline constexpr uint8_t UsbtmcAttrEom = 0x01;
inline constexpr uint8_t UsbtmcAttrTermChar = 0x02;

// The 12-byte header of every USBTMC bulk transfer, little-endian wire layout. The fields mean
// the same in both directions except bmTransferAttributes and TermChar (see their users).
struct UsbtmcBulkHeader {
    uint8_t MsgID;
    uint8_t bTag;
    uint8_t bTagInverse;
    uint8_t reserved0;
    uint8_t TransferSize[4];
    uint8_t bmTransferAttributes;
    uint8_t TermChar;
    uint8_t reserved1[2];
};
// Host to device.
using UsbtmcBulkOutHeader = UsbtmcBulkHeader;
// Device to host (DEV_DEP_MSG_IN); also holds a copy of the host's REQUEST_DEV_DEP_MSG_IN.
using UsbtmcBulkInHeader = UsbtmcBulkHeader;
static_assert(sizeof(UsbtmcBulkHeader) == UsbtmcHeaderSize);

uint32_t UsbtmcTransferSize(const uint8_t field[4]);

class TransmitFifoUsbtmc : public TransmitFifo {
public:
    void Push(unsigned char* data, unsigned long len) override;
    uint32_t capacity() const override { return TransmitFifoSize - UsbtmcHeaderSize; }
    // Builds the header of the next bulk-IN transfer in front of the unsent payload and returns
    // the transfer's length (header included). EOM is set only on the transfer carrying the last
    // byte of the whole reply: `moreFollows` says that further bytes of it are still to come.
    // With TermChar enabled in the request a transfer ends after its first TermChar.
    uint32_t PatchBulkHeader(UsbtmcBulkInHeader* request, bool moreFollows = false);
};
