#include "debuginfo/contained.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PANELHOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PANELHOST_ASAN 1
#endif
#if PANELHOST_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace panelhost::debuginfo {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the child at once, by the system call itself: no atexit handlers,
// no destructors, and none of what a sanitizer runtime hooks onto _exit
// (a leak check over memory that is about to go anyway).
[[noreturn]] void end_child(int status) {
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

// ------------------------------------------------------------------ child
// Only system calls and glibc's malloc (which forks cleanly) until the
// work starts: another thread may have held any other lock at the fork.

// What the child has mapped now, from /proc/self/statm: the whole address
// space and its data (with the stack), in bytes. False when unreadable.
bool mapped_now(std::uint64_t& address_space, std::uint64_t& data) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "size resident shared text lib data dt", in pages.
    std::uint64_t fields[6] = {};
    const char* p = text;
    for (auto& field : fields) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') field = field * 10 + static_cast<std::uint64_t>(*p++ - '0');
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    address_space = fields[0] * page;
    data = fields[5] * page;
    return true;
}

// Lowers `resource` to `value` (never above its hard limit: that needs privilege).
bool limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return false;
    if (now.rlim_max != RLIM_INFINITY) {
        hard = std::min(hard, now.rlim_max);
        soft = std::min(soft, hard);
    }
    const rlimit wanted{soft, hard};
    return ::setrlimit(resource, &wanted) == 0;
}

// Closes every descriptor but those in `open` (sorted).
void close_all_but(const std::vector<int>& open) {
    int from = 0;
    for (int fd : open) {
        if (fd > from && ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0) != 0)
            for (int f = from; f < fd; ++f) ::close(f);
        from = fd + 1;
    }
    if (::close_range(static_cast<unsigned>(from), ~0u, 0) != 0) {
        rlimit files{};
        const int top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                            ? static_cast<int>(files.rlim_cur)
                            : 65536;
        for (int f = from; f < top; ++f) ::close(f);
    }
}

[[noreturn]] void child(const ChildLimits& limits, pid_t parent, int out, std::span<const int> keep,
                        const std::function<int(int)>& work) {
#if PANELHOST_ASAN
    // A report ends the child, not whoever set a death callback (libFuzzer
    // would save the input as its own crash).
    __sanitizer_set_death_callback(nullptr);
#endif
    // Default actions, nothing blocked: a crash ends the child by its signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) end_child(kChildNoLimits);

    std::vector<int> open(keep.begin(), keep.end());
    open.push_back(out);
    const auto kept = [&](int fd) { return std::find(open.begin(), open.end(), fd) != open.end(); };
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (kept(fd)) continue;
        if (null < 0 || ::dup2(null, fd) < 0) ::close(fd);
        open.push_back(fd);
    }
    std::sort(open.begin(), open.end());
    open.erase(std::unique(open.begin(), open.end()), open.end());
    close_all_but(open);

    std::uint64_t address_space = 0, data = 0;
    if (!mapped_now(address_space, data)) end_child(kChildNoLimits);
    const auto cpu = static_cast<rlim_t>(limits.cpu.count());
    if (!limit(RLIMIT_AS, address_space + limits.memory, address_space + limits.memory) ||
        !limit(RLIMIT_DATA, data + limits.memory, data + limits.memory) || !limit(RLIMIT_CPU, cpu, cpu + 1) ||
        !limit(RLIMIT_CORE, 0, 0) || !limit(RLIMIT_FSIZE, 0, 0) || ::prctl(PR_SET_DUMPABLE, 0) != 0)
        end_child(kChildNoLimits);

    int status = kChildFailed;
    try {
        status = work(out);
    } catch (const std::bad_alloc&) {
        status = kChildOutOfMemory;
    } catch (...) {
        status = kChildFailed;
    }
    end_child(status);
}

// ----------------------------------------------------------------- parent

std::string seconds_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
    return fmt::format("{:.1f} s", static_cast<double>(t.count()) / 1000.0);
}

std::string signal_name(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? std::string("SIG") + abbrev : fmt::format("signal {}", signal);
}

