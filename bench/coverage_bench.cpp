// The coverage recorder's cost per block, the figure that decides what
// coverage adds to an update cycle: the machine calls Recorder::block()
// before every translated block it runs.
//  - GaugeCycle: 25 blocks of one module over and over, as an update cycle
//    of a shipped gauge runs them (about 120 instructions in 25 blocks);
//  - ManyBlocks: 4096 different blocks in turn, so that the cache misses
//    and the hash table answers;
//  - OutsideModules: blocks in no module (the host's stubs).
#include <benchmark/benchmark.h>

#include "coverage/recorder.h"

namespace {

using panelhost::coverage::Recorder;

void run(benchmark::State& state, std::uint32_t base, std::uint32_t blocks, std::uint32_t stride) {
    Recorder recorder;
    recorder.loaded("gauge.gau", 0x61000000, 0x20000);
    std::uint32_t i = 0;
    for (auto _ : state) {
        recorder.block(base + (i % blocks) * stride, 12 + (i % blocks) % 7);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(recorder.modules().size());
}

void GaugeCycle(benchmark::State& state) { run(state, 0x61001000, 25, 24); }
void ManyBlocks(benchmark::State& state) { run(state, 0x61001000, 4096, 16); }
void OutsideModules(benchmark::State& state) { run(state, 0x00010000, 25, 4); }

BENCHMARK(GaugeCycle);
BENCHMARK(ManyBlocks);
BENCHMARK(OutsideModules);

}  // namespace
