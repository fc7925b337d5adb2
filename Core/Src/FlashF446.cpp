// The internal flash is not written by this firmware: every operation refuses.
#include "FlashF446.h"

namespace FLASH_I {

bool Stream::Open(uint32_t address, uint32_t size, bool erase) { return false; }
bool Stream::Close() { return false; }
bool Stream::Write(const uint8_t* data, uint32_t length) { return false; }
bool Stream::IsOpen() { return false; }

}  // namespace FLASH_I
