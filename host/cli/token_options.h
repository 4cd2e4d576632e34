// The token options shared by the verbs that run gauges: `--set TOKEN=VALUE`
// (TOKEN a number, or a name from the tokens file), `--tokens FILE` and
// `--events FILE` (what the events of click areas do to the tokens), and
// the warning for a token that no loaded gauge reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "panel/events.h"
#include "panelfile/token_reads.h"
#include "panelfile/tokens_file.h"

namespace panelhost::cli {

struct TokenOptions {
    std::vector<std::string> sets;
    std::string tokens_file;
    std::string events_file;
};

// Adds --set (repeatable; the form is checked here, names once the tokens
// file is read), --tokens FILE and --events FILE.
void add_token_options(CLI::App& command, TokenOptions& options);
// --tokens FILE and --events FILE alone (for a verb that sets no token).
std::pair<CLI::Option*, CLI::Option*> add_token_file_options(CLI::App& command, TokenOptions& options);

struct Tokens {
    panelfile::TokenNames names;
    std::vector<std::pair<std::uint32_t, double>> values;        // in --set order
    std::vector<std::pair<std::uint32_t, std::string>> options;  // token and the option that named it
    panel::EventTable events;                                    // empty without an events file
};

// Without --tokens, the tokens.toml beside `file` (the module or the panel
// file, `role` says which) names the tokens; without --events, the
// events.toml beside it says what events do. Each file so found is filled
// into `options` and left as a note of the context ("tokens: PATH (beside
// the module; ...)"), said once the command has done its work. Every verb
// that runs gauges looks here the same way, before its inputs are checked
// apart; one that is there but cannot be read is an input error (exit 2).
Outcome find_files_beside(Context& context, TokenOptions& options, const std::filesystem::path& file, Input role);

// Reads the tokens file, then the events file (whose tokens it names), and
// resolves every --set; an input error (exit 2) naming the file or the
// option when one cannot be used.
Result<Tokens> resolve_tokens(const TokenOptions& options);

// `--fail KEY` (repeatable): a failure key switched on from the start, 1 to
// 4294967295.
void add_fail_option(CLI::App& command, std::vector<std::uint32_t>& keys);
// Switches the keys on in the host.
void apply_failures(panel::Host& host, const std::vector<std::uint32_t>& keys);
// "panelhost: warning: --fail 7: no loaded gauge names failure key 7", for
// each key no element of the host's gauges names.
void warn_unnamed_failures(const Context& context, const panel::Host& host, const std::vector<std::uint32_t>& keys);

// A token given on the command line (e.g. `--token volts`), resolved by the
// tokens file.
Result<std::uint32_t> resolve_token(const panelfile::TokenNames& names, const std::string& option,
                                    const std::string& text);

// "panelhost: warning: --set 999999=1: token 999999 is read by no loaded
// gauge", for each wanted token the gauges did not read. Only once an update
// cycle ran: before one, a gauge has looked up none of its variables.
void warn_unread_tokens(const Context& context, const panelfile::TokenReads& reads,
                        const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
                        const panelfile::TokenNames& names);
// The same for the tokens a running window read in its cycles.
void warn_unread_tokens(const Context& context, const std::set<std::uint32_t>& read,
                        const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
                        const panelfile::TokenNames& names);

}  // namespace panelhost::cli
