#include "SimUsbHost.h"
