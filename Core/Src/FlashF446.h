// Stream into the internal flash: a placeholder that refuses everything.
#pragma once

#include <cstdint>

namespace FLASH_I {

class Stream {
public:
    static bool Open(uint32_t address, uint32_t size, bool erase);
    static bool Close();
    static bool Write(const uint8_t* data, uint32_t length);
    static bool IsOpen();
};

}  // namespace FLASH_I
