#include "UsbtmcClassRequests.h"

#include <cstring>

#include "STMTrace.h"
#include "ScpiError.h"
#include "ScpiStatus.h"
#include "usbd_core.h"
#include "usbd_usbtmc_if.h"

namespace UsbtmcClassRequests {

namespace {

// USBTMC_status (USBTMC 1.0 table 16).
constexpr uint8_t StatusSuccess = 0x01;
// Also the answer when no transfer of the named tag is in progress.
constexpr uint8_t StatusFailed = 0x80;

// GET_CAPABILITIES (USBTMC 1.0 table 37, USB488 table 8): the bytes not named are 0, i.e. no
// indicator pulse, neither talk- nor listen-only, no REN_CONTROL/GO_TO_LOCAL/LOCAL_LOCKOUT, no
// TRIGGER and no device trigger (the device has nothing to trigger).
constexpr uint32_t CapabilitiesLength = 24;
constexpr uint16_t BcdUsbtmc = 0x0100;
constexpr uint8_t DeviceSupportsTermChar = 0x01;
constexpr uint16_t BcdUsb488 = 0x0100;
constexpr uint8_t Usb488Interface = 0x04;       // a USB488.2 interface
constexpr uint8_t Usb488ServiceRequest = 0x04;  // SR1

// The bit of the READ_STATUS_BYTE notification's first byte that marks it as one (USB488 3.4.2).
constexpr uint8_t NotificationBit = 0x80;
// The tags READ_STATUS_BYTE may carry (USB488 4.3.1): with any other its notification could
// read as another, tag 1 as an SRQ.
constexpr uint16_t FirstStatusTag = 2;
constexpr uint16_t LastStatusTag = 127;

// The request being answered: its device, its wValue, its tag (the low byte of wValue), the
// bytes its data stage carries, where they are and what it may do to the transfers.
struct Setup {
    USBD_HandleTypeDef* pdev;
    uint16_t value;
    uint8_t tag;
    uint32_t length;
    uint8_t* response;
    Transfers& transfers;
};

// READ_STATUS_BYTE's notification, kept until the controller has sent it.
uint8_t statusNotification[2];

// True when the answer went to the endpoint; otherwise `cannotSend` is traced.
bool send(const Setup& s, const char* cannotSend) {
    if (USBD_CtlSendData(s.pdev, s.response, s.length) != USBD_BUSY) return true;
    TraceTrace(3, "%s", cannotSend);
    return false;
}

// The usual answer: a status, the request's trace line, then the data stage.
void answerWith(uint8_t status, const Setup& s, const char* line, const char* cannotSend) {
    s.response[0] = status;
    TraceTrace(5, "%s", line);
    send(s, cannotSend);
}

void succeed(const Setup& s, const char* line, const char* cannotSend) {
    answerWith(StatusSuccess, s, line, cannotSend);
}

void initiateAbortBulkOut(const Setup& s) {
    s.transfers.abortBulkOut();
    succeed(s, "Usb: ClassRequestInitiateAbortBulkOut",
            "Class Request InitiateAbortBulkOut: cannot send response");
}

void checkAbortBulkOutStatus(const Setup& s) {
    succeed(s, "Usb: ClassRequestCheckAbortBulkOutStatus",
            "Class Request CheckAbortBulkOutStatus: cannot send response");
}

void initiateAbortBulkIn(const Setup& s) {
    s.response[0] = s.transfers.abortBulkIn(s.tag) ? StatusSuccess : StatusFailed;
    s.response[1] = s.tag;
    if (send(s, "Class Request InitiateAbortBulkIn: cannot send response")) {
        TraceTrace(5, "Usb: ClassRequestInitiateAbortBulkIn");
    }
}

void checkAbortBulkInStatus(const Setup& s) {
    s.response[0] = StatusSuccess;
    if (send(s, "Class Request CheckAbortBulkInStatus: cannot send response")) {
        TraceTrace(5, "Usb: ClassRequestCheckAbortBulkInStatus");
    }
}

void initiateClear(const Setup& s) {
    s.transfers.clear();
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
    uint8_t* r = s.response;
    r[0] = StatusSuccess;
    putLittleEndian(r + 2, BcdUsbtmc);
    r[5] = DeviceSupportsTermChar;
    putLittleEndian(r + 12, BcdUsb488);
    r[14] = Usb488Interface;
    r[15] = Usb488ServiceRequest;
    TraceTrace(6, "Usb: ClassRequestGetCapabilities");
    send(s, "Class Request GetCapabilities: cannot send response");
}

// Not offered (capabilities): USBTMC answers it with a status of its own.
void indicatorPulse(const Setup& s) {
    answerWith(StatusFailed, s, "Usb: ClassRequestIndicatorPulse",
               "Class Request IndicatorPulse: cannot send response");
}

// The notification is queued before the control response, so a host reading the interrupt
// endpoint once the response has come finds it there.
void readStatusByte(const Setup& s) {
    s.response[1] = s.tag;
    if (s.value < FirstStatusTag || s.value > LastStatusTag) {
        TraceTrace(4, "Usb: ClassRequestReadStatusByte tag %u refused", unsigned{s.value});
        s.response[0] = StatusFailed;
        send(s, "Class Request ReadStatusByte: cannot send response");
        return;
    }
    statusNotification[0] = static_cast<uint8_t>(s.tag | NotificationBit);
    statusNotification[1] = ScpiStatus::Stb.m_value;
    Usbtmc_Transmit_IRQ(statusNotification, sizeof statusNotification);
    TraceTrace(5, "Usb: ClassRequestReadStatusByte 0x%x 0x%x", statusNotification[0],
               statusNotification[1]);
    s.response[0] = StatusSuccess;
    send(s, "Class Request ReadStatusByte: cannot send response");
}

void renControl(const Setup&) { TraceTrace(5, "Class Request RenControl"); }

void goToLocal(const Setup&) { TraceTrace(5, "Class Request GoToLocal"); }

void localLockout(const Setup&) { TraceTrace(5, "Class Request LocalLockout"); }

void unknown(const Setup&) { TraceTrace(5, "Class Request Unknown request"); }

// The endpoints an abort request names in wIndex (USBTMC 1.0 4.2.1).
constexpr uint16_t BulkOut = 0x01;
constexpr uint16_t BulkIn = 0x81;
constexpr uint16_t AnyIndex = 0xFFFF;

struct Handler {
    Request request;
    uint8_t responseLength;  // 0: not offered, refused after its trace line
    uint16_t index;          // the wIndex it must name, or AnyIndex
    void (*run)(const Setup&);
};

constexpr Handler Handlers[] = {
    {Request::InitiateAbortBulkOut, 2, BulkOut, initiateAbortBulkOut},
    {Request::CheckAbortBulkOutStatus, 8, BulkOut, checkAbortBulkOutStatus},
    {Request::InitiateAbortBulkIn, 2, BulkIn, initiateAbortBulkIn},
    {Request::CheckAbortBulkInStatus, 8, BulkIn, checkAbortBulkInStatus},
    {Request::InitiateClear, 1, AnyIndex, initiateClear},
    {Request::CheckClearStatus, 2, AnyIndex, checkClearStatus},
    {Request::GetCapabilities, CapabilitiesLength, AnyIndex, getCapabilities},
    {Request::IndicatorPulse, 1, AnyIndex, indicatorPulse},
    {Request::ReadStatusByte, 3, AnyIndex, readStatusByte},
    {Request::RenControl, 0, AnyIndex, renControl},
    {Request::GoToLocal, 0, AnyIndex, goToLocal},
    {Request::LocalLockout, 0, AnyIndex, localLockout},
};
static_assert(CapabilitiesLength <= sizeof(Response));

constexpr Handler Unknown{Request{0}, 0, AnyIndex, unknown};

const Handler& handlerOf(uint8_t bRequest) {
    for (Handler const& h : Handlers) {
        if (static_cast<uint8_t>(h.request) == bRequest) return h;
    }
    return Unknown;
}

}  // namespace

void answer(USBD_HandleTypeDef* pdev, usb_setup_req* req, Transfers& transfers,
            Response& response) {
    std::memset(response, 0, sizeof response);
    Handler const& handler = handlerOf(req->bRequest);
    Setup const setup{pdev, req->wValue, static_cast<uint8_t>(req->wValue & 0xFF),
                      handler.responseLength, response, transfers};
    // Every request this device does not offer gets the one answer of USB 2.0 9.2.7, the
    // request error, whatever its data stage.
    if (handler.responseLength == 0) {
        handler.run(setup);
        USBD_CtlError(pdev, req);
        return;
    }
    bool const toHost = (req->bmRequest & 0x80) != 0;
    // A request that must answer but has no device-to-host data stage is malformed, and an
    // abort of an endpoint it is not for names no transfer of this device.
    bool const otherEndpoint = handler.index != AnyIndex && req->wIndex != handler.index;
    if (!toHost || req->wLength == 0 || otherEndpoint) {
        USBD_CtlError(pdev, req);
        return;
    }
    handler.run(setup);
}

}  // namespace UsbtmcClassRequests
