#include "cli/context.h"

#include "panelfile/panel_file.h"
#include "panelfile/tokens_file.h"
#include "render/png_file.h"
#include "timeline/timeline.h"
#include "win/library_folder.h"

namespace panelhost::cli {

void Context::warn(const std::string& message) const { err << "panelhost: warning: " << text::escape(message) << '\n'; }

void Context::print(const Error& error) const { print_error(err, error); }

void print_error(std::ostream& err, const Error& error) {
    if (error.message.empty()) return;
    err << "panelhost: ";
    if (!error.file.empty()) err << text::escape(error.file.string()) << ": ";
    err << text::escape(error.message) << '\n';
}

std::unexpected<Error> about(const std::filesystem::path& file, Error error) {
    if (error.file.empty()) error.file = file;
    return std::unexpected(std::move(error));
}

std::unexpected<Error> about(const std::filesystem::path& file, ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message), std::nullopt, file});
}

std::unexpected<Error> usage_error(std::string message) { return fail(ErrorKind::usage, std::move(message)); }

std::unexpected<Error> reported(ErrorKind kind) { return fail(kind, {}); }

files::InputKind input_kind(std::string_view role) {
    static const files::InputKind kinds[] = {
        win::kModuleFile,
        panelfile::kPanelFileInput,
        panelfile::kTokensFileInput,
        {.role = "script", .max_bytes = 1u << 20},   // a few dozen lines
        {.role = "golden", .max_bytes = render::kMaxPictureFile},
        timeline::kTimelineInput,
        timeline::kActionsInput,
    };
    for (const auto& kind : kinds)
        if (kind.role == role) return kind;
    return {.role = role, .max_bytes = win::kMaxLibraryFile};
}

Outcome readable_input(const std::string& path, std::string_view role) {
    if (auto r = files::check_input(path, input_kind(role)); !r) return about(path, r.error());
    return {};
}

Outcome files_apart(const std::vector<files::FileUse>& uses) {
    if (auto clash = files::find_clash(uses)) return usage_error(files::describe(*clash));
    return {};
}

bool is_module_file(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (extension == ".gau") return true;
    // Read as the panel file it may be: a file too large for one is left
    // for the panel file's reader to refuse.
    auto bytes = files::read_input(path, panelfile::kPanelFileInput);
    return bytes && bytes->size() >= 2 && (*bytes)[0] == 'M' && (*bytes)[1] == 'Z';
}

}  // namespace panelhost::cli
