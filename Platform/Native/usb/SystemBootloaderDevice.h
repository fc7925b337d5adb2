// The chip's system-memory bootloader as a USB device (what the chip runs from ROM when it starts
// with the boot request line high): 0483:df11, "STM32  BOOTLOADER", one DFU-mode interface with
// four alternate settings whose strings are the memory layouts dfu-util parses, the DFU
// functional descriptor (DfuSe 0x011A, 2,048-byte transfers) inside the configuration, a serial
// string from the chip's unique ID; the DFU class requests go to the DfuSe protocol over the
// board's flash (alternate setting 0). After the answered leave, or after read unprotect, the
// chip resets.
// Run it from a board entry:  TESSARIN_BOARD_ENTRY(systemBootloader) { sim::runSystemBootloader(); }
#pragma once

#include <cstdint>
#include <string>

namespace sim::bootloader {

inline constexpr uint16_t kVendorId = 0x0483;
inline constexpr uint16_t kProductId = 0xDF11;
inline constexpr const char* kAlternateNames[4] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

// The serial string of a chip: 12 hex digits from its unique ID words (w0 + w2, then the high
// half of w1).
std::string serialString(uint32_t w0, uint32_t w1, uint32_t w2);

}  // namespace sim::bootloader

namespace sim {
// Never returns.
[[noreturn]] void runSystemBootloader();
}  // namespace sim