// A descriptor of at least 3, so that the child's /dev/null for standard
// input, output and error never lands on it.
int above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Reaped {
    int status = 0;
    rusage usage{};
};

// Waits for the child until `deadline`, then kills it; always reaps it. Its
// exit is waited for on a pidfd where the kernel has them, else in steps of
// a millisecond.
Reaped reap(pid_t pid, Clock::time_point deadline, bool& killed) {
    Reaped r;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    while (true) {
        const pid_t got = ::wait4(pid, &r.status, WNOHANG, &r.usage);
        if (got == pid || (got < 0 && errno != EINTR)) {   // reaped (or nothing to reap: not ours)
            if (exited >= 0) ::close(exited);
            return r;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (got == 0 && left.count() <= 0) break;
        pollfd p{exited, POLLIN, 0};
        if (exited >= 0) {
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        } else {
            ::poll(nullptr, 0, 1);
        }
    }
    if (exited >= 0) ::close(exited);
    ::kill(pid, SIGKILL);
    killed = true;
    while (::wait4(pid, &r.status, 0, &r.usage) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

Result<std::string> run_contained(const ChildLimits& limits, std::span<const int> keep,
                                  const std::function<int(int)>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(ErrorKind::internal, std::string("cannot make a pipe (") + std::strerror(errno) + ")");
    const int in = above_stdio(fds[0]), out = above_stdio(fds[1]);
    if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return fail(ErrorKind::internal, "cannot make a pipe");
    }
    const pid_t parent = ::getpid();
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(in);
        ::close(out);
        return fail(ErrorKind::internal, std::string("cannot start a process (") + std::strerror(error) + ")");
    }
    if (pid == 0) {
        ::close(in);
        child(limits, parent, out, keep, work);
    }
    ::close(out);

    // What it writes, until it closes the pipe (exits), runs over its time
    // or hands back too much.
    const auto deadline = start + limits.wall;
    std::string got;
    enum class Stop { done, time, output, error } stop = Stop::done;
    std::vector<char> chunk(std::size_t{1} << 16);
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            stop = Stop::time;
            break;
        }
        pollfd p{in, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            stop = Stop::error;
            break;
        }
        if (ready == 0) continue;   // the deadline is checked above
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            stop = Stop::error;
            break;
        }
        if (n == 0) break;
        if (got.size() + static_cast<std::size_t>(n) > limits.output) {
            stop = Stop::output;
            break;
        }
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(in);
    bool killed = false;
    const Reaped r = reap(pid, stop == Stop::done ? deadline : Clock::now(), killed);

    const auto cpu_used = std::chrono::seconds(r.usage.ru_utime.tv_sec + r.usage.ru_stime.tv_sec);
    if (stop == Stop::output)
        return fail(ErrorKind::limit, fmt::format("handed back more than {} MiB", limits.output >> 20));
    if (WIFSIGNALED(r.status) && (WTERMSIG(r.status) == SIGXCPU || (WTERMSIG(r.status) == SIGKILL && !killed &&
                                                                    cpu_used >= limits.cpu)))
        return fail(ErrorKind::limit, fmt::format("used more than {} s of CPU time", limits.cpu.count()));
    if (stop == Stop::time || killed)
        return fail(ErrorKind::limit, "took longer than " + seconds_text(limits.wall));
    if (stop == Stop::error) return fail(ErrorKind::internal, "cannot read what it handed back");
    if (WIFSIGNALED(r.status))
        return fail(ErrorKind::malformed, "crashed (" + signal_name(WTERMSIG(r.status)) + ")");
    if (!WIFEXITED(r.status)) return fail(ErrorKind::internal, "ended in an unknown way");
    switch (WEXITSTATUS(r.status)) {
    case 0: return got;
    case kChildOutOfMemory:
        return fail(ErrorKind::limit, fmt::format("needed more than {} MiB of memory", limits.memory >> 20));
    case kChildNoLimits: return fail(ErrorKind::internal, "could not set its limits, so it did not run");
    default: return fail(ErrorKind::malformed, fmt::format("failed (exit status {})", WEXITSTATUS(r.status)));
    }
}

}  // namespace panelhost::debuginfo
