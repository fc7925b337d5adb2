// Raw memory reads for the service read command; the firmware checks the range.
#include "Hal/Memory.h"

void HAL_MemoryRead(uint32_t address, uint8_t* data, uint32_t length) {
    const volatile uint8_t* from = reinterpret_cast<const volatile uint8_t*>(address);
    for (uint32_t i = 0; i < length; ++i) data[i] = from[i];
}
