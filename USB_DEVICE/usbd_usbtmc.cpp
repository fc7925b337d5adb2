// USBTMC class over the device core.
#include "usbd_usbtmc.h"

#include "STMTrace.h"
#include "usbd_core.h"

namespace {

// The interface table sits in this function's own slot, as the device handle is shared with the
// CDC function. Null until USBD_USBTMC_RegisterInterface has run.
USBD_USBTMC_ItfTypeDef* fops(USBD_HandleTypeDef* pdev) {
    return static_cast<USBD_USBTMC_ItfTypeDef*>(pdev->pUserData[USBD_USBTMC_SLOT]);
}

}  // namespace

USBD_ClassTypeDef USBD_USBTMC = {
    USBD_USBTMC_Init,
    USBD_USBTMC_DeInit,
    USBD_USBTMC_Setup,
    nullptr,
    nullptr,
    USBD_USBTMC_DataIn,
    USBD_USBTMC_DataOut,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    USBD_USBTMC_DataInTakenBack,
};

// Null means the function is not configured: the state exists only from Init to DeInit. The entry
// points below test for this first, so a late event or call finds nothing to act on.
USBD_USBTMC_HandleTypeDef* USBD_USBTMC_GetState(USBD_HandleTypeDef* pdev) {
    return pdev != nullptr
               ? static_cast<USBD_USBTMC_HandleTypeDef*>(pdev->pClassData[USBD_USBTMC_SLOT])
               : nullptr;
}

// A missing interface table or failed allocation returns before any endpoint is opened, so there
// is nothing to undo in those two cases.
uint8_t USBD_USBTMC_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_USBTMC_ItfTypeDef* itf = fops(pdev);
    if (itf == nullptr) return USBD_FAIL;
    auto* h = static_cast<USBD_USBTMC_HandleTypeDef*>(
        USBD_static_malloc(sizeof(USBD_USBTMC_HandleTypeDef)));
    if (h == nullptr) return USBD_EMEM;
    // Stored before itf->Init(), because USBD_USBTMC_SetRxBuffer finds the state through this slot
    // and fails while it is null.
    pdev->pClassData[USBD_USBTMC_SLOT] = h;

    uint16_t mps = USBD_BulkPacketSize(pdev);
    USBD_FunctionOpenEP(pdev, USBTMC_IN_EP, USBD_EP_TYPE_BULK, mps, 0);
    USBD_FunctionOpenEP(pdev, USBTMC_OUT_EP, USBD_EP_TYPE_BULK, mps, 0);
    USBD_FunctionOpenEP(pdev, USBTMC_IRQ_EP, USBD_EP_TYPE_INTR, USBTMC_IRQ_PACKET_SIZE,
                        USBTMC_IRQ_BINTERVAL);

    itf->Init();
    h->pipe.TxState = 0;
    h->pipe.RxState = 0;
    // Without a receive buffer the function cannot run: undo the set-up, nothing stays open.
    if (h->pipe.RxBuffer == nullptr) {
        USBD_USBTMC_DeInit(pdev, cfgidx);
        return USBD_EMEM;
    }
    // Arms the first OUT packet only. USBD_USBTMC_DataOut does not arm the next one itself; that
    // takes a call of USBD_USBTMC_ReceivePacket.
    USBD_PipeReceive(pdev, &h->pipe, USBTMC_OUT_EP);
    return USBD_OK;
}

// May run when the function was never set up or is already closed: the endpoints are closed again,
// but the null slot keeps the interface's DeInit and the free from running twice.
uint8_t USBD_USBTMC_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_FunctionCloseEP(pdev, USBTMC_IN_EP);
    USBD_FunctionCloseEP(pdev, USBTMC_OUT_EP);
    USBD_FunctionCloseEP(pdev, USBTMC_IRQ_EP);
    if (pdev->pClassData[USBD_USBTMC_SLOT] != nullptr) {
        // Called while the class state still exists, so the interface layer can still reach it;
        // only then is the memory freed and the slot cleared.
        if (fops(pdev) != nullptr) fops(pdev)->DeInit();
        USBD_static_free(pdev->pClassData[USBD_USBTMC_SLOT]);
        pdev->pClassData[USBD_USBTMC_SLOT] = nullptr;
    }
    return USBD_OK;
}

