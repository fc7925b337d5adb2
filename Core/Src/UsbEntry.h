// The USB classes' callbacks that the firmware's USB transports define (Usb.cpp,
// CdcTransmit.cpp). Each is declared by the layer that calls it, as a hook the application
// defines; this header gathers them for their definitions.
#pragma once

#include "usbd_cdc.h"
#include "usbd_cdc_if2.h"
#include "usbd_usbtmc.h"
#include "usbd_usbtmc_if.h"
