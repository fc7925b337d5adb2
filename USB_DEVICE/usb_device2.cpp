// Start-up of the composite USB device.
#include "usb_device2.h"

#include "Error.h"
#include "usbd_composite.h"
#include "usbd_conf4.h"
#include "usbd_core.h"
#include "usbd_desc2.h"

USBD_HandleTypeDef hUsbDeviceFS;

void MX_USB_DEVICE_Init(void) {}

void MX_USB_DEVICE_Init_COMPOSITE(void) {
    // USBD_Init comes first because it resets the handle. USBD_Start comes last: the host may
    // enumerate as soon as the device attaches, and the class and both interface tables must be in
    // place by then.
    if (USBD_Init(&hUsbDeviceFS, &FS_DescComposite, 0) != USBD_OK) Error_Handler();
    if (USBD_RegisterClass(&hUsbDeviceFS, &USBD_COMPOSITE) != USBD_OK) Error_Handler();
    if (USBD_Composite_RegisterInterfaces(&hUsbDeviceFS, &USBD_CDC_Interface_fops_FS,
                                          &USBD_USBTMC_Interface_fops_FS) != USBD_OK)
        Error_Handler();
    if (USBD_Start(&hUsbDeviceFS) != USBD_OK) Error_Handler();
}
