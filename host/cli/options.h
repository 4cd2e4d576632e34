// Options several verbs share, and the checks every numeric option goes
// through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace panelhost::cli {

// A whole number from `min` to `max`, written in decimal digits alone. The
// conversion underneath reads "-1" into an unsigned option as 2^64-1 and
// "010" as octal; this check refuses a sign, a base prefix, an exponent and
// a fraction, and hands the conversion the number without leading zeros.
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max);

// A finite number from `min` to `max`: nan and the infinities, which every
// comparison with a bound lets through, are refused.
CLI::Validator real_number(double min, double max);

// `--timeout SECONDS`: wall-clock time one guest call may take, host time
// in system calls included (default 5; fractions allowed).
struct TimeoutOption {
    double seconds = 5.0;
    std::chrono::milliseconds limit() const {
        return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    }
};
void add_timeout_option(CLI::App& command, TimeoutOption& option);

// `--library-dir DIR`: where LoadLibraryA looks. A folder that is not there
// is a typing error (exit 2), not a library the gauge may do without.
CLI::Option* add_library_dir_option(CLI::App& command, std::string& dir, const std::string& default_text);

// `--window NN`: a window of a panel file, as the NN of its [WindowNN];
// window_number() reads the two digits the check let through.
CLI::Option* add_window_option(CLI::App& command, std::string& window, const std::string& description);
int window_number(const std::string& window);

// `--module-dir DIR`: where a panel file's modules are found before its own
// folder; it must exist.
CLI::Option* add_module_dir_option(CLI::App& command, std::string& dir, const std::string& description);

// `--cycles N`: update cycles, 0 to kMaxCycles (default 1).
inline constexpr std::uint64_t kMaxCycles = 1'000'000;
CLI::Option* add_cycles_option(CLI::App& command, int& cycles, const std::string& description);

}  // namespace panelhost::cli
