// The USBTMC and USB488 class requests on the control endpoint: their codes, the bytes each
// answers with, its trace line and when a request is refused. What a request does to the bulk
// transfers lives with them in Usb.cpp.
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

// Answers one request in the data stage of `pdev`'s endpoint 0, from `Usb::response`, or
// refuses it with a stall. USB interrupt, with both channels attached.
void answer(USBD_HandleTypeDef* pdev, usb_setup_req* req);

}  // namespace UsbtmcClassRequests
