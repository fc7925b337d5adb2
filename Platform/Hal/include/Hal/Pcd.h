// USB OTG FS device controller (PCD): endpoint operations going down, bus and transfer events
// coming up. The device core (Platform/UsbDevice, through USB_DEVICE/usbd_conf4) is the only
// caller. Two backends implement it: the simulated controller (Platform/Native) and the
// register-level driver of the STM32F446 (Platform/Stm32f446).
//
// Contract, the same for both backends:
// - Endpoint addresses carry the direction bit (0x81 = IN 1, 0x01 = OUT 1); endpoint 0 is both
//   0x00 and 0x80 and is open after every bus reset with HAL_PCD_Init's maximum packet size 64.
// - HAL_PCD_EP_Transmit(ep, buf, len) starts one IN transfer: `len` bytes leave as packets of
//   the endpoint's maximum size and a short last packet; len 0 sends one zero-length packet. A
//   transfer whose length is a non-zero multiple of the packet size ends with its last full
//   packet (no zero-length packet is added: the class decides). `buf` must stay valid until
//   HAL_PCD_DataInStageCallback(epnum) reports the transfer complete, which happens once the
//   host has taken every packet. One transfer per endpoint at a time.
// - HAL_PCD_EP_Receive(ep, buf, len) arms one OUT transfer: it completes
//   (HAL_PCD_DataOutStageCallback) at a short packet or when `len` bytes have arrived;
//   HAL_PCD_EP_GetRxCount tells how many. While an OUT endpoint is not armed the host's packets
//   wait (NAK); none is lost.
// - A SETUP packet on endpoint 0 is always taken, armed or not: it lands in hpcd->Setup and
//   HAL_PCD_SetupStageCallback runs; it clears a stall of endpoint 0.
// - HAL_PCD_EP_Open activates an endpoint at DATA0 with nothing armed.
// - HAL_PCD_EP_SetStall: the endpoint answers the host with STALL until HAL_PCD_EP_ClrStall (or,
//   for endpoint 0, the next SETUP). ClrStall also resets the data toggle to DATA0, stalled or
//   not (hosts clear a halt that was never set and expect the toggle reset). On an IN endpoint
//   but 0 the stall takes back the armed transfer (no completion follows, it never goes out);
//   an armed OUT receive is kept and takes packets again once the halt is cleared.
// - HAL_PCD_EP_Withdraw(ep) takes back an IN transfer that the host has not started to take:
//   HAL_OK when such a transfer was armed (it is gone, no completion callback follows, the
//   endpoint is free for a new HAL_PCD_EP_Transmit); HAL_ERROR when no transfer is armed or the
//   host has already taken part of it (then nothing changes). On the chip: a flush of the
//   endpoint's transmit FIFO while no packet of the transfer has been sent.
// - Every callback runs inside HAL_PCD_IRQHandler, which OTG_FS_IRQHandler calls; the backend
//   raises OTG_FS_IRQn when it has something to report. Nothing is reported outside it.
// - HAL_PCD_Start connects the device to the bus (pull-up on D+), HAL_PCD_Stop disconnects it.
//   After a connect the host resets the bus: HAL_PCD_ResetCallback runs (speed in
//   hpcd->Init.speed), every endpoint but 0 is closed and nothing stays armed, the address is 0.
// - hpcd->core_id: the controller core's ID register, read once by HAL_PCD_Init.
#pragma once

#include <cstdint>

#include "Hal/Status.h"

inline constexpr uint32_t PCD_SPEED_HIGH = 0;
inline constexpr uint32_t PCD_SPEED_HIGH_IN_FULL = 1;
inline constexpr uint32_t PCD_SPEED_FULL = 2;
inline constexpr uint32_t PCD_PHY_EMBEDDED = 2;

inline constexpr uint8_t EP_TYPE_CTRL = 0;
inline constexpr uint8_t EP_TYPE_ISOC = 1;
inline constexpr uint8_t EP_TYPE_BULK = 2;
inline constexpr uint8_t EP_TYPE_INTR = 3;

// Endpoints the controller has, each direction (0 to 5 on the F446's OTG FS).
inline constexpr uint32_t PCD_MAX_ENDPOINTS = 6;

struct USB_OTG_GlobalTypeDef;
extern USB_OTG_GlobalTypeDef HalUsbOtgFs;
inline USB_OTG_GlobalTypeDef* const USB_OTG_FS = &HalUsbOtgFs;

