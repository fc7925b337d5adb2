// Every hardware operation the firmware calls. The build links the simulated chip or the real one.
#pragma once

#include "Hal/Gpio.h"
#include "Hal/I2c.h"
#include "Hal/Iwdg.h"
#include "Hal/Memory.h"
#include "Hal/Nvic.h"
#include "Hal/Rcc.h"
#include "Hal/Rtc.h"
#include "Hal/Status.h"
#include "Hal/Tick.h"
#include "Hal/Tim.h"
#include "Hal/Uart.h"
