// USBTMC (USB488) class: interface 0 with bulk OUT 0x01, bulk IN 0x81 and interrupt IN 0x84.
// Class requests go to the firmware's USBTMC transport; bulk data to the interface table.
#pragma once

#include <cstdint>

#include "usbd_def.h"
#include "usbd_function.h"

inline constexpr uint8_t USBTMC_IN_EP = 0x81;
inline constexpr uint8_t USBTMC_OUT_EP = 0x01;
inline constexpr uint8_t USBTMC_IRQ_EP = 0x84;
// The interrupt endpoint's controller packet size and interval (the descriptor says 2 bytes).
inline constexpr uint16_t USBTMC_IRQ_PACKET_SIZE = 8;
inline constexpr uint8_t USBTMC_IRQ_BINTERVAL = 16;
// The USBTMC function's slot in the device handle (pClassData / pUserData).
inline constexpr uint8_t USBD_USBTMC_SLOT = 1;

using USBD_USBTMC_ItfTypeDef = USBD_FunctionItfTypeDef;

// Class state, allocated and zeroed at configuration.
struct USBD_USBTMC_HandleTypeDef {
    USBD_BulkPipe pipe;
};

extern USBD_ClassTypeDef USBD_USBTMC;

uint8_t USBD_USBTMC_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_USBTMC_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_USBTMC_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req);
uint8_t USBD_USBTMC_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_USBTMC_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_USBTMC_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum);

uint8_t USBD_USBTMC_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_USBTMC_ItfTypeDef* fops);
// The class state, nullptr while not configured.
USBD_USBTMC_HandleTypeDef* USBD_USBTMC_GetState(USBD_HandleTypeDef* pdev);
uint8_t USBD_USBTMC_SetTxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff, uint32_t length);
uint8_t USBD_USBTMC_SetRxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff);
// One bulk-IN transfer from the transmit buffer: USBD_BUSY while one is in progress.
uint8_t USBD_USBTMC_TransmitPacket(USBD_HandleTypeDef* pdev);
// Arms bulk OUT for one packet into the receive buffer.
uint8_t USBD_USBTMC_ReceivePacket(USBD_HandleTypeDef* pdev);
// Takes back the bulk-IN transfer in progress if the host has not started to take it.
uint8_t USBD_USBTMC_WithdrawPacket(USBD_HandleTypeDef* pdev);

// Callbacks the application defines (its USBTMC transport), called in the USB interrupt.
// The class reports its device handle at every request.
void UsbSetHandleUsbtmc(USBD_HandleTypeDef* pdev);
// A class request to interface 0 or to endpoint 0x01, 0x81 or 0x84. Always 0.
int UsbHandleUsbtmcClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req);
// The host cleared the halt of a USBTMC endpoint that was halted.
void UsbUsbtmcHaltCleared(uint8_t endpoint);
