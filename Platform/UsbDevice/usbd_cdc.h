// CDC-ACM class: a control interface with a notification endpoint and a data interface with one
// bulk endpoint each way. Line settings are stored and answered but change nothing: the port is
// a byte pipe.
#pragma once

#include <cstdint>

#include "usbd_def.h"
#include "usbd_function.h"

inline constexpr uint8_t CDC_IN_EP = 0x82;
inline constexpr uint8_t CDC_OUT_EP = 0x02;
inline constexpr uint8_t CDC_CMD_EP = 0x83;
inline constexpr uint16_t CDC_CMD_PACKET_SIZE = 8;
inline constexpr uint8_t CDC_FS_BINTERVAL = 16;
// The CDC function's slot in the device handle (pClassData / pUserData).
inline constexpr uint8_t USBD_CDC_SLOT = 0;

// Class requests.
inline constexpr uint8_t CDC_SEND_ENCAPSULATED_COMMAND = 0x00;
inline constexpr uint8_t CDC_GET_ENCAPSULATED_RESPONSE = 0x01;
inline constexpr uint8_t CDC_SET_COMM_FEATURE = 0x02;
inline constexpr uint8_t CDC_GET_COMM_FEATURE = 0x03;
inline constexpr uint8_t CDC_CLEAR_COMM_FEATURE = 0x04;
inline constexpr uint8_t CDC_SET_LINE_CODING = 0x20;
inline constexpr uint8_t CDC_GET_LINE_CODING = 0x21;
inline constexpr uint8_t CDC_SET_CONTROL_LINE_STATE = 0x22;
inline constexpr uint8_t CDC_SEND_BREAK = 0x23;

// Longest class-request data stage the class takes or answers.
inline constexpr uint16_t CDC_REQ_MAX_DATA_SIZE = 64;
inline constexpr uint16_t CDC_LINE_CODING_SIZE = 7;

using USBD_CDC_ItfTypeDef = USBD_FunctionItfTypeDef;

// Class state, allocated at configuration.
struct USBD_CDC_HandleTypeDef {
    uint32_t data[CDC_REQ_MAX_DATA_SIZE / 4];  // class-request data stage
    uint8_t CmdOpCode;                         // 0xFF: no OUT data stage pending
    uint8_t CmdLength;
    uint8_t LineCoding[CDC_LINE_CODING_SIZE];
    USBD_BulkPipe pipe;
};

extern USBD_ClassTypeDef USBD_CDC;

uint8_t USBD_CDC_Init(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_CDC_DeInit(USBD_HandleTypeDef* pdev, uint8_t cfgidx);
uint8_t USBD_CDC_Setup(USBD_HandleTypeDef* pdev, usb_setup_req* req);
uint8_t USBD_CDC_EP0_RxReady(USBD_HandleTypeDef* pdev);
uint8_t USBD_CDC_DataIn(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_CDC_DataOut(USBD_HandleTypeDef* pdev, uint8_t epnum);
uint8_t USBD_CDC_DataInTakenBack(USBD_HandleTypeDef* pdev, uint8_t epnum);

uint8_t USBD_CDC_RegisterInterface(USBD_HandleTypeDef* pdev, USBD_CDC_ItfTypeDef* fops);
// The class state, nullptr while not configured.
USBD_CDC_HandleTypeDef* USBD_CDC_GetState(USBD_HandleTypeDef* pdev);
uint8_t USBD_CDC_SetTxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff, uint32_t length);
uint8_t USBD_CDC_SetRxBuffer(USBD_HandleTypeDef* pdev, uint8_t* pbuff);
// One IN transfer from the transmit buffer: USBD_BUSY while the previous one is in progress.
uint8_t USBD_CDC_TransmitPacket(USBD_HandleTypeDef* pdev);
// Takes back what waits on the IN endpoint (a transfer, or the zero-length packet that ends one)
// if the host has not started to take it: USBD_OK when withdrawn.
uint8_t USBD_CDC_WithdrawPacket(USBD_HandleTypeDef* pdev);
// Arms the OUT endpoint for one packet into the receive buffer.
uint8_t USBD_CDC_ReceivePacket(USBD_HandleTypeDef* pdev);

// Callback the application defines: the class reports its device handle at start and on every
// request.
void UsbSetHandleCdc(USBD_HandleTypeDef* pdev);
// Callback the application defines: the host cleared the halt of the data IN endpoint while
// it was halted, so the rest of the reply queued there goes.
void UsbCdcHaltCleared(uint8_t endpoint);
