// Interface layer of the USBTMC function: buffers, the interface table, and the send operations
// of the firmware's USBTMC transport.
#include "usbd_usbtmc_if.h"

#include "Hal/CriticalSection.h"
#include "usbd_composite.h"
#include "usbd_conf4.h"
#include "usbd_function.h"
#include "usbd_core.h"

inline constexpr uint32_t USBTMC_RX_DATA_SIZE = 2048;
static_assert(USBTMC_RX_DATA_SIZE >= 2 * USB_HS_MAX_PACKET_SIZE, "two packets of receive buffer");
inline constexpr uint32_t USBTMC_TX_DATA_SIZE = 2048;

uint8_t Usbtmc_UserRxBufferFS[USBTMC_RX_DATA_SIZE];
uint8_t Usbtmc_UserTxBufferFS[USBTMC_TX_DATA_SIZE];

USBD_USBTMC_ItfTypeDef USBD_USBTMC_Interface_fops_FS = {
    USBTMC_Init_FS, USBTMC_DeInit_FS, USBTMC_Control_FS, USBTMC_Receive_FS, USBTMC_TransmitCplt_FS,
};

int8_t USBTMC_Init_FS(void) {
    USBD_USBTMC_SetTxBuffer(&hUsbDeviceFS, Usbtmc_UserTxBufferFS, 0);
    USBD_USBTMC_SetRxBuffer(&hUsbDeviceFS, Usbtmc_UserRxBufferFS);
    return USBD_OK;
}

int8_t USBTMC_DeInit_FS(void) {
    UsbEndUsbtmcFunction();
    return USBD_OK;
}

int8_t USBTMC_Control_FS(uint8_t cmd, uint8_t* pbuf, uint16_t length) { return USBD_OK; }

int8_t USBTMC_Receive_FS(uint8_t* pbuf, uint32_t* len) {
    // Handed on before re-arming: a packet the command queue cannot take whole stays in the
    // buffer, and Bulk-OUT unarmed (the host NAKed) until the main loop has taken the rest and
    // resumes reception (Usbtmc_Receive_Resume).
    if (UsbHandleReceiveUsbtmc(pbuf, *len) == UsbPacketHeld) return USBD_OK;
    USBD_USBTMC_SetRxBuffer(&hUsbDeviceFS, UsbdOtherRxHalf(Usbtmc_UserRxBufferFS, pbuf));
    USBD_USBTMC_ReceivePacket(&hUsbDeviceFS);
    return USBD_OK;
}

int8_t USBTMC_TransmitCplt_FS(uint8_t* pbuf, uint32_t* len, uint8_t epnum) { return USBD_OK; }

// The send operations run in the main loop as well: the USB interrupt is masked so that a bus
// reset cannot free the class state under them.

uint8_t Usbtmc_Transmit_GetState(void) {
    CriticalSection cs;
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(&hUsbDeviceFS);
    return h != nullptr && h->pipe.TxState != 0 ? 1 : 0;
}

uint8_t USBTMC_Transmit_FS(uint8_t* buf, uint16_t len) {
    CriticalSection cs;
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(&hUsbDeviceFS);
    if (h == nullptr) return USBD_FAIL;
    if (h->pipe.TxState != 0) return USBD_BUSY;
    USBD_USBTMC_SetTxBuffer(&hUsbDeviceFS, buf, len);
    return USBD_USBTMC_TransmitPacket(&hUsbDeviceFS);
}

uint8_t Usbtmc_Transmit_IRQ(uint8_t* buf, uint16_t len) {
    CriticalSection cs;
    if (USBD_USBTMC_GetState(&hUsbDeviceFS) == nullptr) return USBD_FAIL;
    hUsbDeviceFS.ep_in[USBTMC_IRQ_EP & 0x0F].total_length = len;
    USBD_StatusTypeDef ret = USBD_LL_Transmit(&hUsbDeviceFS, USBTMC_IRQ_EP, buf, len);
    // A notification the host has not come for yet gives way to the newer one: a host that
    // polls the endpoint only when it reads the status byte must find that answer, not an
    // old service request.
    if (ret == USBD_BUSY && USBD_LL_WithdrawEP(&hUsbDeviceFS, USBTMC_IRQ_EP) == USBD_OK) {
        ret = USBD_LL_Transmit(&hUsbDeviceFS, USBTMC_IRQ_EP, buf, len);
    }
    return ret;
}

uint16_t Usbtmc_PacketSize(void) { return USBD_BulkPacketSize(&hUsbDeviceFS); }

void Usbtmc_Receive_Resume(void) {
    CriticalSection cs;
    USBD_USBTMC_HandleTypeDef* h = USBD_USBTMC_GetState(&hUsbDeviceFS);
    if (h != nullptr) USBD_PipeResumeReceive(&hUsbDeviceFS, &h->pipe, USBTMC_OUT_EP);
}

uint8_t Usbtmc_Transmit_Withdraw(void) {
    CriticalSection cs;
    return USBD_USBTMC_WithdrawPacket(&hUsbDeviceFS);
}
