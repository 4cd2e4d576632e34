/*
 * Registers the token options that verbs running gauges share, and turns their text into what the
 * host uses. add_token_options checks the form of each --set when the command line is parsed.
 * find_files_beside fills in a tokens or events file found beside the input. resolve_tokens then
 * loads the names before the events, because the events file names tokens, and resolves every
 * --set through those names. The failure helpers switch keys on in the host and warn about any key
 * no gauge names; warn_unread_tokens reports wanted tokens the gauges never read.
 */
#include "cli/token_options.h"

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "panel/host.h"
#include "panel/token_store.h"
#include "panelfile/events_file.h"

namespace panelhost::cli {

void add_token_options(CLI::App& command, TokenOptions& options) {
    command.add_option("--set", options.sets, "set a token: TOKEN=VALUE, TOKEN a number or a name (repeatable)")
        ->type_name("TOKEN=VALUE")
        ->check([](const std::string& s) -> std::string {
            // The name is resolved once the tokens file is read; its form and
            // the value are checked now.
            const auto eq = s.find('=');
            // No '=' or an empty token ("=5") is refused; the check returns an empty string to
            // accept.
            if (eq == std::string::npos || eq == 0)
                return "bad assignment \"" + s + "\": expected TOKEN=VALUE, TOKEN a number or a name";
            const std::string token = s.substr(0, eq);
            // The token is non-empty because eq > 0, so token[0] is in range; a leading digit lets
            // it pass as a number, anything else must have the form of a name.
            if (!(token[0] >= '0' && token[0] <= '9') && !panelfile::is_token_name(token))
                return "bad token \"" + token + "\": expected a number or a name";
            // For "volts=1e3" this parses "1e3"; the name itself waits for the tokens file.
            auto v = panel::parse_value(s.substr(eq + 1));
            return v ? std::string()
                     : v.error().message + ": expected TOKEN=VALUE, VALUE a C++ floating-point literal "
                                           "(1, -2.5, 1e3, .5f, 0x1.8p1) or nan, inf, -inf, -0";
        });
    add_token_file_options(command, options);
}

std::pair<CLI::Option*, CLI::Option*> add_token_file_options(CLI::App& command, TokenOptions& options) {
    auto* tokens = command
                       .add_option("--tokens", options.tokens_file,
                                   "names, units and ranges of tokens (TOML; see " PANELHOST_DOCS "tokens.md)")
                       ->type_name("FILE");
    auto* events =
        command
            .add_option("--events", options.events_file,
                        "what the events of click areas do to tokens (TOML; see " PANELHOST_DOCS "pointer-and-failures.md)")
            ->type_name("FILE");
    return {tokens, events};
}

void add_fail_option(CLI::App& command, std::vector<std::uint32_t>& keys) {
    command.add_option("--fail", keys, "switch a failure key on from the start (repeatable; see " PANELHOST_DOCS "pointer-and-failures.md)")
        ->type_name("KEY")
        ->transform(whole_number(1, 4294967295u));
}

void apply_failures(panel::Host& host, const std::vector<std::uint32_t>& keys) {
    // Each key is marked as coming from the option, so it is on before the module loads.
    for (std::uint32_t key : keys) host.set_failure(key, true, trace::FailureSource::option);
}

void warn_unnamed_failures(const Context& context, const panel::Host& host, const std::vector<std::uint32_t>& keys) {
    const std::set<std::uint32_t> named = host.failure_keys();
    // A key given twice is warned about twice.
    for (std::uint32_t key : keys)
        if (!named.contains(key))
            context.warn("--fail " + std::to_string(key) + ": no loaded gauge names failure key " + std::to_string(key));
}

Outcome find_files_beside(Context& context, TokenOptions& options, const std::filesystem::path& file, Input role) {
    // `chosen` refers into `options`, so a file found here is written back into the caller's
    // options.
    struct Kind {
        std::string& chosen;
        decltype(&panelfile::tokens_file_beside) beside;
        const char* what;
        const char* option;
    };
    const Kind kinds[] = {{options.tokens_file, &panelfile::tokens_file_beside, "tokens", "--tokens"},
                          {options.events_file, &panelfile::events_file_beside, "events", "--events"}};
    for (const Kind& k : kinds) {
        // A file named on the command line is kept; nothing is looked for.
        if (!k.chosen.empty()) continue;
        auto beside = k.beside(file);
        if (!beside)
            return fail(ErrorKind::input, beside.error().message + " (" + k.option + " FILE names another " + k.what +
                                              " file)");
        // Nothing beside the file: the option stays empty and no note is left.
        if (!*beside) continue;
        k.chosen = (*beside)->string();
        context.note(std::string(k.what) + ": " + k.chosen + " (beside the " + std::string(input_kind(role).role) + "; " + k.option +
                     " FILE names another)");
    }
    return {};
}

Result<Tokens> resolve_tokens(const TokenOptions& options) {
    Tokens t;
    // Without a tokens file, `names` stays default-constructed, and the events and --set values
    // are resolved against it.
    if (!options.tokens_file.empty()) {
        auto names = panelfile::TokenNames::load(options.tokens_file);
        if (!names) return std::unexpected(names.error());
        t.names = std::move(*names);
    }
    if (!options.events_file.empty()) {
        auto events = panelfile::load_events(options.events_file, t.names);
        if (!events) return std::unexpected(events.error());
        t.events = std::move(*events);
    }
    for (const auto& s : options.sets) {
        // Each --set is resolved in the order given, so values keeps that order; options keeps the
        // option's text for the unread-token warning.
        auto a = t.names.parse_assignment(s);
        if (!a) return fail(ErrorKind::input, "--set " + s + ": " + a.error().message);
        t.values.push_back(*a);
        t.options.emplace_back(a->first, "--set " + s);
    }
    return t;
}

Result<std::uint32_t> resolve_token(const panelfile::TokenNames& names, const std::string& option,
                                    const std::string& text) {
    auto token = names.resolve(text);
    if (!token) return fail(ErrorKind::input, option + " " + text + ": " + token.error().message);
    return *token;
}

void warn_unread_tokens(const Context& context, const panelfile::TokenReads& reads,
                        const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
                        const panelfile::TokenNames& names) {
    // Before any update cycle no token has been read, so warning then would name every wanted
    // token.
    if (reads.cycled()) warn_unread_tokens(context, reads.tokens(), wanted, names);
}

void warn_unread_tokens(const Context& context, const std::set<std::uint32_t>& read,
                        const std::vector<std::pair<std::uint32_t, std::string>>& wanted,
                        const panelfile::TokenNames& names) {
    for (const auto& w : panelfile::unread_token_warnings(read, wanted, names)) context.warn(w);
}

}  // namespace panelhost::cli
