// The renderer's figures: one 256 x 256 frame of the volts-amperes meter
// with both needles (goal: <= 1 ms), and a whole update cycle with drawing.
//   build-<name>/host/render/render_bench
#include <benchmark/benchmark.h>

#include <filesystem>

#include "panel/host.h"
#include "render/gauge_scene.h"
#include "render/module_bitmaps.h"
#include "render/painter.h"

namespace {

using namespace panelhost;

// The meter loaded, initialised and run once; the scene of that cycle.
struct Meter {
    // Owns the host; module and gauge point into it, so the destructor uses them while it still
    // exists.
    std::unique_ptr<panel::Host> host;
    panel::GaugeModule* module = nullptr;
    panel::GaugeInstance* gauge = nullptr;
    std::optional<render::ModuleBitmaps> bitmaps;

    bool start(benchmark::State& state) {
        auto h = panel::Host::create({.library_dir = "/nonexistent"});
        // SkipWithError returns void; the comma operator makes the statement return false, so the
        // caller stops.
        if (!h) return state.SkipWithError(h.error().message.c_str()), false;
        host = std::move(*h);
        auto m = host->load_module(std::filesystem::path(DIST_DIR) / "QV_VornVA.gau");
        if (!m) return state.SkipWithError(m.error().message.c_str()), false;
        module = *m;
        if (!host->write_import_table(*module) || !host->module_init(*module))
            return state.SkipWithError("module set-up failed"), false;
        auto g = host->add_instance(*module);
        if (!g || !host->send(**g, gauge::kServicePreInitialize))
            return state.SkipWithError("gauge set-up failed"), false;
        gauge = *g;
        // Bitmaps come from the loaded module's image once and serve every scene built afterwards.
        bitmaps.emplace(module->image());
        // Token 566 is set to 1 before any update cycle, so the first cycle already sees it.
        host->tokens().set(566, 1.0);
        return true;
    }
    ~Meter() {
        // If start failed before loading, there is nothing to tear down; a null gauge skips only
        // pre-kill.
        if (!host || !module) return;
        if (gauge) (void)host->send(*gauge, gauge::kServicePreKill);
        (void)host->module_deinit(*module);
        (void)host->unload_module(*module);
    }
};

// Drawing only: background and two needles (bilinear, transparent), the
// needles' values changing every frame.
void BM_RenderFrameTwoNeedles(benchmark::State& state) {
    Meter meter;
    if (!meter.start(state)) return;
    // One cycle runs first, so the element tree holds the values a real cycle leaves.
    if (!meter.host->update_cycle(*meter.gauge)) return state.SkipWithError("update cycle failed");
    auto tree = meter.host->elements(*meter.gauge);
    if (!tree) return state.SkipWithError(tree.error().message.c_str());
    auto scene = render::scene_from_tree(*tree, *meter.bitmaps);
    if (!scene) return state.SkipWithError(scene.error().message.c_str());
    render::Frame frame;
    int i = 0;
    for (auto _ : state) {
        // i % 81 spans 0..80, so the amps run -20..60; (i * 7) % 41 spans 0..40 for the volts (i =
        // 6 gives 42 % 41 = 1).
        scene->elements[1].value = -20.0 + (i % 81);        // amps
        scene->elements[2].value = (i * 7) % 41;            // volts
        render::render_into(*scene, frame);
        benchmark::DoNotOptimize(frame.pixels.data());
        ++i;
    }
    // The pixel count of the last frame: 65536 for a 256 x 256 frame.
    state.counters["frame_px"] = frame.width * frame.height;
}
BENCHMARK(BM_RenderFrameTwoNeedles)->Unit(benchmark::kMicrosecond);

// An update cycle in the emulator, reading the tree back and drawing it.
void BM_UpdateCycleAndRender(benchmark::State& state) {
    Meter meter;
    if (!meter.start(state)) return;
    int i = 0;
    for (auto _ : state) {
        // Same ranges as the drawing-only benchmark, but fed through tokens, so the guest computes
        // the needles.
        meter.host->tokens().set(752, (i * 7) % 41);
        meter.host->tokens().set(762, -20.0 + (i % 81));
        // A failed cycle becomes an error value, so the single check below covers the cycle, the
        // tree read and the drawing.
        auto tree = meter.host->update_cycle(*meter.gauge)
                        ? meter.host->elements(*meter.gauge)
                        : std::unexpected(panelhost::Error{panelhost::ErrorKind::fault, "update cycle failed"});
        // draw_gauge works from the tree on every iteration, unlike render_into on a scene
        // prepared once.
        auto frame = tree ? render::draw_gauge(*tree, *meter.bitmaps) : std::unexpected(tree.error());
        if (!frame) return state.SkipWithError(frame.error().message.c_str());
        benchmark::DoNotOptimize(frame->pixels.data());
        ++i;
    }
}
BENCHMARK(BM_UpdateCycleAndRender)->Unit(benchmark::kMicrosecond);

}  // namespace
