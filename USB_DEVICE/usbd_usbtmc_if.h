// The USBTMC function's interface layer: what the firmware's USBTMC transport calls to send, and
// the interface table the USBTMC class calls on its events.
#pragma once

#include <cstdint>

// 1 while a bulk-IN transfer on 0x81 is in progress (handed to the controller, not yet taken
// whole by the host), else 0.
uint8_t Usbtmc_Transmit_GetState(void);
// One bulk-IN transfer of `len` bytes from `buf` on 0x81: 1 (busy) while the previous one is in
// progress, else the device core's result (0 = started). `buf` must stay valid until the
// transfer is complete (Usbtmc_Transmit_GetState() back to 0).
uint8_t USBTMC_Transmit_FS(uint8_t* buf, uint16_t len);
// A transfer on the interrupt endpoint 0x84, without a busy check. `buf` must outlive the send.
uint8_t Usbtmc_Transmit_IRQ(uint8_t* buf, uint16_t len);
// Takes back the bulk-IN transfer in progress when the host has not started to take it:
// 0 = withdrawn (no longer busy, its bytes never reach the host), else nothing changed.
uint8_t Usbtmc_Transmit_Withdraw(void);
// Bytes of a full bulk packet at the speed the device runs: a shorter one ends a transfer.
uint16_t Usbtmc_PacketSize(void);
// Arms Bulk-OUT 0x01 again once a held-back packet is taken (or dropped); nothing while it is
// armed or the function is not configured. Main loop or USB interrupt.
void Usbtmc_Receive_Resume(void);

// Callbacks the application defines (its USBTMC transport), called in the USB interrupt.
// One received bulk-OUT packet (at most 64 bytes); UsbPacketHeld keeps the endpoint unarmed.
// Data that arrive before the application's channels exist are ignored.
int UsbHandleReceiveUsbtmc(uint8_t* data, uint32_t len);
// The USBTMC function ended (bus reset or SET_CONFIGURATION): the host's session is over, and
// with it a pending REQUEST_DEV_DEP_MSG_IN, a message half received, queued commands and
// every reply not yet read.
void UsbEndUsbtmcFunction();

int8_t USBTMC_Init_FS(void);
int8_t USBTMC_DeInit_FS(void);
int8_t USBTMC_Control_FS(uint8_t cmd, uint8_t* pbuf, uint16_t length);
int8_t USBTMC_Receive_FS(uint8_t* pbuf, uint32_t* len);
int8_t USBTMC_TransmitCplt_FS(uint8_t* pbuf, uint32_t* len, uint8_t epnum);