struct PCD_InitTypeDef {
    uint32_t dev_endpoints = 6;
    uint32_t speed = PCD_SPEED_FULL;
    uint32_t ep0_mps = 64;
    uint32_t phy_itface = PCD_PHY_EMBEDDED;
    // Switches, 0 = off.
    uint8_t dma_enable = 0;
    uint8_t Sof_enable = 0;
    uint8_t low_power_enable = 0;
    uint8_t lpm_enable = 0;
    uint8_t vbus_sensing_enable = 0;
    uint8_t use_dedicated_ep1 = 0;
};

// Bookkeeping of one endpoint direction, kept by the backend.
struct PCD_EPTypeDef {
    uint8_t num = 0;
    uint8_t is_in = 0;
    uint8_t is_stall = 0;
    uint8_t type = 0;
    uint8_t is_open = 0;
    uint16_t maxpacket = 0;
    uint8_t* xfer_buff = nullptr;
    uint32_t xfer_len = 0;    // bytes of the armed transfer
    uint32_t xfer_count = 0;  // bytes moved so far
};

struct PCD_HandleTypeDef {
    USB_OTG_GlobalTypeDef* Instance = nullptr;
    PCD_InitTypeDef Init;
    uint8_t address = 0;
    PCD_EPTypeDef IN_ep[PCD_MAX_ENDPOINTS];
    PCD_EPTypeDef OUT_ep[PCD_MAX_ENDPOINTS];
    uint32_t Setup[2] = {0, 0};  // the last SETUP packet, 8 bytes as received
    uint32_t core_id = 0;         // the controller core's ID and revision, read by HAL_PCD_Init
    void* pData = nullptr;        // the device core's handle
};

HAL_StatusTypeDef HAL_PCD_Init(PCD_HandleTypeDef* hpcd);
HAL_StatusTypeDef HAL_PCD_DeInit(PCD_HandleTypeDef* hpcd);
// Controller FIFO RAM, in 32-bit words: the shared receive FIFO, and one transmit FIFO per IN
// endpoint (0 to 5).
HAL_StatusTypeDef HAL_PCDEx_SetRxFiFo(PCD_HandleTypeDef* hpcd, uint16_t words);
HAL_StatusTypeDef HAL_PCDEx_SetTxFiFo(PCD_HandleTypeDef* hpcd, uint8_t fifo, uint16_t words);
HAL_StatusTypeDef HAL_PCD_Start(PCD_HandleTypeDef* hpcd);
HAL_StatusTypeDef HAL_PCD_Stop(PCD_HandleTypeDef* hpcd);
void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd);

HAL_StatusTypeDef HAL_PCD_SetAddress(PCD_HandleTypeDef* hpcd, uint8_t address);
HAL_StatusTypeDef HAL_PCD_EP_Open(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint16_t ep_mps,
                                  uint8_t ep_type);
HAL_StatusTypeDef HAL_PCD_EP_Close(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_Receive(PCD_HandleTypeDef* hpcd, uint8_t ep_addr, uint8_t* buf,
                                     uint32_t len);
HAL_StatusTypeDef HAL_PCD_EP_Transmit(PCD_HandleTypeDef* hpcd, uint8_t ep_addr,
                                      const uint8_t* buf, uint32_t len);
uint32_t HAL_PCD_EP_GetRxCount(PCD_HandleTypeDef const* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_SetStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
HAL_StatusTypeDef HAL_PCD_EP_ClrStall(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
// Drops whatever the endpoint holds (an armed transfer, a received packet not yet reported).
HAL_StatusTypeDef HAL_PCD_EP_Flush(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);
// Takes back an IN transfer that the host has not started to take (see above).
HAL_StatusTypeDef HAL_PCD_EP_Withdraw(PCD_HandleTypeDef* hpcd, uint8_t ep_addr);

// Events, called from HAL_PCD_IRQHandler; the device's USB configuration (usbd_conf4) defines
// them and forwards to the device core.
void HAL_PCD_SetupStageCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_DataOutStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum);
void HAL_PCD_DataInStageCallback(PCD_HandleTypeDef* hpcd, uint8_t epnum);
void HAL_PCD_SOFCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_ResetCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_SuspendCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_ResumeCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_ConnectCallback(PCD_HandleTypeDef* hpcd);
void HAL_PCD_DisconnectCallback(PCD_HandleTypeDef* hpcd);
