#include "UsbtmcClassRequests.h"

#include <cstring>

#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiStatus.h"
#include "Usb.h"
#include "usbd_core.h"
#include "usbd_usbtmc_if.h"

namespace UsbtmcClassRequests {

namespace {

// USBTMC_status (USBTMC 1.0 table 16).
constexpr uint8_t StatusSuccess = 0x01;
// Also the answer when no transfer of the named tag is in progress.
constexpr uint8_t StatusFailed = 0x80;

// GET_CAPABILITIES (USBTMC 1.0 table 37, USB488 table 8): the bytes not named are 0, i.e. no
// indicator pulse, neither talk- nor listen-only, no REN_CONTROL/GO_TO_LOCAL/LOCAL_LOCKOUT and
// no TRIGGER.
constexpr uint32_t CapabilitiesLength = 24;
constexpr uint16_t BcdUsbtmc = 0x0100;
constexpr uint8_t DeviceSupportsTermChar = 0x01;
constexpr uint16_t BcdUsb488 = 0x0100;
constexpr uint8_t Usb488Interface = 0x04;                 // a USB488.2 interface
constexpr uint8_t Usb488ServiceRequestAndTrigger = 0x05;  // SR1 and DT1

// The bit of the READ_STATUS_BYTE notification's first byte that marks it as one (USB488 3.4.2).
constexpr uint8_t NotificationBit = 0x80;

// The request being answered: its device, its tag (the low byte of wValue) and the bytes its
// data stage carries.
struct Setup {
    USBD_HandleTypeDef* pdev;
    uint8_t tag;
    uint32_t length;
};

// READ_STATUS_BYTE's notification, kept until the controller has sent it.
uint8_t statusNotification[2];

// True when the answer went to the endpoint; otherwise `cannotSend` is traced.
bool send(const Setup& s, const char* cannotSend) {
    if (USBD_CtlSendData(s.pdev, Usb::response, s.length) != USBD_BUSY) return true;
    TraceTrace(3, "%s", cannotSend);
    return false;
}

// The usual answer: success, the request's trace line, then the data stage.
void succeed(const Setup& s, const char* line, const char* cannotSend) {
    Usb::response[0] = StatusSuccess;
    TraceTrace(5, "%s", line);
    send(s, cannotSend);
}

void initiateAbortBulkOut(const Setup& s) {
    Usb::abortUsbtmcBulkOut();
    succeed(s, "Usb: ClassRequestInitiateAbortBulkOut",
            "Class Request InitiateAbortBulkOut: cannot send response");
}

void checkAbortBulkOutStatus(const Setup& s) {
    succeed(s, "Usb: ClassRequestCheckAbortBulkOutStatus",
            "Class Request CheckAbortBulkOutStatus: cannot send response");
}

void initiateAbortBulkIn(const Setup& s) {
    Usb::response[0] = Usb::abortUsbtmcBulkIn(s.tag) ? StatusSuccess : StatusFailed;
    Usb::response[1] = s.tag;
    if (send(s, "Class Request InitiateAbortBulkIn: cannot send response")) {
        TraceTrace(5, "Usb: ClassRequestInitiateAbortBulkIn");
    }
}

void checkAbortBulkInStatus(const Setup& s) {
    Usb::response[0] = StatusSuccess;
    if (send(s, "Class Request CheckAbortBulkInStatus: cannot send response")) {
        TraceTrace(5, "Usb: ClassRequestCheckAbortBulkInStatus");
    }
}

void initiateClear(const Setup& s) {
    Usb::clearUsbtmc();
    Error::clear();
    succeed(s, "Usb: ClassRequestInitiateClear",
            "Class Request InitiateClear: cannot send response");
}

void checkClearStatus(const Setup& s) {
    succeed(s, "Usb: ClassRequestCheckClearStatus",
            "Class Request CheckClearStatus: cannot send response");
}

void putLittleEndian(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void getCapabilities(const Setup& s) {
    uint8_t* r = Usb::response;
    r[0] = StatusSuccess;
    putLittleEndian(r + 2, BcdUsbtmc);
    r[5] = DeviceSupportsTermChar;
    putLittleEndian(r + 12, BcdUsb488);
    r[14] = Usb488Interface;
    r[15] = Usb488ServiceRequestAndTrigger;
    TraceTrace(6, "Usb: ClassRequestGetCapabilities");
    send(s, "Class Request GetCapabilities: cannot send response");
}

void indicatorPulse(const Setup& s) {
    succeed(s, "Usb: ClassRequestIndicatorPulse",
            "Class Request IndicatorPulse: cannot send response");
}

// The notification is queued before the control response, so a host reading the interrupt
// endpoint once the response has come finds it there.
void readStatusByte(const Setup& s) {
    statusNotification[0] = static_cast<uint8_t>(s.tag | NotificationBit);
    statusNotification[1] = ScpiStatus::Stb.m_value;
    Usbtmc_Transmit_IRQ(statusNotification, sizeof statusNotification);
    TraceTrace(5, "Usb: ClassRequestReadStatusByte 0x%x 0x%x", statusNotification[0],
               statusNotification[1]);
    Usb::response[0] = StatusSuccess;
    Usb::response[1] = s.tag;
    send(s, "Class Request ReadStatusByte: cannot send response");
}

void renControl(const Setup&) { TraceTrace(5, "Class Request RenControl"); }

void goToLocal(const Setup&) { TraceTrace(5, "Class Request GoToLocal"); }

void localLockout(const Setup&) { TraceTrace(5, "Class Request LocalLockout"); }

void unknown(const Setup&) { TraceTrace(5, "Class Request Unknown request"); }

struct Handler {
    Request request;
    uint8_t responseLength;  // 0: answered without a data stage
    void (*run)(const Setup&);
};

constexpr Handler Handlers[] = {
    {Request::InitiateAbortBulkOut, 2, initiateAbortBulkOut},
    {Request::CheckAbortBulkOutStatus, 8, checkAbortBulkOutStatus},
    {Request::InitiateAbortBulkIn, 2, initiateAbortBulkIn},
    {Request::CheckAbortBulkInStatus, 8, checkAbortBulkInStatus},
    {Request::InitiateClear, 1, initiateClear},
    {Request::CheckClearStatus, 2, checkClearStatus},
    {Request::GetCapabilities, CapabilitiesLength, getCapabilities},
    {Request::IndicatorPulse, 1, indicatorPulse},
    {Request::ReadStatusByte, 3, readStatusByte},
    {Request::RenControl, 0, renControl},
    {Request::GoToLocal, 0, goToLocal},
    {Request::LocalLockout, 0, localLockout},
};
static_assert(CapabilitiesLength <= sizeof Usb::response);

constexpr Handler Unknown{Request{0}, 0, unknown};

const Handler& handlerOf(uint8_t bRequest) {
    for (Handler const& h : Handlers) {
        if (static_cast<uint8_t>(h.request) == bRequest) return h;
    }
    return Unknown;
}

}  // namespace

void answer(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    std::memset(Usb::response, 0, sizeof Usb::response);
    Handler const& handler = handlerOf(req->bRequest);
    bool const toHost = (req->bmRequest & 0x80) != 0;
    if (handler.responseLength != 0 && (!toHost || req->wLength == 0)) {
        // A request that must answer but has no device-to-host data stage is malformed.
        USBD_CtlError(pdev, req);
        return;
    }
    handler.run(Setup{pdev, static_cast<uint8_t>(req->wValue & 0xFF), handler.responseLength});
    // A request this device does not answer, asked with a data stage, is refused at once
    // instead of leaving the host to time out.
    if (handler.responseLength == 0 && req->wLength != 0) USBD_CtlError(pdev, req);
}

}  // namespace UsbtmcClassRequests
