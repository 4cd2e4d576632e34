// What an attached gdb stub costs a running guest: the emulator asks
// Stub::interrupted() (say, once per block) while gdb waits for the stop;
// the stub reads the clock and looks at the connection every 10 ms.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include "gdb/packet.h"
#include "gdb/server.h"

namespace {

using namespace panelhost::gdb;

// A target with nothing in it: the stub only needs it to answer packets.
class Empty final : public Target {
public:
    RegisterFile registers() override { return {}; }
    bool set_register(int, std::span<const std::uint8_t>) override { return false; }
    std::size_t read_memory(std::uint32_t, std::span<std::uint8_t>) override { return 0; }
    std::size_t write_memory(std::uint32_t, std::span<const std::uint8_t>) override { return 0; }
    bool insert_breakpoint(std::uint32_t) override { return false; }
    void remove_breakpoint(std::uint32_t) override {}
    bool insert_watchpoint(WatchKind, std::uint32_t, std::uint32_t) override { return false; }
    void remove_watchpoint(WatchKind, std::uint32_t, std::uint32_t) override {}
    std::vector<Library> libraries() override { return {}; }
    std::shared_ptr<const std::vector<std::uint8_t>> file(std::string_view) override { return nullptr; }
};

void InterruptedWhileRunning(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    Empty target;
    Stub stub(Connection(fds[0]), target);
    std::string go = frame("c");
    if (::write(fds[1], go.data(), go.size()) != ssize_t(go.size())) state.SkipWithError("cannot write");
    stub.stopped(Stop{});   // gdb resumes the guest
    for (auto _ : state) benchmark::DoNotOptimize(stub.interrupted());
    state.SetItemsProcessed(state.iterations());
    ::close(fds[1]);
}
BENCHMARK(InterruptedWhileRunning);

}  // namespace
