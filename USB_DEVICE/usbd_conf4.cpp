// Port layer: the device core's USBD_LL_* operations over HAL_PCD_*, and the controller's event
// callbacks forwarded to the core.
#include "usbd_conf4.h"

#include <cstdlib>

#include "Error.h"
#include "STMTrace.h"
#include "Hal/Tick.h"
#include "usbd_core.h"

// Connects the USB device core to the OTG FS controller in both directions. Controller events
// arrive as HAL_PCD_* callbacks and go on to the core, while the core's USBD_LL_* calls become HAL
// operations whose results are translated to the core's status codes. The two handles find each
// other through their pData fields; USBD_LL_Init makes that link, so it must run before the other
// operations and before events are let in.
PCD_HandleTypeDef hpcd_USB_OTG_FS;

namespace {

// The sizes add up to 128 + 16 + 32 + 32 + 16 + 16 + 16 = 256 words, which leaves 64 spare;
// growing them beyond that stops the build.
static_assert(USBD_RX_FIFO_WORDS + USBD_TX_FIFO_WORDS[0] + USBD_TX_FIFO_WORDS[1] +
                      USBD_TX_FIFO_WORDS[2] + USBD_TX_FIFO_WORDS[3] + USBD_TX_FIFO_WORDS[4] +
                      USBD_TX_FIFO_WORDS[5] <=
                  320,
              "OTG FS FIFO RAM is 320 words");

PCD_HandleTypeDef* pcd(USBD_HandleTypeDef* pdev) {
    return static_cast<PCD_HandleTypeDef*>(pdev->pData);
}

USBD_HandleTypeDef* core(PCD_HandleTypeDef* hpcd) {
    return static_cast<USBD_HandleTypeDef*>(hpcd->pData);
}

}  // namespace

// HAL_ERROR and HAL_TIMEOUT both become USBD_FAIL. Busy stays distinct because Usbtmc_Transmit_IRQ
// answers it by withdrawing the pending transfer and sending again.
USBD_StatusTypeDef USBD_Get_USB_Status(HAL_StatusTypeDef hal_status) {
    switch (hal_status) {
    case HAL_OK: return USBD_OK;
    case HAL_BUSY: return USBD_BUSY;
    default: return USBD_FAIL;
    }
}

// ---- controller events ----

void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef* hpcd) {
    USBD_LL_SetupStage(core(hpcd), reinterpret_cast<uint8_t*>(hpcd->Setup));
}

void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    // The modulo keeps the index inside OUT_ep, while the core still gets the unreduced endpoint
    // number.
    USBD_LL_DataOutStage(core(hpcd), epnum, hpcd->OUT_ep[epnum % PCD_MAX_ENDPOINTS].xfer_buff);
}

void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum) {
    USBD_LL_DataInStage(core(hpcd), epnum, hpcd->IN_ep[epnum % PCD_MAX_ENDPOINTS].xfer_buff);
}

void HAL_PCD_SOFCallback(PCD_HandleTypeDef* hpcd) { USBD_LL_SOF(core(hpcd)); }

void HAL_PCD_ResetCallback(PCD_HandleTypeDef* hpcd) {
    // The device is full speed only; anything else means a wrong controller set-up.
    if (hpcd->Init.speed != PCD_SPEED_FULL) Error_Handler();
    USBD_LL_SetSpeed(core(hpcd), USBD_SPEED_FULL);
    USBD_LL_Reset(core(hpcd));
}

void HAL_PCD_SuspendCallback(PCD_HandleTypeDef* hpcd) { USBD_LL_Suspend(core(hpcd)); }

void HAL_PCD_ResumeCallback(PCD_HandleTypeDef* hpcd) { USBD_LL_Resume(core(hpcd)); }

void HAL_PCD_ConnectCallback(PCD_HandleTypeDef* hpcd) { USBD_LL_DevConnected(core(hpcd)); }

void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef* hpcd) { USBD_LL_DevDisconnected(core(hpcd)); }

// ---- operations ----

USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef* pdev) {
    // One controller is served, under id 0; another id is refused before either handle is touched.
    if (pdev->id != 0) return USBD_FAIL;
    hpcd_USB_OTG_FS.pData = pdev;
    pdev->pData = &hpcd_USB_OTG_FS;
    hpcd_USB_OTG_FS.Instance = USB_OTG_FS;
    hpcd_USB_OTG_FS.Init.dev_endpoints = 6;
    hpcd_USB_OTG_FS.Init.speed = PCD_SPEED_FULL;
    hpcd_USB_OTG_FS.Init.ep0_mps = USB_MAX_EP0_SIZE;
    hpcd_USB_OTG_FS.Init.dma_enable = 0;
    hpcd_USB_OTG_FS.Init.phy_itface = PCD_PHY_EMBEDDED;
    hpcd_USB_OTG_FS.Init.Sof_enable = 0;
    hpcd_USB_OTG_FS.Init.low_power_enable = 0;
    hpcd_USB_OTG_FS.Init.lpm_enable = 0;
    hpcd_USB_OTG_FS.Init.vbus_sensing_enable = 0;
    hpcd_USB_OTG_FS.Init.use_dedicated_ep1 = 0;
    if (HAL_PCD_Init(&hpcd_USB_OTG_FS) != HAL_OK) Error_Handler();
    // The core revision decides which of its known quirks the controller driver works around.
    TraceTrace(4, "USB core ID 0x%08lx", static_cast<unsigned long>(hpcd_USB_OTG_FS.core_id));
    // The receive FIFO comes first and the transmit FIFOs follow in ascending order, because the
    // HAL works out each start from the sizes set before it. Here FIFO 0 starts at word 128, FIFO
    // 1 at 144 and FIFO 2 at 176; another order would give overlapping or misplaced areas.
    if (HAL_PCDEx_SetRxFiFo(&hpcd_USB_OTG_FS, USBD_RX_FIFO_WORDS) != HAL_OK) Error_Handler();
    for (uint8_t fifo = 0; fifo < PCD_MAX_ENDPOINTS; ++fifo) {
        if (HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, fifo, USBD_TX_FIFO_WORDS[fifo]) != HAL_OK)
            Error_Handler();
    }
    return USBD_OK;
}

USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef* pdev) {
    return USBD_Get_USB_Status(HAL_PCD_DeInit(pcd(pdev)));
}

USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef* pdev) {
    return USBD_Get_USB_Status(HAL_PCD_Start(pcd(pdev)));
}

USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef* pdev) {
    return USBD_Get_USB_Status(HAL_PCD_Stop(pcd(pdev)));
}

USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t ep_type,
                                  uint16_t ep_mps) {
    // The core passes type before packet size and the HAL takes them the other way round. Both are
    // plain integers, so a mix-up would still compile.
    return USBD_Get_USB_Status(HAL_PCD_EP_Open(pcd(pdev), ep_addr, ep_mps, ep_type));
}

USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_Get_USB_Status(HAL_PCD_EP_Close(pcd(pdev), ep_addr));
}

USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_Get_USB_Status(HAL_PCD_EP_Flush(pcd(pdev), ep_addr));
}

USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_Get_USB_Status(HAL_PCD_EP_SetStall(pcd(pdev), ep_addr));
}

USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_Get_USB_Status(HAL_PCD_EP_ClrStall(pcd(pdev), ep_addr));
}

uint8_t USBD_LL_IsStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    PCD_HandleTypeDef* hpcd = pcd(pdev);
    uint8_t num = ep_addr & 0x7F;
    // Masking with 0x7F can leave a number up to 127, so this check must precede the array access;
    // an endpoint out of range reads as not stalled. For 0x84 the number is 4 and bit 7 selects
    // IN_ep.
    if (num >= PCD_MAX_ENDPOINTS) return 0;
    return (ep_addr & 0x80) != 0 ? hpcd->IN_ep[num].is_stall : hpcd->OUT_ep[num].is_stall;
}

USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef* pdev, uint8_t dev_addr) {
    return USBD_Get_USB_Status(HAL_PCD_SetAddress(pcd(pdev), dev_addr));
}

USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t* pbuf,
                                    uint32_t size) {
    // Setting bit 7 fixes the IN direction whatever the caller passes: 0x01 and 0x81 both address
    // 0x81.
    return USBD_Get_USB_Status(HAL_PCD_EP_Transmit(pcd(pdev), ep_addr | 0x80, pbuf, size));
}

USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef* pdev, uint8_t ep_addr,
                                          uint8_t* pbuf, uint32_t size) {
    return USBD_Get_USB_Status(HAL_PCD_EP_Receive(pcd(pdev), ep_addr & 0x7F, pbuf, size));
}

uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return HAL_PCD_EP_GetRxCount(pcd(pdev), ep_addr & 0x7F);
}

USBD_StatusTypeDef USBD_LL_WithdrawEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr) {
    return USBD_Get_USB_Status(HAL_PCD_EP_Withdraw(pcd(pdev), ep_addr | 0x80));
}

void USBD_LL_Delay(uint32_t ms) { HAL_Delay(ms); }

// A request for 5 bytes gives (5 + 3) / 4 = 2 words, so 8 bytes. The result is nullptr when the
// heap is exhausted, and USBD_USBTMC_Init relies on the zeroing when it tests RxBuffer.
void* USBD_static_malloc(size_t size) {
    // Whole 32-bit words, zeroed.
    return std::calloc((size + 3) / 4, 4);
}

void USBD_static_free(void* p) { std::free(p); }
