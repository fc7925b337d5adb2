// The host port's own parts: names and wire bytes of its types, and the synchronous helpers that
// any host end inherits.
#include "usb/UsbHostPort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "chip/CoreYield.h"

namespace sim {

const char* usbStatusName(UsbStatus status) {
    switch (status) {
    case UsbStatus::Ok: return "ok";
    case UsbStatus::Stall: return "stall";
    case UsbStatus::Disconnected: return "disconnected";
    case UsbStatus::Cancelled: return "cancelled";
    case UsbStatus::Timeout: return "timeout";
    }
    return "?";
}

void UsbSetup::toBytes(uint8_t out[8]) const {
    out[0] = bmRequestType;
    out[1] = bRequest;
    out[2] = static_cast<uint8_t>(wValue);
    out[3] = static_cast<uint8_t>(wValue >> 8);
    out[4] = static_cast<uint8_t>(wIndex);
    out[5] = static_cast<uint8_t>(wIndex >> 8);
    out[6] = static_cast<uint8_t>(wLength);
    out[7] = static_cast<uint8_t>(wLength >> 8);
}

UsbSetup UsbSetup::fromBytes(const uint8_t in[8]) {
    UsbSetup s;
    s.bmRequestType = in[0];
    s.bRequest = in[1];
    s.wValue = static_cast<uint16_t>(in[2] | (in[3] << 8));
    s.wIndex = static_cast<uint16_t>(in[4] | (in[5] << 8));
    s.wLength = static_cast<uint16_t>(in[6] | (in[7] << 8));
    return s;
}

namespace {

// The caller looks for its completion for a short while before it sleeps: a transfer to a
// device that answers at once completes within tens of microseconds, and a sleeping caller
// would add its own wake-up (a scheduler hand-off) to every transfer.
constexpr auto kWaiterSpin = std::chrono::microseconds(100);

struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<bool> bDone{false};
    UsbResult result;
};

template <typename Submit>
UsbResult waitFor(UsbHostPort& port, uint32_t timeoutMs, Submit submit) {
    auto waiter = std::make_shared<Waiter>();
    UsbHostPort::TransferId id = submit([waiter](UsbResult&& result) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->result = std::move(result);
        waiter->bDone.store(true, std::memory_order_release);
        waiter->done.notify_all();
    });
    // The calling thread's gate: its waits spin only while its core is free.
    thread_local SpinGate gate;
    auto const spinEnd = std::chrono::steady_clock::now() + kWaiterSpin;
    bool const spins = gate.isOpen();
    for (unsigned n = 0; spins && !waiter->bDone.load(std::memory_order_acquire); ++n) {
        if ((n & 63) == 63 && std::chrono::steady_clock::now() >= spinEnd) break;
        if ((n & 63) == 63 && !gate.yieldBetweenLooks()) break;  // a thread woken here runs first
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (waiter->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return waiter->bDone.load(); })) {
        return std::move(waiter->result);
    }
    lock.unlock();
    if (port.cancel(id)) return UsbResult{UsbStatus::Timeout, {}, 0};
    // It completed just now: its completion is on its way.
    lock.lock();
    waiter->done.wait(lock, [&] { return waiter->bDone.load(); });
    return std::move(waiter->result);
}

}  // namespace

UsbResult UsbHostPort::control(const UsbSetup& setup, std::vector<uint8_t> out,
                               uint32_t timeoutMs) {
    return waitFor(*this, timeoutMs, [&](UsbCompletion done) {
        return submitControl(setup, std::move(out), std::move(done));
    });
}

UsbResult UsbHostPort::bulkOut(uint8_t ep, std::vector<uint8_t> data, bool zeroPacket,
                               uint32_t timeoutMs) {
    return waitFor(*this, timeoutMs, [&](UsbCompletion done) {
        return submitOut(ep, std::move(data), zeroPacket, std::move(done));
    });
}

UsbResult UsbHostPort::bulkIn(uint8_t ep, uint32_t length, uint32_t timeoutMs) {
    return waitFor(*this, timeoutMs,
                   [&](UsbCompletion done) { return submitIn(ep, length, std::move(done)); });
}

}  // namespace sim
