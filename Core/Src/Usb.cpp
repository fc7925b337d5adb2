#include "Usb.h"

#include <cstdint>

#include "CdcTransmit.h"
#include "Hal/CriticalSection.h"
#include "Hal/Nvic.h"
#include "Hal/Tick.h"
#include "RemoteChannel.h"
#include "RemoteChannelUsbtmc.h"
#include "STMTrace.h"
#include "ScpiError.h"
#include "UsbtmcBulkIn.h"
#include "UsbtmcClassRequests.h"
#include "UsbtmcHeader.h"
#include "usbd_cdc.h"
#include "usbd_cdc_if2.h"
#include "usbd_core.h"
#include "usbd_usbtmc.h"
#include "usbd_usbtmc_if.h"

namespace Usb {

bool m_bPartialMsg = false;
uint32_t m_nBytesExpected = 0;
uint32_t m_nBytesReceived = 0;
uint8_t response[24];
USBD_HandleTypeDef* m_pDevUsbtmc = nullptr;
USBD_HandleTypeDef* m_pDevCdc = nullptr;

namespace {

constexpr uint32_t CdcPacket = 64;
constexpr int UsbtmcSendTries = 100;

RemoteChannelCdc* cdcChannel = nullptr;
RemoteChannelUsbtmc* usbtmcChannel = nullptr;

// EOM bit of the bulk-OUT transfer being received.
bool transferEom = false;

// The bytes still to come of a transfer whose header was refused: nothing of it runs. Of a
// header that cannot be read the size is unknown, and only a short packet ends its transfer.
constexpr uint32_t RefusedSizeUnknown = UINT32_MAX;
uint32_t refusedBytesLeft = 0;

// The USBTMC class's bulk-IN endpoint.
class InEndpoint final : public UsbtmcInEndpoint {
public:
    bool busy() override { return Usbtmc_Transmit_GetState() != 0; }
    bool withdraw() override { return Usbtmc_Transmit_Withdraw() == 0; }
};

InEndpoint inEndpoint;
UsbtmcBulkIn bulkIn;

bool ready() { return cdcChannel != nullptr && usbtmcChannel != nullptr; }

void resetReceive() {
    m_bPartialMsg = false;
    m_nBytesExpected = 0;
    m_nBytesReceived = 0;
    transferEom = false;
    refusedBytesLeft = 0;
}

// A message that will never be completed: neither its transfer, nor the command it was building,
// nor the rest of a packet held back for lack of queue room may go on. True when one was held.
bool forgetHalfMessage() {
    resetReceive();
    RemoteChannel& channel = *usbtmcChannel;
    channel.DiscardPartialCommand();
    return channel.DropHeldInput();
}

// The host's session with the USBTMC function ends: its input, commands and replies go, and
// with them the request and transfer state of the transport. The error queue, the status
// registers and the settings belong to the device and stay. True when input was held back:
// the endpoint then still waits to be armed.
bool endUsbtmcSession() {
    RemoteChannelUsbtmc& channel = *usbtmcChannel;
    bool const held = channel.EndSession();
    // A reply the next host asks for goes out under that host's request and tag.
    channel.SetUsbtmcMsgInHeader(nullptr);
    bulkIn.endSession();
    resetReceive();
    return held;
}

int received(bool taken) { return taken ? 1 : UsbPacketHeld; }

// An aborted read: the rest of its reply, in the FIFO or still with the parser, is dropped too,
// so the host's next read starts with the next reply.
void dropRestOfReply(RemoteChannelUsbtmc& channel) {
    channel.fifo()->Reset();
    channel.m_bDropReply = true;
    channel.SetUsbtmcMsgInHeader(nullptr);
}

// A newer request while the last transfer still waits on the endpoint: the host gave up on
// it. Unless the host has begun taking them, its bytes go back into the FIFO, to leave again
// under the newer request. Runs as the request arrives (USB interrupt): the host's next IN
// token may follow at once, long before the loop's next pass.
void withdrawForNewerRequest(RemoteChannelUsbtmc& channel) {
    UsbtmcBulkIn::Withdrawn const w = bulkIn.newerRequest(inEndpoint);
    if (!w.done) return;
    channel.fifo()->Rewind(w.start, w.end);
    TraceTrace(4, "Usb: transfer of bTag %u withdrawn, resent under bTag %u", w.tag,
               channel.m_MsgInHeader.bTag);
}

// A header refused: the packets of its transfer that follow are skipped, up to its announced
// end or the short packet that ends it earlier (USB 2.0 5.8.3), so none is read as a header.
void refuseTransfer(const UsbtmcBulkHeader& header, unsigned long len, bool sizeKnown) {
    if (len < Usbtmc_PacketSize()) return;  // the packet was the whole transfer
    uint32_t const payload = static_cast<uint32_t>(len - UsbtmcHeaderSize);
    uint32_t const announced = UsbtmcTransferSize(header.TransferSize);
    if (!sizeKnown) {
        refusedBytesLeft = RefusedSizeUnknown;
    } else if (announced > payload) {
        refusedBytesLeft = announced - payload;
    }
}

void skipRefusedPacket(unsigned long len) {
    bool const ends = len < Usbtmc_PacketSize() || refusedBytesLeft <= len;
    refusedBytesLeft = ends ? 0 : refusedBytesLeft - static_cast<uint32_t>(len);
}

}  // namespace

void attachChannels(RemoteChannelCdc* cdc, RemoteChannelUsbtmc* usbtmc) {
    CriticalSection guard;
    cdcChannel = cdc;
    usbtmcChannel = usbtmc;
    resetReceive();
    bulkIn.endSession();
}

void EnableIRQ() { HAL_NVIC_EnableIRQ(OTG_FS_IRQn); }

void DisableIRQ() { HAL_NVIC_DisableIRQ(OTG_FS_IRQn); }

bool usbtmcTransferInProgress() { return Usbtmc_Transmit_GetState() != 0; }

int handleReceiveUsbtmc(unsigned char* data, unsigned long len) {
    if (!ready()) return 0;
    if (refusedBytesLeft != 0) {
        skipRefusedPacket(len);
        return 0;
    }
    unsigned char* payload = data;
    unsigned long payloadLength = len;
    if (!m_bPartialMsg) {
        if (len < UsbtmcHeaderSize) {
            TraceTrace(3, "UsbHandleReceiveUsbtmc: Short header");
            return 0;
        }
        UsbtmcBulkHeader const& header = UsbtmcHeaderAt(data);
        if (!UsbtmcTagsMatch(header)) {
            TraceTrace(3, "UsbHandleReceiveUsbtmc: Tag != TagInverse");
            refuseTransfer(header, len, false);
            return 0;
        }
        // USBTMC 1.0 3.2: bTag 0 is not a tag a host may use.
        if (header.bTag == 0) {
            TraceTrace(3, "UsbHandleReceiveUsbtmc: Tag 0 is reserved");
            refuseTransfer(header, len, true);
            return 0;
        }
        if (header.MsgID == UsbtmcDevDepMsgOut) {
            usbtmcChannel->SetUsbtmcMsgOutHeader(&header);
        } else if (header.MsgID == UsbtmcRequestDevDepMsgIn) {
            usbtmcChannel->SetUsbtmcMsgInHeader(&header);
            withdrawForNewerRequest(*usbtmcChannel);
            // A request carries no payload, whatever follows its header.
            return 0;
        } else {
            TraceTrace(3, "UsbHandleReceiveUsbtmc: Unknown Message Type");
            refuseTransfer(header, len, true);
            return 0;
        }
        m_nBytesExpected = UsbtmcTransferSize(header.TransferSize);
        m_nBytesReceived = 0;
        transferEom = UsbtmcEom(header);
        payload = data + UsbtmcHeaderSize;
        payloadLength = len - UsbtmcHeaderSize;
    }

    uint64_t const before = m_nBytesReceived;
    uint64_t const total = before + payloadLength;
    if (total < m_nBytesExpected && len < Usbtmc_PacketSize()) {
        // A short packet ends the transfer (USB 2.0 5.8.3): what was announced but not sent
        // never comes, and the next packet starts with a header. A message cut short is not
        // run: its last command could be anything.
        TraceTrace(3, "UsbHandleReceiveUsbtmc: Short packet ends the transfer");
        forgetHalfMessage();
        return 0;
    }
    if (total < m_nBytesExpected) {
        m_nBytesReceived = static_cast<uint32_t>(total);
        m_bPartialMsg = true;
    } else {
        // Alignment bytes behind the message are not passed on.
        payloadLength = static_cast<unsigned long>(m_nBytesExpected - before);
        m_bPartialMsg = false;
        m_nBytesReceived = 0;
        m_nBytesExpected = 0;
    }
    // A transfer with EOM clear continues the same command in the next transfer.
    bool const eom = !m_bPartialMsg && transferEom;
    return received(static_cast<RemoteChannel*>(usbtmcChannel)->BuildCommand(payload, payloadLength, eom));
}

void handleTransmitUsbtmc() {
    if (!ready()) return;
    unsigned char* bytes = nullptr;
    uint32_t length = 0;
    uint8_t result = 1;
    {
        CriticalSection guard;
        RemoteChannelUsbtmc& channel = *usbtmcChannel;
        TransmitFifoUsbtmc& fifo = *channel.fifo();
        bulkIn.look(inEndpoint);
        if (channel.m_MsgInHeader.MsgID != UsbtmcRequestDevDepMsgIn) return;
        // A transfer still on the endpoint is being taken by the host: one that was still
        // waiting went back to the FIFO as the newer request arrived.
        if (inEndpoint.busy()) return;
        if (fifo.unsentBytes() == 0) return;
        uint32_t const start = fifo.m_nStart;
        uint32_t const end = fifo.m_nEnd;
        uint8_t const tag = channel.m_MsgInHeader.bTag;
        length = fifo.PatchBulkHeader(&channel.m_MsgInHeader, channel.m_bMoreReply);
        bytes = fifo.pop(length);
        bulkIn.armed(tag, start, end, UsbtmcEom(UsbtmcHeaderAt(bytes)));
        // Each request is answered by exactly one transfer.
        channel.SetUsbtmcMsgInHeader(nullptr);
        // Handed to the endpoint in the same section as the pop: a device clear arriving later
        // finds the transfer there and withdraws it; one arriving in between would find nothing
        // to withdraw and let these bytes out after the clear.
        result = USBTMC_Transmit_FS(bytes, static_cast<uint16_t>(length));
    }
    for (int attempt = 1; attempt < UsbtmcSendTries && result == 1; ++attempt) {
        HAL_Delay(1);
        CriticalSection guard;
        // A device clear or a bus reset meanwhile dropped these bytes with the FIFO.
        if (!bulkIn.inFlight()) return;
        result = USBTMC_Transmit_FS(bytes, static_cast<uint16_t>(length));
    }
    if (result != 0) {
        CriticalSection guard;
        bulkIn.forget();
        if (result == 1) TraceTrace(3, "Cannot send %d bytes", static_cast<int>(length));
    }
}

void endUsbtmcFunction() {
    // The endpoints are closed already: what was armed on them is gone.
    if (ready()) endUsbtmcSession();
}

void endCdcFunction() {
    CdcTransmit::endFunction();  // the piece on the endpoint went with it, first
    if (ready()) cdcChannel->EndSession();
}

void usbtmcHaltCleared(uint8_t endpoint) {
    // The transfer armed on the halted endpoint went with the halt; the rest of its reply
    // follows it, so the host's next read gets the next request's answer.
    if (ready() && endpoint == USBTMC_IN_EP) {
        bulkIn.haltCleared();
        dropRestOfReply(*usbtmcChannel);
    }
}

void cdcHaltCleared(uint8_t endpoint) {
    // As for USBTMC: the piece armed there went with the halt, the rest of its reply follows.
    if (!ready() || endpoint != CDC_IN_EP) return;
    cdcChannel->m_pTransmitFifo->Reset();
    // The transmit state must hear of it: the next reply may start where this one did and
    // have its length, and would pass for the piece just dropped.
    CdcTransmit::endFunction();
    cdcChannel->m_bDropReply = true;
}

namespace {

// What the class requests may do to the transfers.
class ClassRequestTransfers final : public UsbtmcClassRequests::Transfers {
public:
    void abortBulkOut() override { abortUsbtmcBulkOut(); }
    bool abortBulkIn(uint8_t tag) override { return abortUsbtmcBulkIn(tag); }
    void clear() override { clearUsbtmc(); }
};

ClassRequestTransfers classRequestTransfers;

}  // namespace

int handleUsbtmcClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if (ready()) UsbtmcClassRequests::answer(pdev, req, classRequestTransfers, response);
    return 0;
}

