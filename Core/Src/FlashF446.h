// Stream into the internal flash. This firmware does not write its flash: the built-in target
// refuses every operation. Another target can be put in its place (a test records the writes).
#pragma once

#include <cstdint>

namespace FLASH_I {

// What a stream writes into.
class Target {
public:
    virtual bool Open(uint32_t address, uint32_t size, bool erase) = 0;
    virtual bool Close() = 0;
    virtual bool Write(const uint8_t* data, uint32_t length) = 0;
    virtual bool IsOpen() = 0;
    virtual ~Target() = default;
};

// Null puts the refusing target back.
void setTarget(Target* target);

class Stream {
public:
    static bool Open(uint32_t address, uint32_t size, bool erase);
    static bool Close();
    static bool Write(const uint8_t* data, uint32_t length);
    static bool IsOpen();
};

}  // namespace FLASH_I
