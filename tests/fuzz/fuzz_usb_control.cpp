// Control requests with their data stages against the whole device (device core, composite
// class, both functions, the firmware's USBTMC class-request handling and its main loop) on the
// simulated controller, with a host end in this process.
//
// Input: records of [bmRequestType][bRequest][wValue lo hi][wIndex lo hi][wLength lo][data]:
// wLength is at most 255, and a host-to-device request with a data stage takes that many bytes
// of the input (fewer at its end: then zeros). The device runs its real main loop on this
// thread while the host thread issues the requests one by one. After the input the host resets
// the bus and enumerates again, as after a failed session, and the device must answer *IDN?
// over USBTMC.
//
// Checked: no crash or write past a buffer (sanitizers), no hang (each request completes or
// times out on the host), and the device still answers afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "DeviceBoot.h"
#include "FirmwarePump.h"
#include "Hal/Hal.h"
#include "board/SimBoard.h"
#include "usb/UsbHostPort.h"
#include "Start.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

std::unique_ptr<sim::UsbHostPort> g_host;

// The firmware side is its real main loop; a host call that outlasts the guard is a hang.
void loopTurn() {
    Runtime::loopPass(*devicetest::application().commands, devicetest::application().database);
    sim::board().deliverInterrupts();
}
void hang() { std::abort(); }
constexpr devicetest::FirmwareSide kFirmware{&loopTurn, std::chrono::seconds(20), &hang};

template <class F>
bool pumpUntil(F done) {
    return devicetest::pumpUntil(done, kFirmware);
}

template <class F>
std::invoke_result_t<F> onHost(F f) {
    return devicetest::onHost(f, kFirmware);
}

sim::UsbResult control(sim::UsbSetup setup, Bytes out = {}) {
    return onHost([&] { return g_host->control(setup, out, 500); });
}

void enumerate() {
    bool const reset = onHost([] { return g_host->busReset(); });
    auto const a = control({0x00, 5, 9, 0, 0}).status;  // SET_ADDRESS
    auto const c = control({0x00, 9, 1, 0, 0}).status;  // SET_CONFIGURATION 1
    if (!reset || a != sim::UsbStatus::Ok || c != sim::UsbStatus::Ok) {
        std::fprintf(stderr, "enumeration failed: reset %d address %s configuration %s\n", reset,
                     sim::usbStatusName(a), sim::usbStatusName(c));
        std::abort();
    }
}

void startOnce() {
    static bool started = false;
    if (started) return;
    started = true;
    sim::board().reset();
    devicetest::boot();
    g_host = sim::makeInProcessUsbHost();
    check(g_host != nullptr);
    MX_NVIC_Init();  // as main does; it also brings in the firmware's USB interrupt handler
    Runtime::startChannels();
    check(pumpUntil([] { return g_host->connected(); }));
}

std::string askIdn() {
    static uint8_t tag = 0;
    tag = static_cast<uint8_t>(tag % 254 + 1);
    Bytes out = {1, tag, static_cast<uint8_t>(~tag), 0, 6, 0, 0, 0, 1, 0, 0, 0,
                 '*', 'I', 'D', 'N', '?', '\n', 0, 0};
    if (onHost([&] { return g_host->bulkOut(0x01, out); }).status != sim::UsbStatus::Ok) return {};
    tag = static_cast<uint8_t>(tag % 254 + 1);
    Bytes request = {2, tag, static_cast<uint8_t>(~tag), 0, 0, 16, 0, 0, 0, 0, 0, 0};
    if (onHost([&] { return g_host->bulkOut(0x01, request); }).status != sim::UsbStatus::Ok) return {};
    sim::UsbResult in = onHost([] { return g_host->bulkIn(0x81, 4096, 5000); });
    if (in.status != sim::UsbStatus::Ok || in.data.size() < 12 || in.data[1] != tag) return {};
    return std::string(in.data.begin() + 12, in.data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startOnce();
    enumerate();
    std::size_t at = 0;
    while (at + 7 <= size) {
        sim::UsbSetup setup;
        setup.bmRequestType = data[at];
        setup.bRequest = data[at + 1];
        setup.wValue = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
        setup.wIndex = static_cast<uint16_t>(data[at + 4] | data[at + 5] << 8);
        setup.wLength = data[at + 6];
        at += 7;
        // The address stays the host's: a new one would only make every later request miss.
        if ((setup.bmRequestType & 0x7F) == 0 && setup.bRequest == 5) continue;
        Bytes out;
        if (!setup.isIn()) {
            std::size_t const n = std::min<std::size_t>(setup.wLength, size - at);
            out.assign(data + at, data + at + n);
            out.resize(setup.wLength, 0);
            at += n;
        }
        control(setup, out);
    }
    enumerate();
    std::string const idn = askIdn();
    check(idn.find("TESSARIN-") != std::string::npos);
    return 0;
}
