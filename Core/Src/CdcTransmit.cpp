#include "CdcTransmit.h"

#include <algorithm>
#include <cstring>

#include "Hal/CriticalSection.h"
#include "Hal/Tick.h"
#include "RemoteChannel.h"
#include "STMTrace.h"
#include "usbd_cdc_if2.h"

namespace CdcTransmit {

namespace {

constexpr uint32_t Packet = 64;

// The piece handed to the endpoint. Its bytes are popped from the FIFO only once they have
// left: until then the FIFO counts them as unsent, and the next reply cannot start behind them.
uint8_t piece[Packet];
bool armed = false;
uint32_t armedStart = 0;
uint32_t armedLength = 0;
// What waited on the endpoint at the last pass: a packet has left when that changes.
uint8_t lastEndpoint = CdcIdle;
// The reply being sent (the FIFO's end index tells it from the next one) and the tick of its
// last progress: its first pass, or the last packet that left (the zero-length packet that
// ends a full piece counts: a reader that takes it reads on).
bool sending = false;
uint32_t replyEnd = 0;
uint32_t lastProgressMs = 0;
volatile bool functionEnded = false;

// The reader stayed away: the rest of the reply goes, with what the parser still owes of it,
// so that the next reader gets its own reply and nothing before it.
void dropReply(RemoteChannel& channel, TransmitFifo& fifo) {
    TraceTrace(3, "UsbHandleTransmitCdc cannot send %d Bytes", static_cast<int>(fifo.unsentBytes()));
    fifo.Reset();
    channel.m_Parser.abandonReply();
    channel.m_bMoreReply = false;
    sending = false;
}

}  // namespace

void endFunction() { functionEnded = true; }

void serve(RemoteChannel& channel) {
    TransmitFifo& fifo = *channel.m_pTransmitFifo;
    // The endpoint's state and the FIFO are read and changed as one: a bus reset cannot come
    // in between.
    CriticalSection guard;
    uint32_t const now = HAL_GetTick();
    if (functionEnded) {
        // The piece went with the function's endpoints; its bytes are still in the FIFO.
        functionEnded = false;
        armed = false;
        sending = false;
        lastEndpoint = CdcIdle;
    }
    uint8_t const endpoint = CDC_Transmit_GetState();
    if (endpoint != lastEndpoint && lastEndpoint != CdcIdle) lastProgressMs = now;
    lastEndpoint = endpoint;
    if (sending && fifo.m_nEnd != replyEnd) sending = false;  // the FIFO was emptied meanwhile
    if (armed && (!sending || fifo.m_nStart != armedStart)) armed = false;
    if (armed && endpoint != CdcDataPending) {
        // Its bytes have left; a zero-length packet that ends them may still wait.
        fifo.pop(armedLength);
        armed = false;
    }
    if (fifo.unsentBytes() == 0) {
        sending = false;
        return;
    }
    if (!sending) {
        sending = true;
        replyEnd = fifo.m_nEnd;
        lastProgressMs = now;
    }
    if (now - lastProgressMs >= ReaderPatienceMs) {
        // What still waits on the endpoint is taken back first, unless the host has begun to
        // take it: then it completes, and counts as the reader reading on.
        if (endpoint != CdcIdle && CDC_Transmit_Withdraw() != 0) return;
        armed = false;
        lastEndpoint = CdcIdle;
        dropReply(channel, fifo);
        return;
    }
    if (armed || endpoint != CdcIdle) return;
    uint32_t const length = std::min(Packet, fifo.unsentBytes());
    std::memcpy(piece, fifo.m_Buffer + fifo.m_nStart, length);
    if (CDC_Transmit_FS(piece, static_cast<uint16_t>(length)) != 0) return;
    armed = true;
    lastEndpoint = CdcDataPending;
    armedStart = fifo.m_nStart;
    armedLength = length;
}

}  // namespace CdcTransmit

