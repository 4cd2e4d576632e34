#include "cli/context.h"

#include "panelfile/panel_file.h"
#include "panelfile/tokens_file.h"
#include "render/png_file.h"
#include "win/library_folder.h"

namespace panelhost::cli {

files::InputKind input_kind(std::string_view role) {
    static const files::InputKind kinds[] = {
        win::kModuleFile,
        panelfile::kPanelFileInput,
        panelfile::kTokensFileInput,
        {.role = "script", .max_bytes = 1u << 20},   // a few dozen lines
        {.role = "golden", .max_bytes = render::kMaxPictureFile},
    };
    for (const auto& kind : kinds)
        if (kind.role == role) return kind;
    return {.role = role, .max_bytes = win::kMaxLibraryFile};
}

bool readable_input(Context& context, const std::string& path, std::string_view role) {
    if (auto r = files::check_input(path, input_kind(role)); !r) {
        context.cannot_run(path, r.error().message);
        return false;
    }
    return true;
}

}  // namespace panelhost::cli