void abortUsbtmcBulkOut() {
    // A line held back behind an unread reply is what kept the host's transfer waiting: it
    // never runs, and the error queue says so.
    if (forgetHalfMessage())
        Error::Signal(Error::Info(Error::SystemError, "Command queue overrun"));
    usbtmcChannel->ArmReceive();
}

bool abortUsbtmcBulkIn(uint8_t tag) {
    UsbtmcBulkIn::Abort const abort = bulkIn.abortBulkIn(tag, inEndpoint);
    if (abort.dropReply) dropRestOfReply(*usbtmcChannel);
    return abort.withdrawn;
}

void clearUsbtmc() {
    bulkIn.clear(inEndpoint);
    if (endUsbtmcSession()) usbtmcChannel->ArmReceive();
}

int handleReceiveCdc(unsigned char* data, unsigned long len) {
    if (!ready()) return 0;
    if (len > CdcPacket) {
        TraceTrace(3, "Usb: Buffer overrun   ");
        len = CdcPacket;
    }
    for (unsigned long i = 0; i < len; ++i) {
        if (data[i] == '\r') data[i] = '\n';
    }
    return received(static_cast<RemoteChannel*>(cdcChannel)->BuildCommand(data, len, false));
}

void handleTransmitCdc() {
    if (ready()) CdcTransmit::serve(*cdcChannel);
}

}  // namespace Usb

int UsbHandleReceiveUsbtmc(uint8_t* data, uint32_t len) { return Usb::handleReceiveUsbtmc(data, len); }

int UsbHandleUsbtmcClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    return Usb::handleUsbtmcClassRequest(pdev, req);
}

void UsbSetHandleUsbtmc(USBD_HandleTypeDef* pdev) { Usb::m_pDevUsbtmc = pdev; }

void UsbEndUsbtmcFunction() { Usb::endUsbtmcFunction(); }

void UsbUsbtmcHaltCleared(uint8_t endpoint) { Usb::usbtmcHaltCleared(endpoint); }

void UsbCdcHaltCleared(uint8_t endpoint) { Usb::cdcHaltCleared(endpoint); }

void UsbEndCdcFunction() { Usb::endCdcFunction(); }

int UsbHandleReceiveCdc(uint8_t* data, uint32_t len) { return Usb::handleReceiveCdc(data, len); }

void UsbSetHandleCdc(USBD_HandleTypeDef* pdev) { Usb::m_pDevCdc = pdev; }
