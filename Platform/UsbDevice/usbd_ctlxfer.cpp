// Control transfer stages on endpoint 0. The controller moves a whole data stage per call (it
// splits it into packets), so each stage is one transmit or one receive.
#include "usbd_core.h"

USBD_StatusTypeDef USBD_CtlSendData(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len) {
    // Never more than the host asked for: extra bytes would overrun its data stage.
    uint32_t wanted = pdev->request.wLength;
    // A request without data stage gets its status stage instead.
    if (wanted == 0) return USBD_CtlSendStatus(pdev);
    // An answer to a request whose data stage goes the other way is a request error.
    if ((pdev->request.bmRequest & USB_REQ_DIR_IN) == 0) {
        USBD_CtlError(pdev, &pdev->request);
        return USBD_FAIL;
    }
    if (len > wanted) len = wanted;
    USBD_StatusTypeDef ret = USBD_LL_Transmit(pdev, 0x00, buf, len);
    if (ret != USBD_OK) return ret;
    pdev->ep0_state = USBD_EP0_DATA_IN;
    pdev->ep_in[0].total_length = len;
    pdev->ep_in[0].rem_length = 0;
    pdev->ep_in[0].pbuffer = buf;
    pdev->ep0_zlp_pending = (len < wanted && len != 0 && len % USB_MAX_EP0_SIZE == 0) ? 1 : 0;
    return USBD_OK;
}

USBD_StatusTypeDef USBD_CtlContinueSendData(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len) {
    return USBD_LL_Transmit(pdev, 0x00, buf, len);
}

USBD_StatusTypeDef USBD_CtlPrepareRx(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len) {
    if ((pdev->request.bmRequest & USB_REQ_DIR_IN) != 0) {
        USBD_CtlError(pdev, &pdev->request);
        return USBD_FAIL;
    }
    if (len > pdev->request.wLength) len = pdev->request.wLength;
    pdev->ep0_state = USBD_EP0_DATA_OUT;
    pdev->ep_out[0].total_length = len;
    pdev->ep_out[0].rem_length = len;
    pdev->ep_out[0].pbuffer = buf;
    return USBD_LL_PrepareReceive(pdev, 0x00, buf, len);
}

USBD_StatusTypeDef USBD_CtlContinueRx(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len) {
    pdev->ep0_state = USBD_EP0_DATA_OUT;
    pdev->ep_out[0].pbuffer = buf;
    return USBD_LL_PrepareReceive(pdev, 0x00, buf, len);
}

USBD_StatusTypeDef USBD_CtlSendStatus(USBD_HandleTypeDef* pdev) {
    pdev->ep0_state = USBD_EP0_STATUS_IN;
    return USBD_LL_Transmit(pdev, 0x00, nullptr, 0);
}

USBD_StatusTypeDef USBD_CtlReceiveStatus(USBD_HandleTypeDef* pdev) {
    pdev->ep0_state = USBD_EP0_STATUS_OUT;
    return USBD_LL_PrepareReceive(pdev, 0x00, nullptr, 0);
}

void USBD_CtlError(USBD_HandleTypeDef* pdev, usb_setup_req* req) {
    USBD_LL_StallEP(pdev, 0x80);
    USBD_LL_StallEP(pdev, 0x00);
    pdev->ep0_state = USBD_EP0_STALL;
}

uint32_t USBD_GetRxCount(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_LL_GetRxDataSize(pdev, ep_addr);
}
