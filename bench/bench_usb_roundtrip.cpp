// Round trips over the simulated USB bus, from the host end in this process to a firmware child
// on a supervised board and back, in real time:
//   - the bare channel: one packet to the loopback device and its echo back;
//   - USBTMC queries through the whole firmware (*IDN? and PORT3?), idle board: the
//     DEV_DEP_MSG_OUT, the REQUEST_DEV_DEP_MSG_IN and the reply transfer.
// The firmware benchmarks run when the program is linked with the firmware's entry (the
// "firmware" board entry); otherwise they report that they were skipped.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "board/Supervisor.h"
#include "usb/UsbEchoDevice.h"
#include "usb/UsbHostPort.h"

// Present when the firmware's entry objects are linked in.
extern int tessarinMain() __attribute__((weak));

namespace {

using sim::UsbResult;
using sim::UsbSetup;
using sim::UsbStatus;

TESSARIN_BOARD_ENTRY(benchUsbEcho) { sim::runUsbEchoDevice(); }

constexpr uint32_t kWait = 20000;

// A plugged-in, addressed and configured device on a real-time board.
struct Bench {
    explicit Bench(const char* entry) : sup({.entry = entry, .realTime = true}) {
        sup.start();
        sim::UsbHostPort& usb = sup.usb();
        ok = usb.waitConnected(0, kWait) && usb.busReset(kWait) &&
             usb.control(UsbSetup{0x00, 5, 1, 0, 0}, {}, kWait).status == UsbStatus::Ok &&
             usb.control(UsbSetup{0x00, 9, 1, 0, 0}, {}, kWait).status == UsbStatus::Ok;
    }
    sim::Supervisor sup;
    bool ok = false;
};

std::vector<uint8_t> header(uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attributes) {
    return {msgId, tag, static_cast<uint8_t>(~tag), 0, static_cast<uint8_t>(size),
            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 24), attributes, 0, 0, 0};
}

// One USBTMC query; the reply payload, "" on any failure.
std::string query(sim::UsbHostPort& usb, uint8_t& tag, const std::string& text) {
    tag = static_cast<uint8_t>(tag % 255 + 1);
    std::vector<uint8_t> out = header(1, tag, static_cast<uint32_t>(text.size()), 0x01);
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4 != 0) out.push_back(0);
    if (usb.bulkOut(0x01, out, false, kWait).status != UsbStatus::Ok) return "";
    tag = static_cast<uint8_t>(tag % 255 + 1);
    if (usb.bulkOut(0x01, header(2, tag, 4096, 0), false, kWait).status != UsbStatus::Ok) return "";
    UsbResult in = usb.bulkIn(0x81, 4096, kWait);
    if (in.status != UsbStatus::Ok || in.data.size() < 12 || in.data[1] != tag) return "";
    return std::string(in.data.begin() + 12, in.data.end());
}

void BM_ChannelRoundTrip(benchmark::State& state) {
    static Bench bench("benchUsbEcho");
    if (!bench.ok) {
        state.SkipWithError("the loopback device did not come up");
        return;
    }
    sim::UsbHostPort& usb = bench.sup.usb();
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        UsbResult out = usb.bulkOut(0x01, packet, false, kWait);
        UsbResult in = usb.bulkIn(0x81, 64, kWait);
        if (out.status != UsbStatus::Ok || in.data.size() != packet.size()) {
            state.SkipWithError("echo failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

void firmwareQuery(benchmark::State& state, const std::string& text) {
    if (&tessarinMain == nullptr) {
        state.SkipWithError("built without the firmware's entry");
        return;
    }
    static Bench bench("firmware");
    static uint8_t tag = 0;
    if (!bench.ok) {
        state.SkipWithError("the firmware did not come up");
        return;
    }
    sim::UsbHostPort& usb = bench.sup.usb();
    // The channels open a moment after the USB start: wait until a query is answered.
    std::string reply;
    for (int i = 0; i < 200 && reply.empty(); ++i) reply = query(usb, tag, text);
    if (reply.empty()) {
        state.SkipWithError("no reply");
        return;
    }
    for (auto _ : state) {
        if (query(usb, tag, text).empty()) {
            state.SkipWithError("query failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FirmwareIdnQuery(benchmark::State& state) { firmwareQuery(state, "*IDN?\n"); }
BENCHMARK(BM_FirmwareIdnQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirmwarePort3Query(benchmark::State& state) { firmwareQuery(state, "PORT3?\n"); }
BENCHMARK(BM_FirmwarePort3Query)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // A supervisor starts its firmware children from this same program.
    sim::runBoardChildIfRequested();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
