// Entry points of the firmware's USB transports for the USB classes (called in the USB
// interrupt). Data or requests that arrive before both channels exist are ignored.
#pragma once

#include <cstdint>

#include "usbd_setup.h"

// The receive entries' answer when the channel's command queue could not take the whole
// packet: the rest stays in the receive buffer, and the endpoint must stay unarmed (the host is
// NAKed) until the channel has taken it and arms the endpoint itself. Any other answer: re-arm.
inline constexpr int UsbPacketHeld = 2;

// One received bulk-OUT packet of the USBTMC function (at most 64 bytes).
int UsbHandleReceiveUsbtmc(uint8_t* data, uint32_t len);
// A class request to interface 0 or to endpoint 0x01, 0x81 or 0x84. Always 0.
int UsbHandleUsbtmcClassRequest(USBD_HandleTypeDef* pdev, usb_setup_req* req);
void UsbSetHandleUsbtmc(USBD_HandleTypeDef* pdev);
// The USBTMC function ended (bus reset or SET_CONFIGURATION): the host's session is over, and
// with it a pending REQUEST_DEV_DEP_MSG_IN, a message half received, queued commands and
// every reply not yet read.
void UsbEndUsbtmcFunction();
// The host cleared the halt of a USBTMC endpoint that was halted.
void UsbUsbtmcHaltCleared(uint8_t endpoint);
// One received packet of the CDC data interface.
int UsbHandleReceiveCdc(uint8_t* data, uint32_t len);
// The CDC function ended (bus reset or SET_CONFIGURATION): the host's session is over, with
// input held back from its receive buffer (the next configuration arms the buffer afresh) and
// every reply not yet read.
void UsbEndCdcFunction();
// The host cleared the halt of the CDC data IN endpoint while it was halted: the rest of the
// reply queued there goes.
void UsbCdcHaltCleared(uint8_t endpoint);
void UsbSetHandleCdc(USBD_HandleTypeDef* pdev);
// The CDC function ended (bus reset or deconfiguration): a reply piece on its endpoint is gone.
void UsbEndCdcTransmit();
