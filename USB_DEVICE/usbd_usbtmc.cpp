// USBTMC class over the device core.
#include "usbd_usbtmc.h"

#include "STMTrace.h"
#include "UsbEntry.h"
#include "usbd_core.h"

namespace {

// Answers of the standard interface requests; sent after the call returns.
uint8_t s_ifStatus[2];
uint8_t s_altSetting;

USBD_USBTMC_ItfTypeDef* fops(USBD_HandleTypeDef* pdev) {
    return static_cast<USBD_USBTMC_ItfTypeDef*>(pdev->pUserData[USBD_USBTMC_SLOT]);
}

uint16_t dataPacketSize(USBD_HandleTypeDef* pdev) {
    return pdev->dev_speed == USBD_SPEED_HIGH ? USBTMC_DATA_HS_MAX_PACKET_SIZE
                                              : USBTMC_DATA_FS_MAX_PACKET_SIZE;
}

USBD_EndpointTypeDef& bookkeeping(USBD_HandleTypeDef* pdev, uint8_t addr) {
    return (addr & 0x80) != 0 ? pdev->ep_in[addr & 0x0F] : pdev->ep_out[addr & 0x0F];
}

void openEp(USBD_HandleTypeDef* pdev, uint8_t addr, uint8_t type, uint16_t mps, uint8_t interval) {
    USBD_LL_OpenEP(pdev, addr, type, mps);
    USBD_EndpointTypeDef& ep = bookkeeping(pdev, addr);
    ep.is_used = 1;
    ep.maxpacket = mps;
    ep.bInterval = interval;
    ep.total_length = 0;
}

void closeEp(USBD_HandleTypeDef* pdev, uint8_t addr) {
    USBD_LL_CloseEP(pdev, addr);
    bookkeeping(pdev, addr) = USBD_EndpointTypeDef{};
}

uint8_t standardRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    bool configured = pdev->dev_state == USBD_STATE_CONFIGURED;
    switch (req->bRequest) {
    case USB_REQ_GET_STATUS:
        if (!configured) break;
        s_ifStatus[0] = 0;
        s_ifStatus[1] = 0;
        USBD_CtlSendData(pdev, s_ifStatus, 2);
        return USBD_OK;
    case USB_REQ_GET_INTERFACE:
        if (!configured) break;
        s_altSetting = 0;
        USBD_CtlSendData(pdev, &s_altSetting, 1);
        return USBD_OK;
    case USB_REQ_SET_INTERFACE:
        if (!configured) break;
        return USBD_OK;
    case USB_REQ_CLEAR_FEATURE:
        return USBD_OK;
    default:
        break;
    }
    USBD_CtlError(pdev, req);
    return USBD_FAIL;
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
};

USBD_USBTMC_HandleTypeDef* USBD_USBTMC_GetState(USBD_HandleTypeDef* pdev) {
    return pdev != nullptr
               ? static_cast<USBD_USBTMC_HandleTypeDef*>(pdev->pClassData[USBD_USBTMC_SLOT])
               : nullptr;
}

uint8_t USBD_USBTMC_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    USBD_USBTMC_ItfTypeDef* itf = fops(pdev);
    if (itf == nullptr) return USBD_FAIL;
    auto* h = static_cast<USBD_USBTMC_HandleTypeDef*>(
        USBD_static_malloc(sizeof(USBD_USBTMC_HandleTypeDef)));
    if (h == nullptr) return USBD_EMEM;
    pdev->pClassData[USBD_USBTMC_SLOT] = h;

    uint16_t mps = dataPacketSize(pdev);
    openEp(pdev, USBTMC_IN_EP, USBD_EP_TYPE_BULK, mps, 0);
    openEp(pdev, USBTMC_OUT_EP, USBD_EP_TYPE_BULK, mps, 0);
    openEp(pdev, USBTMC_IRQ_EP, USBD_EP_TYPE_INTR, USBTMC_IRQ_PACKET_SIZE, USBTMC_IRQ_BINTERVAL);

    itf->Init();
    h->TxState = 0;
    h->RxState = 0;
    // Without a receive buffer the function cannot run: undo the set-up, nothing stays open.
    if (h->RxBuffer == nullptr) {
        USBD_USBTMC_DeInit(pdev, cfgidx);
        return USBD_EMEM;
    }
    USBD_LL_PrepareReceive(pdev, USBTMC_OUT_EP, h->RxBuffer, mps);
    return USBD_OK;
}

