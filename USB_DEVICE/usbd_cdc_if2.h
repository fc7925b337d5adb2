// The CDC function's interface layer: what the firmware's CDC transport calls to send, and the
// interface table the CDC class calls on its events.
#pragma once

#include <cstdint>

// One IN transfer of `len` bytes from `buf` on 0x82: 1 (busy) while the previous one is in
// progress, else the class's result (0 = started). `buf` must stay valid until the transfer is
// complete.
uint8_t CDC_Transmit_FS(uint8_t* buf, uint16_t len);
// Arms the OUT endpoint 0x02 again once a held-back packet is taken (or dropped); nothing while
// it is armed or the function is not configured. Main loop or USB interrupt.
void CDC_Receive_Resume(void);

// What waits on 0x82 for the host.
inline constexpr uint8_t CdcIdle = 0;         // nothing
inline constexpr uint8_t CdcDataPending = 1;  // a transfer whose data have not all left
inline constexpr uint8_t CdcZlpPending = 2;   // only the zero-length packet that ends one
uint8_t CDC_Transmit_GetState(void);
// Takes back what waits on 0x82 when the host has not started to take it: 0 = withdrawn
// (none of it reaches the host), else nothing changed.
uint8_t CDC_Transmit_Withdraw(void);

// Callbacks the application defines (its CDC transport), called in the USB interrupt.
// One received packet of the CDC data interface; UsbPacketHeld keeps the endpoint unarmed.
// Data that arrive before the application's channels exist are ignored.
int UsbHandleReceiveCdc(uint8_t* data, uint32_t len);
// The CDC function ended (bus reset or deconfiguration): a reply piece on its endpoint and
// input held back from its receive buffer are gone with it (the next configuration arms the
// buffer afresh).
void UsbEndCdcFunction();

int8_t CDC_Init_FS(void);
int8_t CDC_DeInit_FS(void);
int8_t CDC_Control_FS(uint8_t cmd, uint8_t* pbuf, uint16_t length);
int8_t CDC_Receive_FS(uint8_t* pbuf, uint32_t* len);
int8_t CDC_TransmitCplt_FS(uint8_t* pbuf, uint32_t* len, uint8_t epnum);
