#include "cli/options.h"

#include <CLI/CLI.hpp>

namespace panelhost::cli {

void add_timeout_option(CLI::App& command, TimeoutOption& option) {
    command.add_option("--timeout", option.seconds,
                       "wall-clock seconds one guest call may take, host time in system calls included (default 5)")
        ->check(CLI::Range(0.001, 3600.0));
}

}  // namespace panelhost::cli
