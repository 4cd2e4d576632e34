// Pointer actions per second on the example gauge, without update cycles
// or drawing: a left press on the switch (its area posts an event, which
// toggles token 901 through the events table), a wheel notch on the knob
// (its click handler runs in the guest), and a press where no area is. Each
// walks the gauge's mouse-area list afresh. Also reports the guest
// instructions per action, as the host counts them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "panel/host.h"

// A namespace of its own: the files of a unity batch share one.
namespace pointer_bench {

namespace fs = std::filesystem;
using panelhost::panel::Host;

enum Target { kSwitch, kKnob, kNowhere };

void BM_Pointer(benchmark::State& state) {
    auto host = Host::create({.library_dir = fs::path(FIXTURE_DIR) / "gauge_sound"});
    if (!host) {
        state.SkipWithError(host.error().message.c_str());
        return;
    }
    auto& h = **host;
    auto module = h.load_module(fs::path(DIST_DIR) / "examples" / "ExampleControls.gau");
    if (!module || !h.write_import_table(**module) || !h.module_init(**module)) {
        state.SkipWithError("cannot load the example gauge");
        return;
    }
    auto gauge = h.add_instance(**module);
    if (!gauge || !h.send(**gauge, gauge::kServicePreInitialize)) {
        state.SkipWithError("cannot start the example gauge");
        return;
    }
    if (!h.events().add({.name = "switch_flipped", .event = 0x11000, .token = 901})) return;
    std::uint32_t action = gauge::kMouseLeftPress;
    gauge::Point at{5, 5};
    if (state.range(0) == kSwitch) at = {40, 54};
    if (state.range(0) == kKnob) {
        action = gauge::kMouseWheelUp;
        at = {136, 134};
    }
    const std::uint64_t before = h.machine().instructions();
    std::uint64_t n = 0;
    for (auto _ : state) {
        // The knob turns up and down by turns, so that its handler never
        // sits at a stop.
        const std::uint32_t a = state.range(0) == kKnob && (n++ & 8) ? gauge::kMouseWheelDown : action;
        if (!h.pointer(**gauge, a, at)) {
            state.SkipWithError("pointer action failed");
            return;
        }
    }
    state.counters["actions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["insns/action"] =
        static_cast<double>(h.machine().instructions() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Pointer)->ArgName("on")->Arg(kSwitch)->Arg(kKnob)->Arg(kNowhere);

}  // namespace pointer_bench
