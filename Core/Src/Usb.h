// The firmware's side of the two USB functions: USBTMC transfers and what the class requests do
// to them (the header's layout is UsbtmcHeader's, the requests' answers UsbtmcClassRequests',
// the bulk-IN bookkeeping UsbtmcBulkIn's),
// CDC bytes, and the sending of the channels' replies.
#pragma once

#include <cstdint>

#include "UsbEntry.h"

class RemoteChannelCdc;
class RemoteChannelUsbtmc;

namespace Usb {

extern bool m_bPartialMsg;
extern uint32_t m_nBytesExpected;
extern uint32_t m_nBytesReceived;
extern uint8_t response[24];
extern USBD_HandleTypeDef* m_pDevUsbtmc;
extern USBD_HandleTypeDef* m_pDevCdc;

// The transports serve the channels from here on; before, received data and class requests
// are ignored. Null for both detaches them again.
void attachChannels(RemoteChannelCdc* cdc, RemoteChannelUsbtmc* usbtmc);

void EnableIRQ();
void DisableIRQ();

int handleReceiveUsbtmc(unsigned char* data, unsigned long len);
// Main loop: answers a pending REQUEST_DEV_DEP_MSG_IN from the FIFO; also resends a transfer
// the host never took under a newer request.
void handleTransmitUsbtmc();
int handleUsbtmcClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req);
// What the USBTMC class requests do to the bulk transfers (USB interrupt, channels attached);
// UsbtmcClassRequests reaches them through its Transfers.
// INITIATE_ABORT_BULK_OUT: the message being received is forgotten.
void abortUsbtmcBulkOut();
// INITIATE_ABORT_BULK_IN: true when the transfer answering `tag` was still waiting on the
// endpoint and is withdrawn.
bool abortUsbtmcBulkIn(uint8_t tag);
// INITIATE_CLEAR: the channel's input, queue and replies, the pending request and a transfer
// not yet taken go, so the next read starts in step with the host.
void clearUsbtmc();
// USB interrupt: the function was de-initialised (bus reset, SET_CONFIGURATION): its host's
// session ends as at a device clear, the error queue kept.
void endUsbtmcFunction();
void endCdcFunction();
// USB interrupt: the host cleared the halt of the CDC data IN endpoint that was halted.
void cdcHaltCleared(uint8_t endpoint);
// USB interrupt: the host cleared the halt of a USBTMC endpoint that was halted.
void usbtmcHaltCleared(uint8_t endpoint);
// 1 while a bulk-IN transfer of the USBTMC function has not yet left.
bool usbtmcTransferInProgress();

int handleReceiveCdc(unsigned char* data, unsigned long len);
// Main loop, while the CDC FIFO holds bytes: sends them on without waiting for the host
// (CdcTransmit).
void handleTransmitCdc();

}  // namespace Usb
