/*
 * Frames a reply for USBTMC inside its own buffer. The first push leaves 12 bytes free in front of
 * the payload, and PatchBulkHeader later writes the transfer's header there. It only sizes and
 * labels the transfer; the caller must then pop the returned length before asking for the next
 * one.
 */
#include "TransmitFifoUsbtmc.h"

#include <algorithm>
#include <cstring>

#include "STMAssert.h"
#include "ScpiStatus.h"

namespace {
constexpr unsigned char MavBit = 4;
constexpr uint32_t MaxTransferSize = 0xFFF0;
constexpr uint32_t PacketSize = 64;
}  // namespace

void TransmitFifoUsbtmc::Push(unsigned char* data, unsigned long len) {
    uint32_t const reserve = m_nEnd == 0 ? UsbtmcHeaderSize : 0;
    bool const fits = GetNumEmptyBytes() >= len + reserve;
    StmAssert::Assert(fits, "Push", 27, "Fifo overrun", ERRH_FIFO_USBTMC_OVERRUN);
    if (!fits) return;  // assertions switched off: never write past the buffer
    if (m_nEnd == 0) {
        ScpiStatus::Stb.SetBit(MavBit, true);
        m_nEnd = UsbtmcHeaderSize;
    }
    if (len != 0) std::memcpy(m_Buffer + m_nEnd, data, len);
    m_nEnd += static_cast<uint32_t>(len);
}

uint32_t TransmitFifoUsbtmc::PatchBulkHeader(UsbtmcBulkInHeader* request, bool moreFollows) {
    StmAssert::Assert(request->MsgID == UsbtmcRequestDevDepMsgIn, "PatchBulkHeader", 42,
                      "illegal Bulk header MsgId", ERRH_BULK_HEADER_MSGID);
    // Later transfers reuse the last 12 bytes already sent as header room. A 100-byte reply ends
    // at index 112; after a transfer of 40 payload bytes the start is 52, steps back to 40, and
    // the 60 bytes left follow the new header.
    if (m_nStart != 0) m_nStart -= UsbtmcHeaderSize;
    uint32_t const maxSize = std::min(UsbtmcTransferSize(request->TransferSize), MaxTransferSize);
    uint32_t const unsent = unsentBytes();
    uint32_t const pending = unsent >= UsbtmcHeaderSize ? unsent - UsbtmcHeaderSize : 0;
    uint32_t payload = std::min(pending, maxSize);
    if ((request->bmTransferAttributes & UsbtmcAttrTermChar) != 0) {
        // The host asked for transfers that end after the first TermChar.
        unsigned char const* first = m_Buffer + m_nStart + UsbtmcHeaderSize;
        void const* found = std::memchr(first, request->TermChar, payload);
        if (found != nullptr) {
            payload = static_cast<uint32_t>(static_cast<unsigned char const*>(found) - first) + 1;
        }
    }
    uint32_t total = payload + UsbtmcHeaderSize;
    bool eom;
    // With 52 payload bytes the total is 64, so 40 go out now in a 52-byte transfer, and the other
    // 12 wait for the next request, which is why EOM stays clear.
    if (total % PacketSize == 0) {
        // One full packet fewer of payload: the transfer ends with a short packet, no ZLP.
        payload -= UsbtmcHeaderSize;
        total -= UsbtmcHeaderSize;
        eom = false;
    } else {
        eom = payload == pending && !moreFollows;
    }
    unsigned char* transfer = m_Buffer + m_nStart;
    uint8_t attributes = 0;
    if (payload != 0 && transfer[total - 1] == request->TermChar && !moreFollows &&
        payload == pending) {
        attributes = request->bmTransferAttributes & UsbtmcAttrTermChar;
    }
    if (eom) attributes |= UsbtmcAttrEom;
    UsbtmcWriteMsgInHeader(transfer, request->bTag, payload, attributes);
    return total;
}
