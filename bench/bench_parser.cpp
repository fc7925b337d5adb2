// Program messages through ScpiParser::parse: messages per second and heap allocations per
// message, on a fixed mix of typical remote-control traffic.
#include <benchmark/benchmark.h>

#include <string_view>

#include "AllocationCounter.h"
#include "ParserTestCommands.h"

namespace {

// The mix: settings, queries, compound messages and the error queue, as a control program
// sends them (line feeds included where a terminal would send them).
constexpr std::string_view kMix[] = {
    "*IDN?\n",
    "PORT3 ON\n",
    "PORT3?\n",
    "PORT1:STAT OFF;:PORT2:STAT ON\n",
    "PORT2:STAT?\n",
    "PPAT ON,OFF,X,T,0,1\n",
    "PPAT?\n",
    "SWIT:BEH EXCL;BEH?\n",
    "PORT6:NAME 'Disk 6'\n",
    "PORT6:NAME?\n",
    "*CLS;*OPC?\n",
    "SYST:ERR?\n",
    "SYST:ERR:COUN?\n",
    "LIM? MAX\n",
    "COUN 42;COUN?\n",
    "FORM:BORD?\n",
};

void BM_ParseMix(benchmark::State& state) {
    parsertest::TestCommandSet set;
    ScpiParser parser;
    set.install(parser);
    std::size_t replyBytes = 0;
    uint64_t const before = testsupport::allocationCount();
    for (auto _ : state) {
        for (auto message : kMix) {
            auto reply = parser.parse(set.commands, message);
            replyBytes += reply.size();
            benchmark::DoNotOptimize(reply.data());
        }
    }
    uint64_t const messages = state.iterations() * std::size(kMix);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.counters["allocs/msg"] = static_cast<double>(testsupport::allocationCount() - before) / static_cast<double>(messages);
    state.counters["reply B/msg"] = static_cast<double>(replyBytes) / static_cast<double>(messages);
}
BENCHMARK(BM_ParseMix);

// Only the cutting into units, on the same mix.
void BM_SplitMix(benchmark::State& state) {
    std::vector<Request> pool;
    uint64_t const before = testsupport::allocationCount();
    for (auto _ : state) {
        for (auto message : kMix) benchmark::DoNotOptimize(splitUnitsInto(message, pool));
    }
    uint64_t const messages = state.iterations() * std::size(kMix);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.counters["allocs/msg"] = static_cast<double>(testsupport::allocationCount() - before) / static_cast<double>(messages);
}
BENCHMARK(BM_SplitMix);

// Header resolution alone.
void BM_Lookup(benchmark::State& state) {
    parsertest::TestCommandSet set;
    constexpr std::string_view headers[] = {"*IDN", "PORT3", "PORT1:STAT", "SYST:ERR:COUN", "SWIT:BEH",
                                            "PORT6:NAME", "FORM:BORD", "PORT3:TOGG"};
    IndexVector index;
    index.reserve(4);
    for (auto _ : state) {
        for (auto header : headers) benchmark::DoNotOptimize(set.commands.resolve(header, index));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(headers)));
}
BENCHMARK(BM_Lookup);

}  // namespace

BENCHMARK_MAIN();
