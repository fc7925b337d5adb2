// The device end of the simulated USB bus: the OTG FS controller of this process's chip (the
// HAL_PCD_* operations of Hal/Pcd.h). Only Platform/Native and the simulator's own tests use
// this header.
#pragma once

#include "Hal/Pcd.h"

namespace sim {

// Joins the controller to the channel of the bus (a SOCK_SEQPACKET socket whose other end is a
// host end); -1 detaches it. The controller owns the descriptor from now on. A device already
// started is plugged in at once.
void attachUsbChannel(int fd);

// A board entry of a test may drive the controller itself, without the firmware's USB device:
// with these set, the controller's interrupt calls them instead of the HAL_PCD_*Callback
// functions, and the USB interrupt runs the controller's handler directly. nullptr restores
// the firmware's path. Process-local, set before HAL_PCD_Init.
struct PcdCallbacks {
    void (*reset)(PCD_HandleTypeDef*) = nullptr;
    void (*setup)(PCD_HandleTypeDef*) = nullptr;
    void (*dataOut)(PCD_HandleTypeDef*, uint8_t epnum) = nullptr;
    void (*dataIn)(PCD_HandleTypeDef*, uint8_t epnum) = nullptr;
};
void setPcdCallbacks(const PcdCallbacks* callbacks);

// The USB interrupt's handler when PcdCallbacks are set (the chip's dispatch calls it).
bool usbRunsOwnHandler();
void usbOwnHandler();

}  // namespace sim
