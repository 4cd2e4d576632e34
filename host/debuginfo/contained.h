// Work on untrusted bytes done in a child process, for a reader that is not
// hardened (libdwarf): whatever the bytes make it do (crash, free twice,
// loop for ever, allocate without end, print) stays in the child, and the
// caller gets what the child handed back or one clear line saying why not.
//
// The child is forked, so it starts with the caller's memory (the input
// already read, the reader's state) and costs no exec. It runs with:
//   - standard input, output and error on /dev/null: nothing it prints
//     reaches a terminal or panelhost's own output;
//   - every descriptor closed but the write end of its pipe and those the
//     caller keeps (the vetted input);
//   - default signal actions and no blocked signals, no core dump
//     (RLIMIT_CORE 0, not dumpable), no file it may grow (RLIMIT_FSIZE 0),
//     and SIGKILL when panelhost goes away;
//   - an address-space and a data-segment limit set relative to what the
//     child has mapped at the fork (so that they hold the same under
//     AddressSanitizer's shadow and with Unicorn's guest memory mapped), and
//     a CPU-time limit.
// The parent waits for the pipe with a deadline, reads at most the output
// bound, then reaps the child; a child over its time is killed (SIGKILL)
// and reaped.
//
// The caller may have other threads (serve does), which may hold locks at
// the fork: the work must only compute and write its pipe. No stdio, no
// iostreams, no locks; glibc's malloc is safe after fork. The child ends
// by the exit system call itself: no destructors, no atexit handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace panelhost::debuginfo {

struct ChildLimits {
    std::uint64_t memory = std::uint64_t{1} << 30;   // bytes it may map beyond its size at the fork
    std::chrono::seconds cpu{5};                      // CPU time (SIGXCPU, then SIGKILL a second later)
    std::chrono::milliseconds wall{10'000};           // from the fork to its exit
    std::size_t output = std::size_t{64} << 20;       // bytes it may hand back
};

// Exit statuses of the work, beyond 0 (done: what it wrote is its answer).
inline constexpr int kChildOutOfMemory = 3;   // an allocation failed (std::bad_alloc)
inline constexpr int kChildFailed = 4;        // any other exception, or the work's own failure
inline constexpr int kChildNoLimits = 5;      // its limits could not be set: it did not run

// Runs `work(out)` in a child process; `out` is the write end of the pipe
// the parent reads, and `work` returns the child's exit status. `keep`:
// descriptors the work reads (they stay open in the child).
//
// What the child wrote, once it exited with 0. Otherwise an error whose
// message says what the work did, for the caller to put a subject before
// ("crashed (SIGSEGV)", "took longer than 10 s"): kind limit for time,
// CPU, memory and output, malformed for a crash or failure, internal when
// no child could be started or limited.
Result<std::string> run_contained(const ChildLimits& limits, std::span<const int> keep,
                                  const std::function<int(int out)>& work);

}  // namespace panelhost::debuginfo
