// The USBTMC and USB488 class requests on the control endpoint: their codes, the bytes each
// answers with, its trace line and when a request is refused. What a request does to the bulk
// transfers is the transport's, reached through Transfers.
#pragma once

#include <cstdint>

#include "usbd_setup.h"

namespace UsbtmcClassRequests {

// bRequest (USBTMC 1.0 table 15, USB488 table 9).
enum class Request : uint8_t {
    InitiateAbortBulkOut = 1,
    CheckAbortBulkOutStatus = 2,
    InitiateAbortBulkIn = 3,
    CheckAbortBulkInStatus = 4,
    InitiateClear = 5,
    CheckClearStatus = 6,
    GetCapabilities = 7,
    IndicatorPulse = 64,
    ReadStatusByte = 128,
    RenControl = 160,
    GoToLocal = 161,
    LocalLockout = 162,
};

// What the abort and clear requests do to the bulk transfers (USB interrupt).
class Transfers {
public:
    // INITIATE_ABORT_BULK_OUT: the message being received is forgotten.
    virtual void abortBulkOut() = 0;
    // INITIATE_ABORT_BULK_IN: true when the transfer answering `tag` was still waiting on the
    // endpoint and is withdrawn.
    virtual bool abortBulkIn(uint8_t tag) = 0;
    // INITIATE_CLEAR: the channel's input, queue and replies, the pending request and a
    // transfer not yet taken go, so the next read starts in step with the host.
    virtual void clear() = 0;

protected:
    ~Transfers() = default;
};

// The data stage of every answer; it must stay unchanged until the controller has sent it.
using Response = uint8_t[24];

// Answers one request in the data stage of `pdev`'s endpoint 0, from `response`, or refuses it
// with a stall. USB interrupt, with both channels attached.
void answer(USBD_HandleTypeDef* pdev, usb_setup_req* req, Transfers& transfers,
            Response& response);

}  // namespace UsbtmcClassRequests
