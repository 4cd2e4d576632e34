// Runs a shell command and keeps its exit code and what it wrote to stdout.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace support {

struct CommandOutput {
    int code = -1;     // -1: it could not start or did not exit
    std::string out;
};

inline CommandOutput run_command(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    CommandOutput o;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), p)) o.out.append(buf.data(), n);
    const int status = pclose(p);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

}  // namespace support
