// What every function of a device built from our classes shares: the interface table type, a
// bulk endpoint pair with its transmit-busy flag, endpoint opening with bookkeeping, and the
// standard requests to a function's interface.
#pragma once

#include <cstdint>

#include "usbd_def.h"

// A function's interface table (its user layer): init, de-init, control, receive, transmit
// complete.
struct USBD_FunctionItfTypeDef {
    int8_t (*Init)(void);
    int8_t (*DeInit)(void);
    // A class request: its code, its data (OUT data stage, or the buffer an IN answer is sent
    // from; for requests without data the 8 SETUP bytes) and the data length.
    int8_t (*Control)(uint8_t cmd, uint8_t* pbuf, uint16_t length);
    // One received OUT packet; the receiver re-arms reception.
    int8_t (*Receive)(uint8_t* pbuf, uint32_t* len);
    int8_t (*TransmitCplt)(uint8_t* pbuf, uint32_t* len, uint8_t epnum);
};

// A bulk OUT / bulk IN pair: one IN transfer at a time from a caller's buffer, one OUT packet
// per arming into the receive buffer.
struct USBD_BulkPipe {
    uint8_t* RxBuffer;
    uint8_t* TxBuffer;
    uint32_t RxLength;
    uint32_t TxLength;
    volatile uint32_t TxState;  // 1 while an IN transfer is in progress
    volatile uint32_t RxState;  // 1 while OUT is armed (from arming to the packet's arrival)
};

USBD_EndpointTypeDef& USBD_EndpointOf(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
// Opens the endpoint in the controller and marks it in use with its packet size and interval.
void USBD_FunctionOpenEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr, uint8_t type, uint16_t mps,
                         uint8_t interval);
void USBD_FunctionCloseEP(USBD_HandleTypeDef* pdev, uint8_t ep_addr);
// Bulk packet size at the bus speed.
uint16_t USBD_BulkPacketSize(USBD_HandleTypeDef* pdev);

// Starts the IN transfer of the pipe's transmit buffer: USBD_BUSY while one is in progress.
USBD_StatusTypeDef USBD_PipeTransmit(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in);
// The IN endpoint's transfer completed: true when the transmission is over (busy cleared),
// false when a zero-length packet had to follow a transfer of whole packets.
bool USBD_PipeDataIn(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in);
// The core took back the IN transfer in progress (USBD_InTransferTakenBack): the pipe is free,
// no completion follows.
inline void USBD_PipeTakenBack(USBD_BulkPipe* pipe) { pipe->TxState = 0; }
// Takes back the IN transfer in progress if the host has not started to take it.
USBD_StatusTypeDef USBD_PipeWithdraw(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_in);
USBD_StatusTypeDef USBD_PipeReceive(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe, uint8_t ep_out);
// The answer of an application's receive callback when its command queue could not take the
// whole packet: the rest stays in the receive buffer, and the endpoint must stay unarmed (the
// host is NAKed) until the application has taken it and arms the endpoint itself
// (USBD_PipeResumeReceive). Any other answer: re-arm.
inline constexpr int UsbPacketHeld = 2;
// Arms OUT again after a packet the function held back, unless it is armed already (the next
// configuration arms it itself).
USBD_StatusTypeDef USBD_PipeResumeReceive(USBD_HandleTypeDef* pdev, USBD_BulkPipe* pipe,
                                          uint8_t ep_out);

// Receive buffers hold two packets: the one being processed and the next. Given a buffer of
// 2 * USB_HS_MAX_PACKET_SIZE bytes or more and the half just received into, the other half.
uint8_t* UsbdOtherRxHalf(uint8_t* buffer, uint8_t* received);

// GET_STATUS, GET_INTERFACE and SET_INTERFACE once configured, CLEAR_FEATURE always; anything
// else stalls endpoint 0. Result USBD_OK or USBD_FAIL.
uint8_t USBD_FunctionStdItfReq(USBD_HandleTypeDef* pdev, usb_setup_req* req);
