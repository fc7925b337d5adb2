// A loopback device written straight on the simulated controller, for the bus's own tests and
// benchmarks: bulk OUT 0x01 echoes every packet on bulk IN 0x81 (re-arming only once the echo
// has left), bulk IN 0x82 sends what vendor requests arm, endpoint 0 answers GET_DESCRIPTOR
// (device), SET_ADDRESS, SET_CONFIGURATION, the endpoint-halt features and the requests below.
// Run it from a board entry:  TESSARIN_BOARD_ENTRY(usbEcho) { sim::runUsbEchoDevice(); }
#pragma once

#include <cstdint>

namespace sim::usbecho {

// Vendor requests (bmRequestType 0xC0 for IN, 0x40 for OUT).
inline constexpr uint8_t kPattern = 0x20;     // IN: wValue bytes 0, 1, 2, ...
inline constexpr uint8_t kStore = 0x21;       // OUT: keeps the data stage
inline constexpr uint8_t kReadBack = 0x22;    // IN: what kStore kept
inline constexpr uint8_t kSource = 0x23;      // OUT: wValue pattern bytes armed on 0x82
inline constexpr uint8_t kSourceZero = 0x24;  // OUT: a zero-length transfer armed on 0x82
inline constexpr uint8_t kWithdraw = 0x25;    // OUT: withdraws 0x82
inline constexpr uint8_t kReport = 0x26;      // IN: last withdraw status, 0x82 completions
inline constexpr uint8_t kHold = 0x30;        // OUT: masks the USB interrupt until PC1 is high
inline constexpr uint8_t kReset = 0x31;       // OUT: system reset

inline constexpr uint8_t kDeviceDescriptor[18] = {18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, 0x09,
                                                  0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0,  1};

}  // namespace sim::usbecho

namespace sim {
// Never returns.
[[noreturn]] void runUsbEchoDevice();
}  // namespace sim
