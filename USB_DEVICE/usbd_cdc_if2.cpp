// Interface layer of the CDC function: buffers, the interface table, and the send operation of
// the firmware's CDC transport. Line settings and control lines are accepted and ignored.
#include "usbd_cdc_if2.h"

#include "Hal/CriticalSection.h"
#include "usbd_cdc.h"
#include "usbd_composite.h"
#include "usbd_conf4.h"
#include "usbd_function.h"

inline constexpr uint32_t APP_RX_DATA_SIZE = 2048;
static_assert(APP_RX_DATA_SIZE >= 2 * USB_HS_MAX_PACKET_SIZE, "two packets of receive buffer");
inline constexpr uint32_t APP_TX_DATA_SIZE = 2048;

uint8_t Cdc_UserRxBufferFS[APP_RX_DATA_SIZE];
uint8_t Cdc_UserTxBufferFS[APP_TX_DATA_SIZE];

USBD_CDC_ItfTypeDef USBD_CDC_Interface_fops_FS = {
    CDC_Init_FS, CDC_DeInit_FS, CDC_Control_FS, CDC_Receive_FS, CDC_TransmitCplt_FS,
};

int8_t CDC_Init_FS(void) {
    USBD_CDC_SetTxBuffer(&hUsbDeviceFS, Cdc_UserTxBufferFS, 0);
    USBD_CDC_SetRxBuffer(&hUsbDeviceFS, Cdc_UserRxBufferFS);
    return USBD_OK;
}

int8_t CDC_DeInit_FS(void) {
    // The piece on the endpoint went with it; then the session's replies and input go too.
    UsbEndCdcFunction();
    return USBD_OK;
}

int8_t CDC_Control_FS(uint8_t cmd, uint8_t* pbuf, uint16_t length) { return USBD_OK; }

int8_t CDC_Receive_FS(uint8_t* pbuf, uint32_t* len) {
    // Handed on before re-arming: a packet the command queue cannot take whole stays in the
    // buffer, and the OUT endpoint unarmed (the host NAKed) until the main loop has taken the
    // rest and resumes reception (CDC_Receive_Resume).
    if (UsbHandleReceiveCdc(pbuf, *len) == UsbPacketHeld) return USBD_OK;
    USBD_CDC_SetRxBuffer(&hUsbDeviceFS, UsbdOtherRxHalf(Cdc_UserRxBufferFS, pbuf));
    USBD_CDC_ReceivePacket(&hUsbDeviceFS);
    return USBD_OK;
}

int8_t CDC_TransmitCplt_FS(uint8_t* pbuf, uint32_t* len, uint8_t epnum) { return USBD_OK; }

void CDC_Receive_Resume(void) {
    CriticalSection cs;
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(&hUsbDeviceFS);
    if (hcdc != nullptr) USBD_PipeResumeReceive(&hUsbDeviceFS, &hcdc->pipe, CDC_OUT_EP);
}

uint8_t CDC_Transmit_FS(uint8_t* buf, uint16_t len) {
    // Runs in the main loop: the USB interrupt is masked so that a bus reset cannot free the
    // class state under it.
    CriticalSection cs;
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(&hUsbDeviceFS);
    if (hcdc == nullptr) return USBD_FAIL;
    if (hcdc->pipe.TxState != 0) return USBD_BUSY;
    USBD_CDC_SetTxBuffer(&hUsbDeviceFS, buf, len);
    return USBD_CDC_TransmitPacket(&hUsbDeviceFS);
}

uint8_t CDC_Transmit_GetState(void) {
    CriticalSection cs;
    USBD_CDC_HandleTypeDef* hcdc = USBD_CDC_GetState(&hUsbDeviceFS);
    if (hcdc == nullptr || hcdc->pipe.TxState == 0) return CdcIdle;
    return USBD_EndpointOf(&hUsbDeviceFS, CDC_IN_EP).total_length != 0 ? CdcDataPending
                                                                         : CdcZlpPending;
}

uint8_t CDC_Transmit_Withdraw(void) {
    CriticalSection cs;
    return USBD_CDC_WithdrawPacket(&hUsbDeviceFS);
}
