// The USBTMC channel's FIFO: room for the 12-byte bulk-IN header in front of the reply, so each
// transfer is built in place without copying.
#pragma once

#include <cstdint>

#include "TransmitFifo.h"
#include "UsbtmcHeader.h"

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
