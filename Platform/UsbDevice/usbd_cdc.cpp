// CDC-ACM class over the device core.
#include "usbd_cdc.h"

#include <cstring>

#include "usbd_core.h"

namespace {

// 115200 baud, 1 stop bit, no parity, 8 data bits, until a host sets its own.
constexpr uint8_t kDefaultLineCoding[CDC_LINE_CODING_SIZE] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};

// Null until USBD_CDC_RegisterInterface has filled the slot. USBD_Init clears the slot, so the
// interface has to be registered after it.
USBD_CDC_ItfTypeDef* fops(USBD_HandleTypeDef* pdev) {
    return static_cast<USBD_CDC_ItfTypeDef*>(pdev->pUserData[USBD_CDC_SLOT]);
}

// The requests of the abstract control model this function answers: the two every ACM
// function has, and those its descriptor's bmCapabilities 0x0F claims (comm features, line
// coding and state, break; CDC PSTN 1.2).
bool answered(uint8_t request) {
    switch (request) {
    case CDC_SEND_ENCAPSULATED_COMMAND:
    case CDC_GET_ENCAPSULATED_RESPONSE:
    case CDC_SET_COMM_FEATURE:
    case CDC_GET_COMM_FEATURE:
    case CDC_CLEAR_COMM_FEATURE:
    case CDC_SET_LINE_CODING:
    case CDC_GET_LINE_CODING:
    case CDC_SET_CONTROL_LINE_STATE:
    case CDC_SEND_BREAK:
        return true;
    default:
        return false;
    }
}

// Serves one class request by the shape of its data stage. Without one, the interface hears of it
// at once; a read is answered from the class buffer; a write is only armed here and finished in
// USBD_CDC_EP0_RxReady. Refused requests stall endpoint 0 through USBD_CtlError.
uint8_t classRequest(USBD_HandleTypeDef* pdev, USBD_CDC_HandleTypeDef* hcdc, usb_setup_req* req) {
    auto* data = reinterpret_cast<uint8_t*>(hcdc->data);
    USBD_CDC_ItfTypeDef* itf = fops(pdev);
    // Any other is a request error, not an answer of zero bytes.
    if (!answered(req->bRequest)) {
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
    if (req->wLength == 0) {
        // With no data stage, Control gets the SETUP request itself in place of a data buffer, and
        // length 0 tells it so. Fields such as wValue are read from there.
        if (itf != nullptr) itf->Control(req->bRequest, reinterpret_cast<uint8_t*>(req), 0);
        return USBD_OK;
    }
    // Data stages longer than the class buffer are refused rather than taken in part.
    if (req->wLength > CDC_REQ_MAX_DATA_SIZE) {
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
    if ((req->bmRequest & USB_REQ_DIR_IN) != 0) {
        // The buffer is shared by both directions and all requests. Clearing it means an answer
        // the interface does not fill goes out as zeros, not as bytes of an earlier request.
        std::memset(data, 0, CDC_REQ_MAX_DATA_SIZE);
        uint16_t len = req->wLength;
        if (req->bRequest == CDC_GET_LINE_CODING) {
            std::memcpy(data, hcdc->LineCoding, CDC_LINE_CODING_SIZE);
            // The answer is never longer than the structure: a wLength of 64 sends 7 bytes, a
            // wLength of 4 sends the first 4.
            if (len > CDC_LINE_CODING_SIZE) len = CDC_LINE_CODING_SIZE;
        }
        // Called before the send, so the interface can fill in or change the answer. The length is
        // passed by value and stays as computed above.
        if (itf != nullptr) itf->Control(req->bRequest, data, len);
        USBD_CtlSendData(pdev, data, len);
        return USBD_OK;
    }
    // The bytes have not arrived yet, so the request is remembered for USBD_CDC_EP0_RxReady before
    // the receive is armed. The length fits in 8 bits because anything above 64 was refused above.
    hcdc->CmdOpCode = req->bRequest;
    hcdc->CmdLength = static_cast<uint8_t>(req->wLength);
    USBD_CtlPrepareRx(pdev, data, req->wLength);
    return USBD_OK;
}

}  // namespace

// Entries are matched to the members of USBD_ClassTypeDef by position, so a change of order there
// must be repeated here.
USBD_ClassTypeDef USBD_CDC = {
    USBD_CDC_Init,
    USBD_CDC_DeInit,
    USBD_CDC_Setup,
    nullptr,
    USBD_CDC_EP0_RxReady,
    USBD_CDC_DataIn,
    USBD_CDC_DataOut,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    USBD_CDC_DataInTakenBack,
};

USBD_CDC_HandleTypeDef* USBD_CDC_GetState(USBD_HandleTypeDef* pdev) {
    return pdev != nullptr ? static_cast<USBD_CDC_HandleTypeDef*>(pdev->pClassData[USBD_CDC_SLOT])
                           : nullptr;
}

// Allocates and publishes the class state, opens the three endpoints, lets the interface set its
// buffers, then arms the first receive. It fails before allocating when no interface is
// registered, so existing class state implies a registered interface.
uint8_t USBD_CDC_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_CDC_ItfTypeDef* itf = fops(pdev);
    if (itf == nullptr) return USBD_FAIL;
    auto* hcdc = static_cast<USBD_CDC_HandleTypeDef*>(USBD_static_malloc(sizeof(USBD_CDC_HandleTypeDef)));
    if (hcdc == nullptr) return USBD_EMEM;
    // Stored before itf->Init() runs, because USBD_CDC_SetRxBuffer and USBD_CDC_SetTxBuffer fail
    // while the slot is empty.
    pdev->pClassData[USBD_CDC_SLOT] = hcdc;
    UsbSetHandleCdc(pdev);

    uint16_t mps = USBD_BulkPacketSize(pdev);
    USBD_FunctionOpenEP(pdev, CDC_IN_EP, USBD_EP_TYPE_BULK, mps, 0);
    USBD_FunctionOpenEP(pdev, CDC_OUT_EP, USBD_EP_TYPE_BULK, mps, 0);
    USBD_FunctionOpenEP(pdev, CDC_CMD_EP, USBD_EP_TYPE_INTR, CDC_CMD_PACKET_SIZE, CDC_FS_BINTERVAL);

    // The zeroed allocation would read as a pending CDC_SEND_ENCAPSULATED_COMMAND (0x00), so the
    // idle mark has to be written explicitly.
    hcdc->CmdOpCode = 0xFF;
    std::memcpy(hcdc->LineCoding, kDefaultLineCoding, CDC_LINE_CODING_SIZE);
    // The interface has to set the receive buffer in this call. The state comes zeroed, so a
    // pointer that is still null afterwards means it did not.
    itf->Init();
    // The pipe starts idle whatever Init did, so Init is the place to set buffers, not to start
    // transfers.
    hcdc->pipe.TxState = 0;
    hcdc->pipe.RxState = 0;
    // Without a receive buffer the function cannot run: undo the set-up, nothing stays open.
    if (hcdc->pipe.RxBuffer == nullptr) {
        USBD_CDC_DeInit(pdev, cfgidx);
        return USBD_EMEM;
    }
    USBD_PipeReceive(pdev, &hcdc->pipe, CDC_OUT_EP);
    return USBD_OK;
}

