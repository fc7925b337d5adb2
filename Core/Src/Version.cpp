// Device name and firmware version.
#include "Version.h"

// The version comes from the build (TESSARIN_VERSION in cmake/Settings.cmake, by default the
// version file host/tessarin/VERSION, the one place it is written).
#if !defined(TESSARIN_VERSION_MAJOR) || !defined(TESSARIN_VERSION_MINOR) || !defined(TESSARIN_VERSION_PATCH)
#error "TESSARIN_VERSION_MAJOR, _MINOR and _PATCH must be defined by the build"
#endif

#define TESSARIN_TEXT(x) #x
#define TESSARIN_NUMBER_TEXT(x) TESSARIN_TEXT(x)

std::string getDeviceName() { return "TESSARIN"; }

std::string getFWVersion() {
    return TESSARIN_NUMBER_TEXT(TESSARIN_VERSION_MAJOR) "." TESSARIN_NUMBER_TEXT(
        TESSARIN_VERSION_MINOR) "." TESSARIN_NUMBER_TEXT(TESSARIN_VERSION_PATCH);
}
