/*
 * Converts between integers and the header's wire bytes by shifting, so the result depends on
 * neither the processor's byte order nor alignment.
 */
#include "UsbtmcHeader.h"

#include <cstring>

uint32_t UsbtmcTransferSize(const uint8_t field[4]) {
    return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
           static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
}

void UsbtmcWriteMsgInHeader(uint8_t* out, uint8_t tag, uint32_t payload, uint8_t attributes) {
    UsbtmcBulkInHeader header{};
    header.MsgID = UsbtmcRequestDevDepMsgIn;
    header.bTag = tag;
    header.bTagInverse = static_cast<uint8_t>(~tag);
    // Lowest byte first: a payload of 0x1234 goes out as 34 12 00 00.
    for (int i = 0; i < 4; ++i) header.TransferSize[i] = static_cast<uint8_t>(payload >> (8 * i));
    header.bmTransferAttributes = attributes;
    std::memcpy(out, &header, sizeof header);
}