uint8_t USBD_USBTMC_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx) {
    closeEp(pdev, USBTMC_IN_EP);
    closeEp(pdev, USBTMC_OUT_EP);
    closeEp(pdev, USBTMC_IRQ_EP);
    if (pdev->pClassData[USBD_USBTMC_SLOT] != nullptr) {
        if (fops(pdev) != nullptr) fops(pdev)->DeInit();
        USBD_static_free(pdev->pClassData[USBD_USBTMC_SLOT]);
        pdev->pClassData[USBD_USBTMC_SLOT] = nullptr;
    }
    return USBD_OK;
}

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
        return standardRequest(pdev, req);
    default:
        USBD_CtlError(pdev, req);
        return USBD_FAIL;
    }
}

uint8_t USBD_USBTMC_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr || epnum != (USBTMC_IN_EP & 0x0F)) return USBD_OK;
    USBD_EndpointTypeDef& ep = pdev->ep_in[epnum];
    // A transfer of whole packets needs a zero-length packet to end it for the host.
    if (ep.total_length != 0 && ep.maxpacket != 0 && ep.total_length % ep.maxpacket == 0) {
        ep.total_length = 0;
        USBD_LL_Transmit(pdev, USBTMC_IN_EP, nullptr, 0);
        return USBD_OK;
    }
    ep.total_length = 0;
    h->TxState = 0;
    if (fops(pdev) != nullptr && fops(pdev)->TransmitCplt != nullptr) {
        fops(pdev)->TransmitCplt(h->TxBuffer, &h->TxLength, epnum);
    }
    return USBD_OK;
}

uint8_t USBD_USBTMC_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr || epnum != USBTMC_OUT_EP) return USBD_OK;
    h->RxLength = USBD_LL_GetRxDataSize(pdev, epnum);
    if (fops(pdev) != nullptr) fops(pdev)->Receive(h->RxBuffer, &h->RxLength);
    return USBD_OK;
}

uint8_t USBD_USBTMC_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_USBTMC_ItfTypeDef* itf) {
    if (pdev == nullptr || itf == nullptr) return USBD_FAIL;
    pdev->pUserData[USBD_USBTMC_SLOT] = itf;
    return USBD_OK;
}

uint8_t USBD_USBTMC_SetTxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff, uint32_t length) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    h->TxBuffer = pbuff;
    h->TxLength = length;
    return USBD_OK;
}

uint8_t USBD_USBTMC_SetRxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    h->RxBuffer = pbuff;
    return USBD_OK;
}

uint8_t USBD_USBTMC_TransmitPacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    if (h->TxState != 0) return USBD_BUSY;
    h->TxState = 1;
    pdev->ep_in[USBTMC_IN_EP & 0x0F].total_length = h->TxLength;
    USBD_StatusTypeDef ret = USBD_LL_Transmit(pdev, USBTMC_IN_EP, h->TxBuffer, h->TxLength);
    if (ret != USBD_OK) {
        h->TxState = 0;
        pdev->ep_in[USBTMC_IN_EP & 0x0F].total_length = 0;
    }
    return ret;
}

uint8_t USBD_USBTMC_ReceivePacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    return USBD_LL_PrepareReceive(pdev, USBTMC_OUT_EP, h->RxBuffer, dataPacketSize(pdev));
}

uint8_t USBD_USBTMC_WithdrawPacket(USBD_HandleTypeDef* pdev) {
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(pdev);
    if (h == nullptr) return USBD_FAIL;
    USBD_EndpointTypeDef& ep = pdev->ep_in[USBTMC_IN_EP & 0x0F];
    // Nothing in progress, or only the closing zero-length packet of a transfer the host has
    // taken whole: nothing to take back.
    if (h->TxState == 0 || ep.total_length == 0) return USBD_FAIL;
    if (USBD_LL_WithdrawEP(pdev, USBTMC_IN_EP) != USBD_OK) return USBD_FAIL;
    ep.total_length = 0;
    h->TxState = 0;
    return USBD_OK;
}
