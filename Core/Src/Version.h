// Device name and firmware version.
#pragma once

#include <string>

std::string getDeviceName();
std::string getFWVersion();
