// Options several verbs share.
#pragma once

#include <chrono>

namespace CLI {
class App;
}

namespace panelhost::cli {

// `--timeout SECONDS`: wall-clock time one guest call may take, host time
// in system calls included (default 5; fractions allowed).
struct TimeoutOption {
    double seconds = 5.0;
    std::chrono::milliseconds limit() const {
        return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    }
};
void add_timeout_option(CLI::App& command, TimeoutOption& option);

}  // namespace panelhost::cli
