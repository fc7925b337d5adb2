// Device name and firmware version.
#include "Version.h"

std::string getDeviceName() { return "TESSARIN"; }

std::string getFWVersion() { return "1.4.1"; }
