// The USB device core: binds the descriptor table and one class to a device handle, answers
// the standard requests, runs control transfers, and turns controller events (through the port
// layer USBD_LL_*) into class calls. Everything here runs in the USB interrupt except
// USBD_Init/USBD_RegisterClass/USBD_Start/USBD_Stop/USBD_DeInit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usbd_def.h"

// ---- device life cycle (non-zero result = failure) ----
USBD_StatusTypeDef USBD_Init(USBD_HandleTypeDef* pdev, USBD_DescriptorsTypeDef* pdesc, uint8_t id);
USBD_StatusTypeDef USBD_DeInit(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_RegisterClass(USBD_HandleTypeDef* pdev, USBD_ClassTypeDef* pclass);
USBD_StatusTypeDef USBD_Start(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_Stop(USBD_HandleTypeDef* pdev);

// ---- control transfers, for the core and the classes ----
// Data stage of a control read: sends at most the request's wLength bytes of `buf`, which must
// stay valid until sent. USBD_BUSY while endpoint 0 still sends.
USBD_StatusTypeDef USBD_CtlSendData(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len);
USBD_StatusTypeDef USBD_CtlContinueSendData(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len);
// Data stage of a control write into `buf` (len bytes at most); the class's EP0_RxReady runs
// when it has arrived, then the core sends the status.
USBD_StatusTypeDef USBD_CtlPrepareRx(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len);
USBD_StatusTypeDef USBD_CtlContinueRx(USBD_HandleTypeDef* pdev, uint8_t* buf, uint32_t len);
// Status stages: a zero-length IN packet, or the host's zero-length OUT packet.
USBD_StatusTypeDef USBD_CtlSendStatus(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_CtlReceiveStatus(USBD_HandleTypeDef* pdev);
// Request error: stalls endpoint 0 in both directions until the next SETUP.
void USBD_CtlError(USBD_HandleTypeDef* pdev, usb_setup_req* req);
uint32_t USBD_GetRxCount(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
// ASCII text to a UTF-16LE string descriptor in `unicode` (at most USBD_MAX_STR_DESC_SIZ
// bytes; longer texts are cut); *len gets the descriptor's length.
void USBD_GetString(const char* desc, uint8_t* unicode, uint16_t* len);

// Parses the 8 SETUP bytes as they arrived.
void USBD_ParseSetupRequest(usb_setup_req* req, const uint8_t* pdata);
// Standard requests, by recipient (the core's SETUP dispatch calls them).
USBD_StatusTypeDef USBD_StdDevReq(USBD_HandleTypeDef* pdev, usb_setup_req* req);
USBD_StatusTypeDef USBD_StdItfReq(USBD_HandleTypeDef* pdev, usb_setup_req* req);
USBD_StatusTypeDef USBD_StdEPReq(USBD_HandleTypeDef* pdev, usb_setup_req* req);

// The core took back the transfer armed on IN endpoint `ep_addr` (a valid one, not 0): its
// class hears that the endpoint is free (DataInTakenBack), which no controller event tells it.
void USBD_InTransferTakenBack(USBD_HandleTypeDef* pdev, uint8_t ep_addr);

// ---- controller events, from the port layer ----
USBD_StatusTypeDef USBD_LL_SetupStage(USBD_HandleTypeDef* pdev, uint8_t* psetup);
USBD_StatusTypeDef USBD_LL_DataOutStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata);
USBD_StatusTypeDef USBD_LL_DataInStage(USBD_HandleTypeDef* pdev, uint8_t epnum, uint8_t* pdata);
USBD_StatusTypeDef USBD_LL_Reset(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_SetSpeed(USBD_HandleTypeDef* pdev, USBD_SpeedTypeDef speed);
USBD_StatusTypeDef USBD_LL_Suspend(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_Resume(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_SOF(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_DevConnected(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_DevDisconnected(USBD_HandleTypeDef* pdev);

// ---- the port layer over the device controller (USB_DEVICE/usbd_conf4.cpp) ----
USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef* pdev);
USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t ep_type,
                                  uint16_t ep_mps);
USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
// Clears a stall and resets the data toggle, stalled or not.
USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
uint8_t USBD_LL_IsStallEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef* pdev, uint8_t dev_addr);
USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t* pbuf,
                                    uint32_t size);
USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef* pdev, uint8_t ep_addr,
                                          uint8_t* pbuf, uint32_t size);
uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
// Takes back an IN transfer the host has not started to take: USBD_OK when it is gone (no
// completion follows), else USBD_FAIL and nothing changed.
USBD_StatusTypeDef USBD_LL_WithdrawEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
void USBD_LL_Delay(uint32_t ms);

// Class states: zeroed heap memory in whole 32-bit words (only at configuration).
void* USBD_static_malloc(size_t size);
void USBD_static_free(void* p);
