// run_contained(): whatever the work in the child does, the parent gets
// its bytes or one cause, promptly, and nothing else of the child's reaches
// the parent (its output, its descriptors, a core file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "debuginfo/contained.h"

namespace {

using namespace panelhost;
using namespace panelhost::debuginfo;
using namespace std::chrono_literals;

// Small limits, so that each case ends in well under a second or two.
constexpr ChildLimits kSmall{.memory = std::uint64_t{64} << 20, .cpu = 1s, .wall = 3000ms, .output = 1 << 20};

// AddressSanitizer's allocator does not throw std::bad_alloc when it runs
// out: it reports, which then ends the child with its own exit status or
// stalls until the wall clock ends it. Contained all the same, by another
// cause.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

bool write_all(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

TEST(Contained, EachWayTheWorkEndsIsOneCause) {
    struct Case {
        const char* name;
        ChildLimits limits;
        std::function<int(int)> work;
        std::optional<std::string> bytes;   // what comes back; else:
        ErrorKind kind = ErrorKind::internal;
        std::string cause;
    } cases[] = {
        {"answers", kSmall, [](int out) { return write_all(out, "answer") ? 0 : 1; }, "answer"},
        {"answers nothing", kSmall, [](int) { return 0; }, ""},
        {"segfaults", kSmall, [](int) { ::raise(SIGSEGV); return 0; }, {}, ErrorKind::malformed, "crashed (SIGSEGV)"},
        {"frees twice (aborts)", kSmall, [](int) { std::abort(); return 0; }, {}, ErrorKind::malformed,
         "crashed (SIGABRT)"},
        {"fails", kSmall, [](int) { return 9; }, {}, ErrorKind::malformed, "failed (exit status 9)"},
        {"throws", kSmall, [](int) -> int { throw std::runtime_error("no"); }, {}, ErrorKind::malformed,
         "failed (exit status 4)"},
        // A wall-clock bound far off, so that the CPU limit comes first
        // however busy the machine is.
        {"spins", {.memory = kSmall.memory, .cpu = 1s, .wall = 60000ms, .output = kSmall.output},
         [](int) {
             std::atomic<unsigned long> turns{0};
             while (true) turns.fetch_add(1, std::memory_order_relaxed);
             return 0;
         },
         {}, ErrorKind::limit, "used more than 1 s of CPU time"},
        {"waits", {.memory = kSmall.memory, .cpu = 5s, .wall = 300ms, .output = kSmall.output},
         [](int) {
             ::pause();
             return 0;
         },
         {}, ErrorKind::limit, "took longer than 0.3 s"},
        {"allocates without end", kSmall,
         [](int) {
             std::vector<std::vector<char>> hoard;
             while (true) hoard.emplace_back(std::size_t{1} << 20, 'x');
             return 0;
         },
         {}, ErrorKind::limit, "needed more than 64 MiB of memory"},
        {"hands back too much", kSmall,
         [](int out) {
             const std::string block(1 << 16, 'x');
             while (write_all(out, block)) {
             }
             return 0;
         },
         {}, ErrorKind::limit, "handed back more than 1 MiB"},
        {"answers, then keeps running", {.memory = kSmall.memory, .cpu = 5s, .wall = 1000ms, .output = kSmall.output},
         [](int out) {
             write_all(out, "early");
             ::close(out);
             ::pause();
             return 0;
         },
         {}, ErrorKind::limit, "took longer than 1 s"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto got = run_contained(c.limits, {}, c.work);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.bytes) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, *c.bytes) << c.name;
        } else if (kSanitizerAllocator && c.cause.starts_with("needed more than")) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().message == c.cause || got.error().message == "failed (exit status 1)" ||
                        got.error().message == "took longer than 3 s")
                << c.name << ": " << got.error().message;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind, c.kind) << c.name;
            EXPECT_EQ(got.error().message, c.cause) << c.name;
        }
        // Nothing outlives its wall-clock bound (the reap included).
        EXPECT_LT(took, c.limits.wall + 2s) << c.name;
    }
}

// The child cannot write to panelhost's output, nor use a descriptor it was
// not given; the ones it keeps it can read.
TEST(Contained, TheChildSeesOnlyTheDescriptorsItKeeps) {
    char name[] = "/tmp/contained_test.XXXXXX";
    const int kept = ::mkstemp(name);
    ASSERT_GE(kept, 0);
    ::unlink(name);
    ASSERT_EQ(::write(kept, "kept", 4), 4);
    const int other = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);

    // What the child prints to its standard output must not come out of ours.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved_stdout = ::dup(1);
    ::fflush(stdout);
    ::dup2(pipe_fds[1], 1);
    const int keep[] = {kept};
    auto got = run_contained(kSmall, keep, [&](int out) {
        write_all(1, "to stdout\n");
        write_all(2, "to stderr\n");
        char text[4] = {};
        const bool reads_kept = ::pread(kept, text, 4, 0) == 4 && std::memcmp(text, "kept", 4) == 0;
        const bool other_closed = ::fcntl(other, F_GETFD) < 0 && errno == EBADF;
        return write_all(out, std::string(reads_kept ? "r" : "-") + (other_closed ? "c" : "-")) ? 0 : 1;
    });
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char leaked[64];
    const ssize_t n = ::read(pipe_fds[0], leaked, sizeof leaked);
    ::close(pipe_fds[0]);
    ::close(kept);
    ::close(other);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "rc");
    EXPECT_LE(n, 0) << "the child's output reached ours: " << std::string(leaked, n > 0 ? n : 0);
}

// A crashing child leaves no core file behind, even where the parent
// would leave one.
TEST(Contained, ACrashLeavesNoCoreFile) {
    std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(pattern_file, pattern);
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
        GTEST_SKIP() << "core files do not land in the working folder here: " << pattern;
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit dumps{core.rlim_max, core.rlim_max};
    if (dumps.rlim_cur == 0) GTEST_SKIP() << "core files are off for this process";
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &dumps), 0);
    const auto dir = std::filesystem::temp_directory_path() / ("contained_core_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto got = run_contained(kSmall, {}, [](int) {
        ::raise(SIGSEGV);
        return 0;
    });
    std::filesystem::current_path(before);
    ::setrlimit(RLIMIT_CORE, &core);
    EXPECT_FALSE(got);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

}  // namespace
