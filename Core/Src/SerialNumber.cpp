// Serial number from the chip's 96-bit unique ID.
#include "SerialNumber.h"

#include <cstdio>

#include "Hal/Rcc.h"

namespace {

// The serial number is the unique ID's last six decimal digits.
constexpr unsigned long SerialModulus = 1'000'000;
constexpr std::size_t SerialSize = 6 + 1;  // with the terminating 0

}  // namespace

void GetSerialNo(char* dst) {
    if (dst == nullptr) return;
    unsigned long id = HAL_GetUIDw0() ^ HAL_GetUIDw1() ^ HAL_GetUIDw2();
    std::snprintf(dst, SerialSize, "%06lu", id % SerialModulus);
}