// The type bits of bmRequest choose the path: 0xA1 masked with 0x60 gives 0x20, a class request.
// Its handler gets the request and answers it; the return value here is USBD_OK whatever the
// handler did.
uint8_t USBD_USBTMC_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    if (USBD_USBTMC_GetState(pdev) == nullptr) return USBD_FAIL;
    UsbSetHandleUsbtmc(pdev);
    switch (req->bmRequest & USB_REQ_TYPE_MASK) {
    case USB_REQ_TYPE_CLASS:
        TraceTrace(6, "USBD_Usbtmc_Setup class request: %d length %d", req->bRequest,
                   req->wLength);
        UsbHandleUsbtmcClassRequest(pdev, req);
        return USBD_OK;
    case USB_REQ_TYPE_STANDARD:
        // The core passes on the clear of a halted endpoint only, and answers it itself.
        if ((req->bmRequest & USB_REQ_RECIPIENT_MASK) == USB_REQ_RECIPIENT_ENDPOINT) {
            // The low byte of wIndex is the endpoint address with its direction bit, so 0x0081
            // reports bulk IN 0x81 and 0x0001 bulk OUT 0x01.
            if (req->bRequest == USB_REQ_CLEAR_FEATURE) UsbUsbtmcHaltCleared(LOBYTE(req->wIndex));
            return USBD_OK;
        }
        return USBD_FunctionStdItfReq(pdev, req);
    default:
        // Vendor and reserved request types are refused with a stall on endpoint 0.
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
}

uint8_t USBD_USBTMC_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    // IN events carry the endpoint number without the direction bit, hence the mask: 0x81 becomes
    // 1.
    if (h == nullptr || epnum != (USBTMC_IN_EP & 0x0F)) return USBD_OK;
    // TransmitCplt waits until USBD_PipeDataIn reports true; an event for which it returns false
    // is not announced as a completed transfer.
    if (USBD_PipeDataIn(pdev, &h->pipe, USBTMC_IN_EP) && fops(pdev)->TransmitCplt != nullptr) {
        fops(pdev)->TransmitCplt(h->pipe.TxBuffer, &h->pipe.TxLength, epnum);
    }
    return USBD_OK;
}

// Updates the pipe alone. TransmitCplt is not called, since a transfer taken back was not
// delivered.
uint8_t USBD_USBTMC_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h != nullptr && epnum == (USBTMC_IN_EP & 0x0F)) {
        USBD_PipeTakenBack(&h->pipe);
    }
    return USBD_OK;
}

uint8_t USBD_USBTMC_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr || epnum != USBTMC_OUT_EP) return USBD_OK;
    // Cleared before Receive is called, so the callback finds the pipe idle and can arm the
    // endpoint again from within.
    h->pipe.RxState = 0;
    h->pipe.RxLength = USBD_LL_GetRxDataSize(pdev, epnum);
    fops(pdev)->Receive(h->pipe.RxBuffer, &h->pipe.RxLength);
    return USBD_OK;
}

// Must come before the host configures the device, as USBD_USBTMC_Init fails without a table.
uint8_t USBD_USBTMC_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_USBTMC_ItfTypeDef* itf) {
    if (pdev == nullptr || itf == nullptr) return USBD_FAIL;
    pdev->pUserData[USBD_USBTMC_SLOT] = itf;
    return USBD_OK;
}

// Stores pointer and length without copying or sending, so the buffer must stay valid until the
// transfer ends. TransmitCplt is later given these same fields; changing them during a transfer
// changes what it is told.
uint8_t USBD_USBTMC_SetTxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff, uint32_t length) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    h->pipe.TxBuffer = pbuff;
    h->pipe.TxLength = length;
    return USBD_OK;
}

// No size is passed, so the buffer must have room for a whole bulk packet. The interface's Init
// has to set one, or USBD_USBTMC_Init undoes the set-up and returns USBD_EMEM.
uint8_t USBD_USBTMC_SetRxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    h->pipe.RxBuffer = pbuff;
    return USBD_OK;
}

// Sends what USBD_USBTMC_SetTxBuffer stored last, so that call comes first.
uint8_t USBD_USBTMC_TransmitPacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    return h != nullptr ? USBD_PipeTransmit(pdev, &h->pipe, USBTMC_IN_EP) : USBD_FAIL;
}

// Receives into the buffer set last; to switch buffers, call USBD_USBTMC_SetRxBuffer before this.
uint8_t USBD_USBTMC_ReceivePacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    return h != nullptr ? USBD_PipeReceive(pdev, &h->pipe, USBTMC_OUT_EP) : USBD_FAIL;
}

// USBD_FAIL here can also mean that the function is not configured and there was nothing to
// withdraw.
uint8_t USBD_USBTMC_WithdrawPacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    return h != nullptr ? USBD_PipeWithdraw(pdev, &h->pipe, USBTMC_IN_EP) : USBD_FAIL;
}
