// The internal flash is not written by this firmware: the built-in target refuses everything.
#include "FlashF446.h"

namespace FLASH_I {

namespace {

class Refusing : public Target {
public:
    bool Open(uint32_t, uint32_t, bool) override { return false; }
    bool Close() override { return false; }
    bool Write(const uint8_t*, uint32_t) override { return false; }
    bool IsOpen() override { return false; }
};

Refusing refusing;
Target* current = &refusing;

}  // namespace

void setTarget(Target* target) { current = target ? target : &refusing; }

bool Stream::Open(uint32_t address, uint32_t size, bool erase) { return current->Open(address, size, erase); }
bool Stream::Close() { return current->Close(); }
bool Stream::Write(const uint8_t* data, uint32_t length) { return current->Write(data, length); }
bool Stream::IsOpen() { return current->IsOpen(); }

}  // namespace FLASH_I
