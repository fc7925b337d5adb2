// Start-up of the composite USB device (USBTMC + CDC-ACM).
#pragma once

// Does nothing: main calls it before the device is ready to run USB.
void MX_USB_DEVICE_Init(void);
// Device core, composite class, both functions' interface tables, start. Any failure stops the
// firmware (Error_Handler).
void MX_USB_DEVICE_Init_COMPOSITE(void);
