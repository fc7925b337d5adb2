// Pieces every function shares: endpoints, the bulk pipe, standard interface requests.
#include "usbd_function.h"

#include "usbd_core.h"

namespace {

// Answers of the standard interface requests; sent after the call returns.
uint8_t s_ifStatus[2];
uint8_t s_altSetting;

}  // namespace

// Bit 7 selects the direction and the low four bits the number: 0x82 gives ep_in[2], 0x02 gives
// ep_out[2]. The mask limits the index to 0..15, which fits the 16-entry tables.
USBD_EndpointTypeDef& USBD_EndpointOf(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    uint8_t num = ep_addr & 0x0F;
    return (ep_addr & 0x80) != 0 ? pdev->ep_in[num] : pdev->ep_out[num];
}

void USBD_FunctionOpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t type, uint16_t mps,
                         uint8_t interval) {
    USBD_LL_OpenEP(pdev, ep_addr, type, mps);
    USBD_EndpointTypeDef& ep = USBD_EndpointOf(pdev, ep_addr);
    // Wipes a total_length left from earlier use, which USBD_PipeDataIn and USBD_PipeWithdraw
    // would take for a running transfer.
    ep = USBD_EndpointTypeDef{};
    ep.is_used = 1;
    ep.maxpacket = mps;
    ep.bInterval = interval;
}

void USBD_FunctionCloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    USBD_LL_CloseEP(pdev, ep_addr);
    USBD_EndpointOf(pdev, ep_addr) = USBD_EndpointTypeDef{};
}

uint16_t USBD_BulkPacketSize(USBD_HandleTypeDef* pdev) {
    return pdev->dev_speed == USBD_SPEED_HIGH ? USB_HS_MAX_PACKET_SIZE : USB_FS_MAX_PACKET_SIZE;
}

USBD_StatusTypeDef USBD_PipeTransmit(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in) {
    if (pipe->TxState != 0) return USBD_BUSY;
    // The busy flag and length are set before the transmit because USBD_PipeDataIn relies on both
    // at completion. A refused transmit undoes them, so the caller can try again.
    pipe->TxState = 1;
    USBD_EndpointTypeDef& ep = USBD_EndpointOf(pdev, ep_in);
    ep.total_length = pipe->TxLength;
    USBD_StatusTypeDef ret = USBD_LL_Transmit(pdev, ep_in, pipe->TxBuffer, pipe->TxLength);
    if (ret != USBD_OK) {
        pipe->TxState = 0;
        ep.total_length = 0;
    }
    return ret;
}

bool USBD_PipeDataIn(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in) {
    USBD_EndpointTypeDef& ep = USBD_EndpointOf(pdev, ep_in);
    // A transfer of whole packets needs a zero-length packet to end it for the host.
    if (ep.total_length != 0 && ep.maxpacket != 0 && ep.total_length % ep.maxpacket == 0) {
        // Zero marks that only the closing packet is left. With 64-byte packets, 128 bytes take
        // this branch and the pipe stays busy; the empty packet's completion then finds zero and
        // frees it. A 100-byte transfer ends on a short packet and frees the pipe at once.
        ep.total_length = 0;
        USBD_LL_Transmit(pdev, ep_in, nullptr, 0);
        return false;
    }
    ep.total_length = 0;
    pipe->TxState = 0;
    return true;
}

USBD_StatusTypeDef USBD_PipeWithdraw(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in) {
    USBD_EndpointTypeDef& ep = USBD_EndpointOf(pdev, ep_in);
    // Nothing in progress, or only the closing zero-length packet of a transfer the host has
    // taken whole: nothing to take back.
    if (pipe->TxState == 0 || ep.total_length == 0) return USBD_FAIL;
    if (USBD_LL_WithdrawEP(pdev, ep_in) != USBD_OK) return USBD_FAIL;
    // No completion follows a withdrawn transfer, so the pipe must be freed here or it would stay
    // busy.
    ep.total_length = 0;
    pipe->TxState = 0;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_PipeReceive(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_out) {
    pipe->RxState = 1;
    return USBD_LL_PrepareReceive(pdev, ep_out, pipe->RxBuffer, USBD_BulkPacketSize(pdev));
}

USBD_StatusTypeDef USBD_PipeResumeReceive(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe,
                                          uint8_t ep_out) {
    return pipe->RxState != 0 ? USBD_OK : USBD_PipeReceive(pdev, pipe, ep_out);
}

// Alternates between two halves, so one can be read while the other receives. The halves are 512
// bytes apart at every speed, so the buffer must hold 1024 bytes.
uint8_t* UsbdOtherRxHalf(uint8_t* buffer, uint8_t* received) {
    return received == buffer ? buffer + USB_HS_MAX_PACKET_SIZE : buffer;
}

uint8_t USBD_FunctionStdItfReq(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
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
        // Every interface has alternate setting 0 only.
        if (!configured || req->wValue != 0) break;
        return USBD_OK;
    case USB_REQ_CLEAR_FEATURE:
        return USBD_OK;
    default:
        break;
    }
    USBD_CtlError(pdev, req);
    return USBD_FAIL;
}
