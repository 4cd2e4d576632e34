// A tokens file: names, units and ranges for the simulator tokens a panel's
// gauges read, so that a person can write `--set volts=28` and read
// "volts = 28 V" under a frame. TOML; one table per name:
//
//   [volts]                  # the name: a letter or _, then letters, digits, _
//   token = 752              # required: the token number
//   unit = "V"               # optional: written after values in labels
//   range = [0, 40]          # optional: [low, high], finite, low < high
//   step = 0.1               # optional: what a slider over the range moves by
//   description = "..."      # optional
//
// Every name and every token appears once. Anything else (an unknown key, a
// value of the wrong type, a name that is not a table, nesting deeper than
// 8 levels) is an error naming the file, the line and the cause, so a typo
// never passes silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "files/input.h"

namespace panelhost::panelfile {

struct TokenRange {
    double low = 0.0;
    double high = 0.0;
};

struct TokenInfo {
    std::string name;
    std::uint32_t token = 0;
    std::string unit;                   // empty: none
    std::optional<TokenRange> range;
    std::optional<double> step;         // positive, finite, at most the range's width
    std::string description;
};

// Tokens files are a few dozen lines: at most 1 MiB, read as every input is.
inline constexpr files::InputKind kTokensFileInput{.role = "tokens file", .max_bytes = 1u << 20};

class TokenNames {
public:
    TokenNames() = default;   // no names: tokens are numbers only

    // Reads and checks a tokens file. A missing or unreadable file and a
    // file that breaks the schema are errors whose message starts with the
    // file's name (and the line, where there is one).
    static Result<TokenNames> load(const std::filesystem::path& path);
    // The same from text; `source` names it in messages.
    static Result<TokenNames> parse(std::string_view text, const std::string& source);

    const std::vector<TokenInfo>& all() const { return tokens_; }
    const TokenInfo* find(std::string_view name) const;
    const TokenInfo* for_token(std::uint32_t token) const;

    // A token as a person writes it: a decimal number, or a name of this file.
    Result<std::uint32_t> resolve(std::string_view text) const;
    // "TOKEN=VALUE" with TOKEN a number or a name, VALUE as panel::parse_value.
    Result<std::pair<std::uint32_t, double>> parse_assignment(std::string_view text) const;
    // "volts = 28 V" with a name (and unit), "752 = 28" without.
    std::string label(std::uint32_t token, double value) const;
    // "volts (752)", or "752".
    std::string describe(std::uint32_t token) const;

private:
    std::vector<TokenInfo> tokens_;
};

// The tokens file that goes with a module or a panel file when none is
// named: `tokens.toml` in the same folder, where the release archive ships
// it beside the modules and panel.cfg. Looked up by bare name in that folder
// (a symbolic link is followed only to a file beside it) and not read here.
// Nothing when the folder has none; an error naming it when it is there but
// cannot be read.
inline constexpr std::string_view kTokensFileName = "tokens.toml";
Result<std::optional<std::filesystem::path>> tokens_file_beside(const std::filesystem::path& file);
// The same for any file `name` of that kind beside `file`.
Result<std::optional<std::filesystem::path>> file_beside(const std::filesystem::path& file, std::string_view name,
                                                         const files::InputKind& kind);

// A name of a tokens file: a letter or '_', then letters, digits and '_'.
bool is_token_name(std::string_view text);

// What a slider over [low, high] moves by when the tokens file gives no
// step: the power of ten that cuts the range into 100 to 1000 steps (0.1 for
// 0 to 40, 100 for 0 to 30000).
double default_step(const TokenRange& range);

}  // namespace panelhost::panelfile
