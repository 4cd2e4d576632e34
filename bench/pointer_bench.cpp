// Pointer actions per second on the example gauge, without update cycles
// or drawing: a left press on the switch (its area posts an event, which
// toggles token 901 through the events table), a wheel notch on the knob
// (its click handler runs in the guest), and a press where no area is. Each
// walks the gauge's mouse-area list afresh. Also reports the guest
// instructions per action, as the host counts them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fstream>

#include "panel/host.h"
#include "window/panel_window.h"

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

// The same press as `serve` and `panel` make it: at a window pixel of the
// example gauge drawn twice its size, through the window's routing (the
// gauge under the point, its scale) to the host.
void BM_WindowPointer(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "pointer-bench";
    fs::create_directories(dir);
    fs::copy_file(fs::path(DIST_DIR) / "examples" / "ExampleControls.gau", dir / "ExampleControls.gau",
                  fs::copy_options::overwrite_existing);
    std::ofstream(dir / "panel.cfg") << "[Window00]\nsize_mm=420,360\ngauge00=ExampleControls!ExampleControls, 10, 20, 400\n";
    auto file = panelhost::panelfile::load_panel_file(dir / "panel.cfg");
    if (!file) {
        state.SkipWithError(file.error().message.c_str());
        return;
    }
    auto window = panelhost::window::PanelWindow::open(*file, file->windows.front(),
                                                          {.library_dir = fs::path(FIXTURE_DIR) / "gauge_sound"});
    if (!window) {
        state.SkipWithError(window.error().message.c_str());
        return;
    }
    auto& w = **window;
    if (!w.host().events().add({.name = "switch_flipped", .event = 0x11000, .token = 901})) return;
    const std::uint64_t before = w.host().machine().instructions();
    for (auto _ : state)
        if (!w.pointer(gauge::kMouseLeftPress, 91, 129)) {
            state.SkipWithError("pointer action failed");
            return;
        }
    state.counters["actions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["insns/action"] =
        static_cast<double>(w.host().machine().instructions() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_WindowPointer);

}  // namespace pointer_bench
