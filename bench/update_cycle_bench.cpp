// Emulated update cycles per second of the test gauge, without rendering:
// pre-update (two module-variable look-ups, the sound library's look-up and
// resolve), the refresh of both sources, two update callbacks, pre-draw.
// Also reports the guest instructions per cycle, as the host counts them.
// The same with guest coverage recorded (run --coverage), and with a gdb
// stub attached but idle (run --gdb, the debugger letting the guest run).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "coverage/feed.h"
#include "gdb/machine_target.h"
#include "panel/host.h"

namespace {

namespace fs = std::filesystem;
using panelhost::panel::Host;

enum Attached { kNothing, kCoverage, kIdleStub };

void BM_UpdateCycle(benchmark::State& state) {
    auto host = Host::create({.library_dir = fs::path(FIXTURE_DIR) / "gauge_sound"});
    if (!host) {
        state.SkipWithError(host.error().message.c_str());
        return;
    }
    auto& h = **host;
    panelhost::coverage::Recorder recorder;
    std::optional<panelhost::coverage::Feed> feed;
    std::optional<panelhost::gdb::MachineTarget> target;
    std::optional<panelhost::gdb::Stub> stub;
    int debugger = -1;
    if (state.range(0) == kCoverage) feed.emplace(recorder, h.machine(), h.modules());
    if (state.range(0) == kIdleStub) {
        // A debugger that says "continue" at every stop (the first, and a
        // library stop for each module mapped), then only listens.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        debugger = fds[1];
        const char go[] = "$QStartNoAckMode#b0+$c#63$c#63$c#63$c#63$c#63$c#63$c#63$c#63";
        if (::write(debugger, go, sizeof go - 1) != sizeof go - 1) return;
        target.emplace(h.machine(), h.modules());
        stub.emplace(panelhost::gdb::Connection(fds[0]), *target);
        target->attach(*stub);
    }
    auto module = h.load_module(fs::path(FIXTURE_DIR) / "test_gauge" / "TestGauge.gau");
    if (!module || !h.write_import_table(**module) || !h.module_init(**module)) {
        state.SkipWithError("cannot load the test gauge");
        return;
    }
    auto gauge = h.add_instance(**module);
    if (!gauge || !h.send(**gauge, 4)) {
        state.SkipWithError("cannot start the test gauge");
        return;
    }
    h.tokens().set(100, 42.0);
    h.tokens().set(101, 1.0);
    std::uint64_t before = h.machine().instructions();
    double value = 0.0;
    for (auto _ : state) {
        h.tokens().set(300, value);
        value += 1.0;
        if (!h.update_cycle(**gauge)) {
            state.SkipWithError("update cycle failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cycles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["insns/cycle"] =
            static_cast<double>(h.machine().instructions() - before) / static_cast<double>(state.iterations());
    if (target) target->exited(0);
    if (debugger >= 0) ::close(debugger);
}

BENCHMARK(BM_UpdateCycle)->ArgName("attached")->Arg(kNothing)->Arg(kCoverage)->Arg(kIdleStub);

}  // namespace