// Closes the endpoints before the interface lets go of its side and the state is freed. A repeated
// call finds the slot empty and skips the interface and the free.
uint8_t USBD_CDC_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_FunctionCloseEP(pdev, CDC_IN_EP);
    USBD_FunctionCloseEP(pdev, CDC_OUT_EP);
    USBD_FunctionCloseEP(pdev, CDC_CMD_EP);
    if (pdev->pClassData[USBD_CDC_SLOT] != nullptr) {
        if (fops(pdev) != nullptr) fops(pdev)->DeInit();
        USBD_static_free(pdev->pClassData[USBD_CDC_SLOT]);
        // From here USBD_CDC_GetState returns null, so later calls return early instead of using
        // freed memory.
        pdev->pClassData[USBD_CDC_SLOT] = nullptr;
    }
    return USBD_OK;
}

uint8_t USBD_CDC_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr) {
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
    UsbSetHandleCdc(pdev);
    switch (req->bmRequest & USB_REQ_TYPE_MASK) {
    case USB_REQ_TYPE_CLASS:
        return classRequest(pdev, hcdc, req);
    case USB_REQ_TYPE_STANDARD:
        // The core passes on the clear of a halted endpoint only, and answers it itself.
        if ((req->bmRequest & USB_REQ_RECIPIENT_MASK) == USB_REQ_RECIPIENT_ENDPOINT) {
            // The low byte of wIndex is the endpoint address, for example 0x82 for the data IN
            // endpoint. The callback gets the address whichever endpoint was cleared and has to
            // check it itself.
            if (req->bRequest == USB_REQ_CLEAR_FEATURE) UsbCdcHaltCleared(LOBYTE(req->wIndex));
            return USBD_OK;
        }
        return USBD_FunctionStdItfReq(pdev, req);
    default:
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
}

// Second half of a control write, run once the data armed by classRequest are in the buffer. An
// opcode of 0xFF means no class request is waiting for them.
uint8_t USBD_CDC_EP0_RxReady(USBD_HandleTypeDef* pdev) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr || hcdc->CmdOpCode == 0xFF) return USBD_OK;
    auto* data = reinterpret_cast<uint8_t*>(hcdc->data);
    // A write announced with fewer than 7 bytes leaves the stored line coding as it was, though
    // Control still receives it.
    if (hcdc->CmdOpCode == CDC_SET_LINE_CODING && hcdc->CmdLength >= CDC_LINE_CODING_SIZE) {
        std::memcpy(hcdc->LineCoding, data, CDC_LINE_CODING_SIZE);
    }
    if (fops(pdev) != nullptr) fops(pdev)->Control(hcdc->CmdOpCode, data, hcdc->CmdLength);
    hcdc->CmdOpCode = 0xFF;
    return USBD_OK;
}

