// Serial number from the chip's 96-bit unique ID.
#include "SerialNumber.h"

#include <cstddef>

#include "Hal/Rcc.h"

namespace {

// The serial number is the unique ID's last six decimal digits.
constexpr unsigned long SerialModulus = 1'000'000;
constexpr std::size_t SerialSize = 6 + 1;  // with the terminating 0

}  // namespace

void GetSerialNo(char* dst) {
    if (dst == nullptr) return;
    unsigned long id = HAL_GetUIDw0() ^ HAL_GetUIDw1() ^ HAL_GetUIDw2();
    // Six digits with leading zeros, as "%06lu" writes them, without the formatter: the
    // identification query asks for it every time.
    unsigned long value = id % SerialModulus;
    for (std::size_t i = SerialSize - 1; i > 0; --i) {
        dst[i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    dst[SerialSize - 1] = '\0';
}
