#include "cli/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace panelhost::cli {

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
    const std::string range = fmt::format("from {} to {}", min, max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
            if (!digits || stop != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
                return fmt::format("\"{}\" is not a whole number {}", text, range);
            if (ec == std::errc::result_out_of_range || value < min || value > max)
                return fmt::format("{} is out of range: expected a whole number {}", text, range);
            text = std::to_string(value);
            return {};
        },
        fmt::format("{} to {}", min, max));
}

CLI::Validator real_number(double min, double max) {
    const std::string range = fmt::format("from {} to {}", min, max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            if (text.empty() || stop != end || ec != std::errc() || !std::isfinite(value))
                return fmt::format("\"{}\" is not a finite number {}", text, range);
            if (value < min || value > max) return fmt::format("{} is out of range: expected a number {}", text, range);
            return {};
        },
        fmt::format("{} to {}", min, max));
}

void add_timeout_option(CLI::App& command, TimeoutOption& option) {
    command.add_option("--timeout", option.seconds,
                       "wall-clock seconds one guest call may take, host time in system calls included (default 5)")
        ->transform(real_number(0.001, 3600.0));
}

CLI::Option* add_library_dir_option(CLI::App& command, std::string& dir, const std::string& default_text) {
    return command.add_option("--library-dir", dir, "where LoadLibraryA looks (default: " + default_text + ")")
        ->check(CLI::ExistingDirectory);
}

CLI::Option* add_window_option(CLI::App& command, std::string& window, const std::string& description) {
    return command.add_option("--window", window, description)->check([](const std::string& s) -> std::string {
        return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9'
                   ? std::string()
                   : "bad window \"" + s + "\": expected two digits, as in [Window00]";
    });
}

int window_number(const std::string& window) { return (window[0] - '0') * 10 + (window[1] - '0'); }

CLI::Option* add_module_dir_option(CLI::App& command, std::string& dir, const std::string& description) {
    return command.add_option("--module-dir", dir, description)->check(CLI::ExistingDirectory);
}

CLI::Option* add_cycles_option(CLI::App& command, int& cycles, const std::string& description) {
    return command.add_option("--cycles", cycles, description + " (default 1)")
        ->transform(whole_number(0, kMaxCycles));
}

}  // namespace panelhost::cli
