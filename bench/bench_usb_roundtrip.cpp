// Round trips over the simulated USB bus, from the host end in this process to a firmware child
// on a supervised board and back, in real time:
//   - the bare channel: one packet to the loopback device and its echo back;
//   - USBTMC queries through the whole firmware (*IDN? and PORT3?), idle board: the
//     DEV_DEP_MSG_OUT, the REQUEST_DEV_DEP_MSG_IN and the reply transfer;
//   - one DEV_DEP_MSG_OUT of 60 setting lines worked off: the transfer, then an *ESE? query
//     whose reply comes once every line before it has run.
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

// One DEV_DEP_MSG_OUT carrying `text` under the next tag; whether it went through.
bool sendMessage(sim::UsbHostPort& usb, uint8_t& tag, const std::string& text) {
    tag = static_cast<uint8_t>(tag % 255 + 1);
    std::vector<uint8_t> out = header(1, tag, static_cast<uint32_t>(text.size()), 0x01);
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4 != 0) out.push_back(0);
    return usb.bulkOut(0x01, out, false, kWait).status == UsbStatus::Ok;
}

// One USBTMC query; the reply payload, "" on any failure.
std::string query(sim::UsbHostPort& usb, uint8_t& tag, const std::string& text,
                  uint32_t replyWaitMs = kWait) {
    if (!sendMessage(usb, tag, text)) return "";
    tag = static_cast<uint8_t>(tag % 255 + 1);
    if (usb.bulkOut(0x01, header(2, tag, 4096, 0), false, kWait).status != UsbStatus::Ok) return "";
    UsbResult in = usb.bulkIn(0x81, 4096, replyWaitMs);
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

// The firmware's board, started by the first benchmark that asks; null (the benchmark skipped)
// when it is not linked in or did not come up.
Bench* firmwareBench(benchmark::State& state) {
    if (&tessarinMain == nullptr) {
        state.SkipWithError("built without the firmware's entry");
        return nullptr;
    }
    static Bench bench("firmware");
    if (!bench.ok) {
        state.SkipWithError("the firmware did not come up");
        return nullptr;
    }
    return &bench;
}

uint8_t firmwareTag = 0;

void firmwareQuery(benchmark::State& state, const std::string& text) {
    Bench* bench = firmwareBench(state);
    if (bench == nullptr) return;
    sim::UsbHostPort& usb = bench->sup.usb();
    // The channels open a moment after the USB start: wait until a query is answered.
    std::string reply;
    for (int i = 0; i < 200 && reply.empty(); ++i) reply = query(usb, firmwareTag, text);
    if (reply.empty()) {
        state.SkipWithError("no reply");
        return;
    }
    for (auto _ : state) {
        if (query(usb, firmwareTag, text).empty()) {
            state.SkipWithError("query failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Sends `before` as one transfer first; the query then waits behind its commands.
void firmwareQueryBehind(benchmark::State& state, const std::string& before, const std::string& text) {
    Bench* bench = firmwareBench(state);
    if (bench == nullptr) return;
    sim::UsbHostPort& usb = bench->sup.usb();
    uint8_t& tag = firmwareTag;
    std::string reply;
    double lost = 0;
    for (int i = 0; i < 200 && reply.empty(); ++i) reply = query(usb, tag, "*CLS;*OPC?\n");
    for (auto _ : state) {
        if (!sendMessage(usb, tag, before)) {
            state.SkipWithError("transfer failed");
            return;
        }
        // A query that found the command queue full is lost: asked again after 200 ms.
        reply.clear();
        for (int ask = 0; ask < 50 && reply.empty(); ++ask) {
            reply = query(usb, tag, text, 200);
            if (reply.empty()) ++lost;
        }
        if (reply.empty()) {
            state.SkipWithError("query failed");
            return;
        }
    }
    // What the last of the lines set (60 when all ran), and the queries lost on the way.
    state.counters["ese"] = std::stod(reply);
    state.counters["lost"] = benchmark::Counter(lost, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void BM_FirmwareIdnQuery(benchmark::State& state) { firmwareQuery(state, "*IDN?\n"); }
BENCHMARK(BM_FirmwareIdnQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirmwarePort3Query(benchmark::State& state) { firmwareQuery(state, "PORT3?\n"); }
BENCHMARK(BM_FirmwarePort3Query)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirmwareSixtyLineTransfer(benchmark::State& state) {
    std::string lines = "*CLS\n";
    for (int i = 1; i <= 60; ++i) lines += "*ESE " + std::to_string(i) + "\n";
    firmwareQueryBehind(state, lines, "*ESE?\n");
}
BENCHMARK(BM_FirmwareSixtyLineTransfer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // A supervisor starts its firmware children from this same program.
    sim::runBoardChildIfRequested();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
