// The host port of the simulated USB bus: what a USB host (the test host, the USB/IP server, the
// simulator's host stack and bridges) sees of the device on the board's USB connector. The host
// end (UsbHostEnd.h) implements it over the wire (UsbWire.h) to the device end (UsbDeviceEnd.h).
//
// The bus outlives the firmware. The host end lives in the process that owns the board (the
// supervisor's); the device end is the simulated OTG FS controller inside the firmware process.
// Everything between them crosses one channel (a socket pair made afresh for every firmware
// start). A firmware reset is an unplug to the host end: every pending transfer completes with
// UsbStatus::Disconnected, the connection listener hears `false`; the restarted firmware's
// HAL_PCD_Start is a plug-in (listener `true`, connectionId() grows), after which the host must
// reset the bus and enumerate again. Transfers submitted while no device is connected complete
// at once with Disconnected.
//
// Transfers are URB-like and asynchronous: each submit returns an id at once; its completion
// runs later on the host end's own I/O thread (never inside the submit call), exactly once,
// unless `cancel` took it back first. Per endpoint, transfers are served in submission order;
// endpoints are independent of each other (a pending IN on one never blocks another). An idle
// host end blocks in poll(): no CPU. Right after a message from the device it looks for the next
// one for a short while without sleeping (see kIoSpin), so a transfer answered at once does not
// wait for the I/O thread's wake-up; the synchronous helpers look for their completion in the
// same way before their caller sleeps.
//
// Packet rules as on the wire (full speed): OUT data leaves in packets of the endpoint's maximum
// size (64 for bulk and control), the transfer completes when the device has taken every packet
// (a device that has not armed its endpoint makes it wait); `zeroPacket` adds a zero-length
// packet after a transfer that is a non-zero multiple of the packet size. An IN transfer of
// `length` bytes completes at a short (or zero-length) packet or when `length` bytes have
// arrived; it waits as long as the device has nothing to send. A stalled endpoint completes the
// transfer with UsbStatus::Stall (data received before the stall is kept). Control transfers run
// the setup, data and status stages; a stall in any stage completes with Stall.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

enum class UsbStatus : uint8_t {
    Ok,
    Stall,         // the device stalled the endpoint
    Disconnected,  // no device, or it went away (reset, power off) while the transfer was pending
    Cancelled,     // only reported by the synchronous helpers when their time ran out
    Timeout,       // only reported by the synchronous helpers when their time ran out
};
const char* usbStatusName(UsbStatus status);

struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool isIn() const { return (bmRequestType & 0x80) != 0; }
    // The 8 bytes as they travel on the wire (little-endian fields).
    void toBytes(uint8_t out[8]) const;
    static UsbSetup fromBytes(const uint8_t in[8]);
};

struct UsbResult {
    UsbStatus status = UsbStatus::Ok;
    std::vector<uint8_t> data;  // IN: the bytes received; OUT: empty
    uint32_t actual = 0;        // bytes moved (IN: data.size(); OUT: bytes the device took)
};

using UsbCompletion = std::function<void(UsbResult&&)>;

class UsbHostPort {
public:
    using TransferId = uint64_t;

    virtual ~UsbHostPort() = default;

    // ---- the connection ----
    virtual bool connected() const = 0;
    // Grows by one at every plug-in of a (restarted) device; 0 before the first.
    virtual uint64_t connectionId() const = 0;
    // Called on the I/O thread at every plug-in (true) and unplug (false). One listener; a new
    // one replaces the old, nullptr removes it.
    virtual void setConnectionListener(std::function<void(bool connected)> listener) = 0;
    // Waits (real time) until a device is connected whose connectionId() is greater than
    // `afterId`; false on timeout.
    virtual bool waitConnected(uint64_t afterId, uint32_t timeoutMs) = 0;

    // ---- the bus ----
    // Port reset: the device sees a bus reset (address 0, unconfigured). Pending transfers of
    // the old session complete with Disconnected first. Returns when the device has seen it.
    virtual bool busReset(uint32_t timeoutMs = 2000) = 0;
    // The host's record of the device address after SET_ADDRESS (the host end applies the
    // address when a SET_ADDRESS control transfer succeeds); used by the USB/IP export.
    virtual uint8_t address() const = 0;

    // ---- asynchronous transfers ----
    // `out` is the data stage of a control-OUT transfer (its size must equal wLength); a
    // control-IN transfer receives at most wLength bytes.
    virtual TransferId submitControl(const UsbSetup& setup, std::vector<uint8_t> out,
                                     UsbCompletion done) = 0;
    // `ep` is the endpoint address without direction bit confusion: 0x01, 0x02 (OUT) ...
    virtual TransferId submitOut(uint8_t ep, std::vector<uint8_t> data, bool zeroPacket,
                                 UsbCompletion done) = 0;
    // `ep` with the direction bit: 0x81, 0x82, 0x83, 0x84 (bulk or interrupt IN).
    virtual TransferId submitIn(uint8_t ep, uint32_t length, UsbCompletion done) = 0;
    // Takes back a pending transfer: true when it was still pending (its completion will never
    // run; bytes the device already handed over for it are lost, as when a host unlinks an URB);
    // false when it had completed or is unknown.
    virtual bool cancel(TransferId id) = 0;

    // ---- synchronous helpers (any thread but the I/O thread) ----
    // Submit and wait; on timeout the transfer is cancelled and the status is Timeout.
    UsbResult control(const UsbSetup& setup, std::vector<uint8_t> out = {},
                      uint32_t timeoutMs = 2000);
    UsbResult bulkOut(uint8_t ep, std::vector<uint8_t> data, bool zeroPacket = false,
                      uint32_t timeoutMs = 2000);
    UsbResult bulkIn(uint8_t ep, uint32_t length, uint32_t timeoutMs = 2000);
};

// A host end joined to a device end in this process (for the controller's own tests): the
// firmware side is the simulated controller of this process's chip.
std::unique_ptr<UsbHostPort> makeInProcessUsbHost();

}  // namespace sim
