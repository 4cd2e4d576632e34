/*
 * Implements what the verbs share: warnings and deferred notes on stderr, the one printer of
 * errors, the helpers that build errors about a file or the command line, and the checks verbs run
 * on their inputs before anything loads. Each error leaves here as a std::unexpected, so a verb
 * can return it directly as its Outcome or Verdict.
 */
#include "cli/context.h"

#include "base/strings.h"
#include "panelfile/panel_file.h"
#include "panelfile/tokens_file.h"
#include "render/png_file.h"
#include "timeline/timeline.h"
#include "win/library_folder.h"

namespace panelhost::cli {

void Context::warn(const std::string& message) const { err << "panelhost: warning: " << text::escape(message) << '\n'; }

void Context::say_notes() {
    for (const auto& message : notes) err << "panelhost: " << text::escape(message) << '\n';
    // Cleared once printed, so a later call does not repeat notes already said.
    notes.clear();
}

void Context::print(const Error& error) const { print_error(err, error); }

void print_error(std::ostream& err, const Error& error) {
    // An empty message marks an error already reported (reported()), so nothing is printed.
    if (error.message.empty()) return;
    err << "panelhost: ";
    // A message that begins with the file already ("panel.cfg:3: ...", as the
    // file parsers give their line) names it once.
    const std::string file = error.file.string();
    // The prefix is skipped only when the message starts with the file followed directly by a
    // colon: for panel.cfg, "panel.cfg:3: bad key" names it once, while "panel.cfgx: ..." still
    // gets the prefix.
    if (!file.empty() && !(error.message.starts_with(file) && error.message.size() > file.size() &&
                           error.message[file.size()] == ':'))
        err << text::escape(file) << ": ";
    err << text::escape(error.message) << '\n';
}

std::unexpected<Error> about(const std::filesystem::path& file, Error error) {
    // A file the error already names wins over `file`.
    if (error.file.empty()) error.file = file;
    return std::unexpected(std::move(error));
}

std::unexpected<Error> about(const std::filesystem::path& file, ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message), std::nullopt, file});
}

std::unexpected<Error> usage_error(std::string message) { return fail(ErrorKind::usage, std::move(message)); }

std::unexpected<Error> reported(ErrorKind kind) { return fail(kind, {}); }

Verdict verdict(Outcome outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return ExitCode::ok;
}

files::InputKind input_kind(Input role) {
    switch (role) {
    case Input::module: return win::kModuleFile;
    case Input::panel_file: return panelfile::kPanelFileInput;
    case Input::tokens_file: return panelfile::kTokensFileInput;
    // Scripts are capped at 1 MiB.
    case Input::script: return {.role = "script", .max_bytes = 1u << 20};   // a few dozen lines
    case Input::golden: return {.role = "golden", .max_bytes = render::kMaxPictureFile};
    case Input::timeline: return timeline::kTimelineInput;
    case Input::actions: return timeline::kActionsInput;
    }
    // Reached only for a value outside the enumerators; it falls back to the module's kind.
    return win::kModuleFile;
}

Outcome readable_input(const std::string& path, Input role) {
    if (auto r = files::check_input(path, input_kind(role)); !r) return about(path, r.error());
    return {};
}

Outcome files_apart(const std::vector<files::FileUse>& uses) {
    if (auto clash = files::find_clash(uses)) return usage_error(files::describe(*clash));
    return {};
}

bool is_module_file(const std::string& path) {
    if (lower(std::filesystem::path(path).extension().string()) == ".gau") return true;
    // Read as the panel file it may be: a file too large for one is left
    // for the panel file's reader to refuse.
    auto bytes = files::read_input(path, panelfile::kPanelFileInput);
    // A file that cannot be read or has fewer than two bytes counts as no module.
    return bytes && bytes->size() >= 2 && (*bytes)[0] == 'M' && (*bytes)[1] == 'Z';
}

}  // namespace panelhost::cli
