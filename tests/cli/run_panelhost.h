// Runs the panelhost executable with an argument list (no shell) and keeps
// how it ended and what it wrote to stdout and stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"

extern char** environ;

namespace cli_test {

using support::scratch;
using support::slurp;

struct Outcome {
    bool exited = false;   // false: killed by a signal (a crash)
    int code = -1;         // exit code when exited
    int signal = 0;
    bool timed_out = false;   // killed after Launch::time_limit
    std::string out, err;
};

// How the child runs, beyond its arguments.
struct Launch {
    // A command that runs until it is stopped (`serve`) gets SIGTERM once
    // its stdout holds this text, or after 30 s if it never does.
    std::string stop_when_out_has;
    // RLIMIT_FSIZE of the child in bytes, with SIGXFSZ ignored, so that a
    // write past it fails as on a full disk; negative: no limit.
    long long file_size_limit = -1;
    // Where stdout goes instead of the scratch file (/dev/full); its text is
    // then not kept.
    std::string stdout_to;
    // NAME=VALUE entries set in the child's environment (a name already
    // there takes the new value).
    std::vector<std::string> environment;
    // A command that has not ended after this long is killed (SIGKILL) and
    // its Outcome says so; zero: no limit.
    std::chrono::seconds time_limit{0};
};

// `scratch` receives the two output files.
inline Outcome run_panelhost(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                             const Launch& launch) {
    const std::string out_file = launch.stdout_to.empty() ? (scratch / "stdout").string() : launch.stdout_to;
    const std::string err_file = (scratch / "stderr").string();
    std::vector<std::string> argv_strings = {PANELHOST_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment: this one, with the launch's entries.
    std::vector<std::string> env_strings = launch.environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);   // "NAME="
        bool replaced = false;
        for (const std::string& added : launch.environment)
            replaced = replaced || (!name.empty() && added.starts_with(name));
        if (!replaced) env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Emptied before the child starts: a stop_when_out_has must not find the
    // text of an earlier run in the same scratch folder.
    if (launch.stdout_to.empty()) std::ofstream(out_file, std::ios::trunc);
    std::ofstream(err_file, std::ios::trunc);

    // Between fork and exec only async-signal-safe calls.
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (launch.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(launch.file_size_limit), static_cast<rlim_t>(launch.file_size_limit)};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    Outcome r;
    if (pid < 0) {
        r.err = "cannot start " + argv_strings[0];
        return r;
    }
    int status = 0;
    if (!launch.stop_when_out_has.empty()) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (slurp(out_file).find(launch.stop_when_out_has) != std::string::npos ||
                std::chrono::steady_clock::now() > give_up) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(20'000);
        }
    } else if (launch.time_limit.count() > 0) {
        const auto give_up = std::chrono::steady_clock::now() + launch.time_limit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                r.timed_out = true;
                break;
            }
            usleep(10'000);
        }
    } else {
        waitpid(pid, &status, 0);
    }
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (launch.stdout_to.empty()) r.out = slurp(out_file);
    r.err = slurp(err_file);
    return r;
}

inline Outcome run_panelhost(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                             const std::string& stop_when_out_has = {}) {
    return run_panelhost(args, scratch, Launch{.stop_when_out_has = stop_when_out_has});
}

// How a case of a table ended, checked as every table checks it: it exited
// (no signal) with `code`, and stderr says each of `err_says`. Callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop at a crash.
inline void expect_ending(const Outcome& r, int code, const std::vector<std::string>& err_says) {
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.code, code) << r.err;
    for (const std::string& part : err_says)
        EXPECT_NE(r.err.find(part), std::string::npos) << "stderr does not say \"" << part << "\":\n" << r.err;
}

}  // namespace cli_test
