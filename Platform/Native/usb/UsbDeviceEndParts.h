// The parts of the simulated OTG FS device controller that its three rooms share: the
// controller's state (endpoints, toggles, the host's waiting transfers, the events for the
// interrupt), the packet rules that move transfers (UsbDevicePackets.cpp), the channel to the
// host end (UsbDeviceChannel.cpp) and the HAL operations (UsbDeviceEnd.cpp). Internal to
// Platform/Native/usb.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "Hal/Pcd.h"
#include "usb/UsbDeviceEnd.h"
#include "usb/UsbHostPort.h"
#include "usb/UsbWire.h"

namespace sim::devend {

// FIFO RAM of the F446's OTG FS controller: 1.25 KiB.
constexpr uint32_t kFifoWords = 320;
constexpr uint32_t kEndpoints = PCD_MAX_ENDPOINTS;
// Free-running board time: the most real time the host gets per look while the firmware waits
// for it (see waitForHost), and the board time that must have passed for a look to count as
// waiting (the busy loop's looks are microseconds of board time apart).
constexpr uint64_t kHostWaitMaxNs = 1'000'000;
constexpr uint64_t kWaitingAfterNs = 500'000;

struct HostIn {
    uint64_t id;
    uint32_t length;
    std::vector<uint8_t> data;
};

struct HostOut {
    uint64_t id;
    std::vector<uint8_t> data;
    bool zeroPacket;
    size_t sent = 0;
    bool zeroSent = false;
};

struct HostControl {
    enum Stage : uint8_t { Setup, DataIn, DataOut, StatusIn, StatusOut };
    uint64_t id;
    uint8_t setup[8];
    UsbSetup fields;
    std::vector<uint8_t> out;  // data stage of a control OUT
    std::vector<uint8_t> in;   // data stage of a control IN, as received
    size_t sent = 0;
    Stage stage = Setup;
};

struct Event {
    enum Kind : uint8_t { Reset, Setup, DataOut, DataIn } kind;
    uint8_t ep = 0;
    uint64_t resetSeq = 0;
    uint8_t setup[8] = {};
};

struct EpState {
    bool armed = false;
    bool started = false;  // IN: a packet of the armed transfer has left
};

// Data toggles of the endpoints but 0 (endpoint 0 starts each transfer afresh with SETUP):
// the device's, changed where the firmware opens or clears an endpoint, and the host's, reset
// by the host end. Each acknowledged packet flips both; a packet whose toggle is not the one
// the receiver expects is acknowledged and discarded as a retransmission (USB 2.0 8.6.4).
struct Toggles {
    bool device = false;  // true = DATA1
    bool host = false;
};

struct Device {
    PCD_HandleTypeDef* hpcd = nullptr;
    const PcdCallbacks* callbacks = nullptr;
    int fd = -1;
    bool started = false;  // pull-up on
    bool hooked = false;
    uint32_t seenSeq = 0;
    EpState in[kEndpoints];
    EpState out[kEndpoints];
    Toggles inToggle[kEndpoints];
    Toggles outToggle[kEndpoints];
    std::deque<HostIn> hostIn[kEndpoints];
    std::deque<HostOut> hostOut[kEndpoints];
    std::deque<HostControl> control;
    std::deque<Event> events;
    usbwire::Assembler assembler;
    std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(usbwire::kMaxMessage);
    uint16_t rxFifoWords = 0;
    uint16_t txFifoWords[kEndpoints] = {};
    uint64_t lastLookNs = 0;  // board time at the last poll hook
};

Device& dev();
// Endpoint `epAddr`'s HAL state, or nullptr before HAL_PCD_Init and beyond the endpoints.
PCD_EPTypeDef* endpoint(uint8_t epAddr);
EpState& epState(uint8_t epAddr);
Toggles& toggles(uint8_t epAddr);
// An event for the interrupt handler; the USB interrupt becomes pending.
void pushEvent(Event e);
// Every endpoint as after a bus reset: only endpoint 0 open.
void resetEndpoints();
bool usbEnabled();
// After an operation that may let packets move: move them, then a delivery point.
HAL_StatusTypeDef moved();

// Packets: moves whatever the armed endpoints and the host's waiting transfers allow.
void service();

// The channel to the host end.
void send(usbwire::Kind kind, uint64_t id, uint8_t ep = 0, uint8_t status = 0,
          uint32_t length = 0, const std::vector<uint8_t>* payload = nullptr);
void complete(uint64_t id, UsbStatus status, uint32_t actual,
              const std::vector<uint8_t>* data = nullptr);
// The host's waiting transfers go (a reset, a disconnect, the channel's end).
void dropHostTransfers();
void detachChannel();
// The poll hook that reads the channel at delivery points, added once.
void ensureHook();

}  // namespace sim::devend