uint8_t USBD_CDC_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    // Completions of other functions' endpoints may be routed here; only the data IN endpoint
    // ends a transmission.
    if (hcdc == nullptr || epnum != (CDC_IN_EP & 0x0F)) return USBD_OK;
    // TransmitCplt is optional and runs only when USBD_PipeDataIn returns true. The interface
    // pointer needs no test, as class state exists only if Init found one.
    if (USBD_PipeDataIn(pdev, &hcdc->pipe, CDC_IN_EP) && fops(pdev)->TransmitCplt != nullptr) {
        fops(pdev)->TransmitCplt(hcdc->pipe.TxBuffer, &hcdc->pipe.TxLength, epnum);
    }
    return USBD_OK;
}

uint8_t USBD_CDC_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc != nullptr && epnum == (CDC_IN_EP & 0x0F)) {
        USBD_PipeTakenBack(&hcdc->pipe);
    }
    return USBD_OK;
}

// CDC_OUT_EP has no direction bit, so it equals the endpoint number and needs no mask, unlike
// CDC_IN_EP (0x82 gives 2).
uint8_t USBD_CDC_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr || epnum != CDC_OUT_EP) return USBD_OK;
    // Cleared before Receive runs, so that the callback can call USBD_CDC_ReceivePacket on an idle
    // pipe. Nothing here arms the endpoint again; that is left to the interface.
    hcdc->pipe.RxState = 0;
    hcdc->pipe.RxLength = USBD_LL_GetRxDataSize(pdev, epnum);
    fops(pdev)->Receive(hcdc->pipe.RxBuffer, &hcdc->pipe.RxLength);
    return USBD_OK;
}

// Keeps the pointer, not a copy, so the interface must outlive its use by the class. It has to be
// registered before the host configures the device, or USBD_CDC_Init fails.
uint8_t USBD_CDC_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_CDC_ItfTypeDef* itf) {
    if (pdev == nullptr || itf == nullptr) return USBD_FAIL;
    pdev->pUserData[USBD_CDC_SLOT] = itf;
    return USBD_OK;
}

// Records pointer and length only; USBD_CDC_TransmitPacket starts the transfer. TxState is not
// consulted and TransmitCplt reports these same fields, so changing them during a transfer changes
// what the callback sees.
uint8_t USBD_CDC_SetTxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff, uint32_t length) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    hcdc->pipe.TxBuffer = pbuff;
    hcdc->pipe.TxLength = length;
    return USBD_OK;
}

// No size is passed, so the buffer must hold a full bulk packet.
uint8_t USBD_CDC_SetRxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr) return USBD_FAIL;
    hcdc->pipe.RxBuffer = pbuff;
    return USBD_OK;
}

uint8_t USBD_CDC_TransmitPacket(USBD_HandleTypeDef* pdev) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    return hcdc != nullptr ? USBD_PipeTransmit(pdev, &hcdc->pipe, CDC_IN_EP) : USBD_FAIL;
}

// Two cases are told apart by the length recorded for the IN endpoint: non-zero means a data
// transfer, which the pipe withdraws, and zero means the closing packet, handled here. With
// TxState 0 nothing is waiting and the result is USBD_FAIL.
uint8_t USBD_CDC_WithdrawPacket(USBD_HandleTypeDef* pdev) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    if (hcdc == nullptr || hcdc->pipe.TxState == 0) return USBD_FAIL;
    if (USBD_EndpointOf(pdev, CDC_IN_EP).total_length != 0) {
        return USBD_PipeWithdraw(pdev, &hcdc->pipe, CDC_IN_EP);
    }
    // Only the closing zero-length packet is left: the data it ends have reached the host.
    if (USBD_LL_WithdrawEP(pdev, CDC_IN_EP) != USBD_OK) return USBD_FAIL;
    // No completion follows a withdrawn packet, so the pipe has to be marked idle here or it would
    // stay busy.
    hcdc->pipe.TxState = 0;
    return USBD_OK;
}

uint8_t USBD_CDC_ReceivePacket(USBD_HandleTypeDef* pdev) {
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(pdev);
    return hcdc != nullptr ? USBD_PipeReceive(pdev, &hcdc->pipe, CDC_OUT_EP) : USBD_FAIL;
}
