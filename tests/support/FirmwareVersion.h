// The firmware version this build gave (TESSARIN_VERSION_MAJOR, _MINOR, _PATCH), as *IDN? and the
// identity line of the trace log show it: the tests expect what was built.
#pragma once

#include <string>

namespace devicetest {

inline std::string firmwareVersion() {
    return std::to_string(TESSARIN_VERSION_MAJOR) + "." + std::to_string(TESSARIN_VERSION_MINOR) +
           "." + std::to_string(TESSARIN_VERSION_PATCH);
}

// The same inside a regular expression (its dots literal).
inline std::string firmwareVersionPattern() {
    return std::to_string(TESSARIN_VERSION_MAJOR) + "\\." + std::to_string(TESSARIN_VERSION_MINOR) +
           "\\." + std::to_string(TESSARIN_VERSION_PATCH);
}

}  // namespace devicetest
