// The device core's port layer over the OTG FS device controller, and the two USB globals.
#pragma once

#include "Hal/Pcd.h"
#include "usbd_def.h"

// The controller handle; OTG_FS_IRQHandler passes it to HAL_PCD_IRQHandler.
extern PCD_HandleTypeDef hpcd_USB_OTG_FS;
// The composite device's handle (usb_device2.cpp).
extern USBD_HandleTypeDef hUsbDeviceFS;

// Controller FIFO RAM in 32-bit words (the F446's OTG FS has 320 in all).
inline constexpr uint16_t USBD_RX_FIFO_WORDS = 128;
inline constexpr uint16_t USBD_TX_FIFO_WORDS[PCD_MAX_ENDPOINTS] = {16, 32, 32, 16, 16, 16};

// HAL result to the core's: 0 ok, 1 busy, 3 fail.
USBD_StatusTypeDef USBD_Get_USB_Status(HAL_StatusTypeDef hal_status);
