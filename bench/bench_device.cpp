// The device's real command set on the simulated board: messages per second, heap allocations
// per message and (with --mix-passes under callgrind) instructions per message, on the fixed
// 24-message mix of remote-control traffic, the FORMat handlers installed before every message
// as the main loop does.
//
//     bench_device                       Google Benchmark figures
//     bench_device --mix-passes=N        N passes of the mix, nothing else (for callgrind)
//     bench_device --per-line            allocations per line of the mix after warm-up
#include <benchmark/benchmark.h>

#include <array>
#include <utility>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "AllocationCounter.h"
#include "DeviceBoot.h"
#include "board/SimBoard.h"

namespace {

constexpr auto& kMix = devicetest::kMessageMix;
constexpr std::size_t kLines = std::size(kMix);

struct Rig {
    Rig() {
        sim::board().reset();
        sim::board().plugHost(1, true);
        sim::board().plugHost(2, true);
        devicetest::boot();
        ParseTable::infodebuglevel.setValue(3, 0);  // ERR
        reply.reserve(4000);
    }

    // One line of the mix, as the main loop runs it.
    void run(std::string_view message) {
        reply.clear();
        devicetest::runMessage(parser, message, reply);
    }

    void pass();

    ScpiParser parser;
    std::vector<uint8_t> reply;
};

Rig& rig() {
    static Rig r;
    return r;
}

// Each line of the mix runs through a function of its own, so a callgrind profile shows every
// line's instructions (inclusive cost of lineOfMix<K>).
template <std::size_t K>
__attribute__((noinline)) void lineOfMix(Rig& r) {
    r.run(kMix[K]);
}

template <std::size_t... K>
constexpr auto lineTable(std::index_sequence<K...>) {
    return std::array<void (*)(Rig&), sizeof...(K)>{&lineOfMix<K>...};
}
constexpr auto kLineFunctions = lineTable(std::make_index_sequence<kLines>());

void Rig::pass() {
    for (auto line : kLineFunctions) line(*this);
}

void BM_DeviceMix(benchmark::State& state) {
    Rig& r = rig();
    r.pass();  // warm-up
    uint64_t const before = testsupport::allocationCount();
    for (auto _ : state) {
        for (auto message : kMix) {
            r.run(message);
            benchmark::DoNotOptimize(r.reply.data());
        }
    }
    uint64_t const messages = state.iterations() * kLines;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.counters["allocs/msg"] =
        static_cast<double>(testsupport::allocationCount() - before) / static_cast<double>(messages);
}
BENCHMARK(BM_DeviceMix);

int mixPasses(int passes) {
    Rig& r = rig();
    for (int i = 0; i < passes; ++i) r.pass();
    return 0;
}

int perLine() {
    Rig& r = rig();
    r.pass();
    uint64_t total = 0;
    for (auto message : kMix) {
        uint64_t const before = testsupport::allocationCount();
        r.run(message);
        uint64_t const n = testsupport::allocationCount() - before;
        total += n;
        std::printf("%-26.*s %3llu allocations\n", static_cast<int>(message.size() - 1), message.data(),
                    static_cast<unsigned long long>(n));
    }
    std::printf("mix total %llu, per message %.2f\n", static_cast<unsigned long long>(total),
                static_cast<double>(total) / static_cast<double>(kLines));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mix-passes=", 13) == 0) return mixPasses(std::atoi(argv[i] + 13));
        if (std::strcmp(argv[i], "--per-line") == 0) return perLine();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
