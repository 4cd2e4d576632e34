/*
 * Validators and option adders shared by the verbs. Each validator wraps a lambda that returns an
 * empty string when the text passes and a message when it does not. whole_number also rewrites the
 * text to plain decimal before CLI11 converts it. Adders that set a default (window, rate, format)
 * assign it before registering, so the value stays when the option is absent. takes_path and
 * empty_paths run after parsing and find path options by their positional name or type name.
 */
#include "cli/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "cli/suggest.h"

namespace panelhost::cli {

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
    const std::string range = fmt::format("from {} to {}", min, max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            // A leading '+' or '-' or a space fails this check, so "-1" reads as not a number
            // rather than as out of range.
            const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
            if (!digits || stop != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
                return fmt::format("\"{}\" is not a whole number {}", text, range);
            // A value too large for 64 bits, such as twenty nines, gets the out-of-range message,
            // not the not-a-number one.
            if (ec == std::errc::result_out_of_range || value < min || value > max)
                return fmt::format("{} is out of range: expected a whole number {}", text, range);
            // "007" becomes "7", so CLI11 converts the plain decimal value.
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
            // from_chars reads "inf" and "nan", which isfinite then rejects, and it also takes
            // forms such as "1e3". The text is left as written.
            if (text.empty() || stop != end || ec != std::errc() || !std::isfinite(value))
                return fmt::format("\"{}\" is not a finite number {}", text, range);
            if (value < min || value > max) return fmt::format("{} is out of range: expected a number {}", text, range);
            return {};
        },
        fmt::format("{} to {}", min, max));
}

CLI::Validator existing_folder() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty()) return {};
            std::error_code ec;
            const auto status = std::filesystem::status(text, ec);
            // A status that cannot be read counts as not existing and is reported as no such
            // folder.
            if (!std::filesystem::exists(status)) return fmt::format("\"{}\": no such folder", text);
            if (!std::filesystem::is_directory(status)) return fmt::format("\"{}\": not a folder", text);
            return {};
        },
        "DIR");
}

bool takes_path(const CLI::Option& option) {
    // A positional argument called FILE with no long name counts as a path.
    if (option.get_positional() && option.get_lnames().empty() && option.get_name() == "FILE") return true;
    const std::string type = option.get_type_name();
    // The type name is split at ':', and running to start == size includes the last part:
    // "FILE:DIR" is tested as "FILE" and then "DIR".
    for (std::size_t start = 0; start <= type.size();) {
        const std::size_t end = std::min(type.find(':', start), type.size());
        const std::string_view part = std::string_view(type).substr(start, end - start);
        for (const char* path : kPathTypes)
            if (part == path) return true;
        start = end + 1;
    }
    return false;
}

Result<void> empty_paths(const CLI::App& verb) {
    for (const CLI::Option* o : verb.get_options()) {
        // Only options given on the command line are checked, and every value they were given is
        // checked.
        if (o->count() == 0 || !takes_path(*o)) continue;
        for (const std::string& value : o->results())
            if (value.empty()) {
                // A type name ending in DIR makes the message say folder.
                const bool folder = o->get_type_name().ends_with("DIR");
                return fail(ErrorKind::usage, fmt::format("{}: an empty path names no {}", o->get_name(),
                                                          folder ? "folder" : "file"));
            }
    }
    return {};
}

CLI::Validator one_of(const std::vector<std::string>& words) {
    return CLI::Validator(
        [words](std::string& text) -> std::string {
            for (const auto& w : words)
                if (text == w) return {};
            return fmt::format("\"{}\" is not one of {}{}", text, fmt::join(words, ", "), did_you_mean(text, words));
        },
        fmt::format("{{{}}}", fmt::join(words, ",")));
}

void add_timeout_option(CLI::App& command, TimeoutOption& option) {
    command.add_option("--timeout", option.seconds,
                       "wall-clock seconds one guest call may take, host time in system calls included (default 5)")
        ->type_name("SECONDS")
        ->transform(real_number(0.001, 3600.0));
}

CLI::Option* add_budget_option(CLI::App& command, std::uint64_t& budget) {
    return command
        .add_option("--budget", budget,
                    fmt::format("guest instructions one call may run (default {})", emu::kDefaultBudget))
        ->type_name("N")
        ->transform(whole_number(1, kMaxBudget));
}

CLI::Option* add_library_dir_option(CLI::App& command, std::string& dir, const std::string& default_text) {
    return command.add_option("--library-dir", dir, "where LoadLibraryA looks (default: " + default_text + ")")
        ->check(existing_folder());
}

CLI::Option* add_window_option(CLI::App& command, std::string& window) {
    // The default is stored before registering, so it stays when --window is absent.
    window = kDefaultWindow;
    return command
        .add_option("--window", window,
                    std::string("with a panel file: the window to draw, NN of [WindowNN] (default ") + kDefaultWindow +
                        ")")
        ->type_name("NN")
        ->check([](const std::string& s) -> std::string {
            return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9'
                       ? std::string()
                       : "bad window \"" + s + "\": expected two digits, as in [Window00]";
        });
}

// This relies on the two-digit check: "07" gives 7 and "12" gives 12.
int window_number(const std::string& window) { return (window[0] - '0') * 10 + (window[1] - '0'); }

CLI::Option* add_module_dir_option(CLI::App& command, std::string& dir) {
    return command
        .add_option("--module-dir", dir,
                    "with a panel file: where its modules are found before the panel file's own folder")
        ->check(existing_folder());
}

CLI::Option* add_cycles_option(CLI::App& command, int& cycles, const std::string& description) {
    return command.add_option("--cycles", cycles, description + " (default 1)")
        ->type_name("N")
        ->transform(whole_number(0, kMaxCycles));
}

CLI::Option* add_rate_option(CLI::App& command, double& rate) {
    // The default is stored before registering, and the option is limited to 0.5 through 60 cycles
    // per second.
    rate = kDefaultRate;
    return command.add_option("--rate", rate, fmt::format("update cycles per second (default {})", kDefaultRate))
        ->type_name("HZ")
        ->transform(real_number(0.5, 60.0));
}

CLI::Option* add_png_option(CLI::App& command, std::string& path, const std::string& description) {
    return command.add_option("--png", path, description)->type_name("FILE");
}

std::string_view to_string(Format format) {
    switch (format) {
    case Format::text: return "text";
    case Format::json: return "json";
    case Format::junit: return "junit";
    }
    // Reached only for a value outside the three enumerators.
    return "text";
}

CLI::Option* add_format_option(CLI::App& command, Format& format, std::initializer_list<Format> formats,
                               const std::string& description) {
    std::vector<std::string> names;
    for (Format f : formats) names.emplace_back(to_string(f));
    // The first format listed is the default.
    format = *formats.begin();
    // The list is copied because an initializer_list's array does not outlive this call and the
    // lambda keeps the copy. format is captured by reference, so it must outlive the command.
    const std::vector<Format> taken(formats);
    // The word is one of the names once the check has passed.
    auto set = [&format, taken](const std::string& name) {
        for (Format f : taken)
            if (name == to_string(f)) format = f;
    };
    return command.add_option_function<std::string>("--format", set, description)->type_name("FORMAT")->check(one_of(names));
}

CLI::Option* add_output_option(CLI::App& command, std::string& path, const std::string& description) {
    return command.add_option("--output", path, description)->type_name("FILE");
}

}  // namespace panelhost::cli
