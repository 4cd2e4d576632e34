// Options several verbs share, each declared here once with its one default
// and its one range, and the checks every option's value goes through. A
// verb adds the ones it takes; what a value may be is the same wherever it
// is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "emu/machine.h"

// Where the package installs the reference pages the help points to
// ("see " PANELHOST_DOCS "tokens.md").
#define PANELHOST_DOCS "/usr/share/doc/panelhost/docs/"

namespace panelhost::cli {

// A whole number from `min` to `max`, written in decimal digits alone. The
// conversion underneath reads "-1" into an unsigned option as 2^64-1 and
// "010" as octal; this check refuses a sign, a base prefix, an exponent and
// a fraction, and hands the conversion the number without leading zeros.
CLI::Validator whole_number(std::uint64_t min, std::uint64_t max);

// A finite number from `min` to `max`: nan and the infinities, which every
// comparison with a bound lets through, are refused.
CLI::Validator real_number(double min, double max);

// An existing folder (the help shows the type as ...:DIR). An empty value
// is left to empty_paths(), which names it as it names every empty path.
CLI::Validator existing_folder();

// The value types that name a file or a folder, as the help shows them:
// an option (or argument) takes a path when its type, or a part of it
// after ':', is one of these ("--png FILE", "--library-dir TEXT:DIR"), or
// when it is the argument FILE.
inline constexpr const char* kPathTypes[] = {"FILE", "FILE|-", "GOLDEN", "DIR"};
bool takes_path(const CLI::Option& option);

// An empty path names no file: `--expect ''` (a CI variable left unset)
// would otherwise be taken for no --expect, and the command pass without
// comparing anything. Checked for every option and argument of the verb
// that takes a path, once its line is read; a usage error naming the
// first one given empty ("--expect: an empty path names no file").
Result<void> empty_paths(const CLI::App& verb);

// One of `words` ("text", "json"); a slip is answered with the word meant.
// The help shows them as the value's type: FORMAT:{text,json}.
CLI::Validator one_of(const std::vector<std::string>& words);

// `--timeout SECONDS`: wall-clock time one guest call may take, host time
// in system calls included (default 5; 0.001 to 3600, fractions allowed).
struct TimeoutOption {
    double seconds = 5.0;
    std::chrono::milliseconds limit() const {
        return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    }
};
void add_timeout_option(CLI::App& command, TimeoutOption& option);

// `--budget N`: guest instructions one call may run (default 1,000,000; 1
// to 10^10: beyond that a call is bounded by --timeout anyway).
inline constexpr std::uint64_t kMaxBudget = 10'000'000'000;
CLI::Option* add_budget_option(CLI::App& command, std::uint64_t& budget);

// `--library-dir DIR`: where LoadLibraryA looks; `default_text` says where
// it looks without the option. A folder that is not there is a typing error
// (exit 2), not a library the gauge may do without.
CLI::Option* add_library_dir_option(CLI::App& command, std::string& dir, const std::string& default_text);

// `--window NN`: a window of a panel file, as the NN of its [WindowNN]
// (default 00); window_number() reads the two digits the check let through.
inline constexpr const char* kDefaultWindow = "00";
CLI::Option* add_window_option(CLI::App& command, std::string& window);
int window_number(const std::string& window);

// `--module-dir DIR`: where a panel file's modules are found before its own
// folder; it must exist.
CLI::Option* add_module_dir_option(CLI::App& command, std::string& dir);

// `--cycles N`: update cycles, 0 to kMaxCycles (default 1).
inline constexpr std::uint64_t kMaxCycles = 1'000'000;
CLI::Option* add_cycles_option(CLI::App& command, int& cycles, const std::string& description);

// `--rate HZ`: update cycles per second, 0.5 to 60 (default 18, the
// simulator's panel rate).
inline constexpr double kDefaultRate = 18.0;
CLI::Option* add_rate_option(CLI::App& command, double& rate);

// `--png FILE`: the one picture a verb draws, written as PNG.
CLI::Option* add_png_option(CLI::App& command, std::string& path, const std::string& description);

// A report's form, for the verbs that write more than one: text for a
// person, one JSON document, JUnit XML.
enum class Format { text, json, junit };
std::string_view to_string(Format format);   // "text", "json", "junit"

// `--format FORMAT`, one of `formats` (the first is the default), for a verb
// with more than one form of its report.
CLI::Option* add_format_option(CLI::App& command, Format& format, std::initializer_list<Format> formats,
                               const std::string& description);

// `--output FILE`: the report goes to FILE instead of standard output.
CLI::Option* add_output_option(CLI::App& command, std::string& path, const std::string& description);

}  // namespace panelhost::cli
