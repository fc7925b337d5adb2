// Serial number from the chip's 96-bit unique ID.
#include "SerialNumber.h"

#include <cstdio>

#include "Hal/Rcc.h"

void GetSerialNo(char* dst) {
    if (dst == nullptr) return;
    unsigned long id = HAL_GetUIDw0() ^ HAL_GetUIDw1() ^ HAL_GetUIDw2();
    // The last six decimal digits, with leading zeros.
    std::snprintf(dst, 7, "%06lu", id % 1000000ul);
}
