// The token options shared by the verbs that run gauges: `--set TOKEN=VALUE`
// (TOKEN a number, or a name from the tokens file) and `--tokens FILE`, and
// the warning for a token that no loaded gauge reads.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "panelfile/token_reads.h"
#include "panelfile/tokens_file.h"

namespace panelhost::cli {

struct TokenOptions {
    std::vector<std::string> sets;
    std::string tokens_file;
};

// Adds --set (repeatable; the form is checked here, names once the tokens
// file is read) and --tokens FILE.
void add_token_options(CLI::App& command, TokenOptions& options);

struct Tokens {
    panelfile::TokenNames names;
    std::vector<std::pair<std::uint32_t, double>> values;        // in --set order
    std::vector<std::pair<std::uint32_t, std::string>> options;  // token and the option that named it
};

// Reads the tokens file and resolves every --set; an input error (exit 2)
// naming the file or the option when one cannot be used.
Result<Tokens> resolve_tokens(const TokenOptions& options);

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
