// A 2-hour flight logged at 20 Hz (144,000 rows: noisy volts and amps,
// the gates, the gear cycling every 10 minutes) replayed into the volts-
// amperes meter at 18 cycles per second by the panelhost executable, as a
// user runs it: without pictures, and with an animation at 10 frames per
// second of its first 10 minutes and of all of it. Each run is a child process of its own, so that its peak memory
// (the child's maximum resident set) is its own. Figures: seconds (wall
// clock, and the child's CPU time, which a busy machine inflates less),
// cycles per second, animation frames per second, peak MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace replay_bench {

namespace fs = std::filesystem;

const fs::path kDir = fs::temp_directory_path() / ("panelhost-replay-bench-" + std::to_string(::getpid()));

// The folder goes once the benchmarks are done (the 2-hour animation
// alone is some 56 MB).
struct RemovedAtExit {
    ~RemovedAtExit() {
        std::error_code ec;
        fs::remove_all(kDir, ec);
    }
} removed_at_exit;

// The flight, written once.
const fs::path& flight() {
    static const fs::path path = [] {
        fs::create_directories(kDir);
        const fs::path p = kDir / "two_hours.csv";
        std::ofstream out(p);
        out << "time,752:linear,762:linear,566,364,333,334\n";
        std::uint32_t noise = 12345;
        for (int i = 0; i < 144'000; ++i) {
            noise = noise * 1103515245u + 12345u;
            const double jitter = static_cast<double>((noise >> 16) % 100) / 100.0;
            const bool gear_down = (i / 12'000) % 2 == 0;
            out << fmt::format("{:.2f},{:.2f},{:.2f},1,1,{},{}\n", i * 0.05, 27.5 + jitter, 20 + 10 * jitter,
                               gear_down ? 30000 : 0, gear_down ? 30000 : 0);
        }
        return p;
    }();
    return path;
}

struct Child {
    double seconds = 0;
    double cpu_seconds = 0;   // user and system: what the wall clock shows on a machine of its own
    double peak_mb = 0;
    int status = -1;
};

Child run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {PANELHOST_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Child c;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return c;
    posix_spawn_file_actions_destroy(&actions);
    struct rusage usage {};
    ::wait4(pid, &c.status, 0, &usage);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    c.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const auto to_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    c.cpu_seconds = to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
    return c;
}

// Arguments: with an animation (0 or 1) and the minutes of the flight
// flown (--to), so that the peak memory of a 10-minute and a 2-hour
// animation can be set side by side: streamed, they should be the same.
void BM_TwoHourFlight(benchmark::State& state) {
    const bool animated = state.range(0) != 0;
    const std::int64_t minutes = state.range(1);
    const fs::path webp = kDir / "two_hours.webp";
    std::vector<std::string> args = {"replay", (fs::path(DIST_DIR) / "QV_VornVA.gau").string(), "--library-dir",
                                     kDir.string(), "--timeline", flight().string()};
    // The flight's last row is at 7199.95 s: the whole of it is flown without --to.
    const double seconds = std::min(static_cast<double>(minutes * 60), 7199.95);
    if (seconds < 7199.95) args.insert(args.end(), {"--to", std::to_string(minutes * 60)});
    if (animated) args.insert(args.end(), {"--animation", webp.string(), "--fps", "10"});
    Child c;
    for (auto _ : state) {
        c = run(args);
        if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
            state.SkipWithError("panelhost replay failed");
            return;
        }
        state.SetIterationTime(c.seconds);
    }
    const double cycles = std::floor(seconds * 18) + 1;
    state.counters["seconds"] = c.seconds;
    state.counters["cpu_seconds"] = c.cpu_seconds;
    state.counters["cycles/s"] = cycles / c.seconds;
    state.counters["peak_MB"] = c.peak_mb;
    if (animated) {
        const double frames = std::floor(seconds * 10) + 1;
        state.counters["frames/s"] = frames / c.seconds;
        state.counters["frames/cpu_s"] = frames / c.cpu_seconds;
        state.counters["webp_MB"] = static_cast<double>(fs::file_size(webp)) / 1e6;
    }
}
BENCHMARK(BM_TwoHourFlight)
    ->Args({0, 120})
    ->Args({1, 10})
    ->Args({1, 120})
    ->ArgNames({"animation", "minutes"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace replay_bench
