/*
 * Finds a module's ".debug" copy in its folder, parses it as a PE image and accepts it only when
 * its sections match the module's byte for byte, handing back the open file that was checked.
 */
#include "debuginfo/debug_copy.h"

#include <algorithm>

namespace panelhost::debuginfo {

namespace {

// Does the debug copy hold the module's code and data at the same places?
bool same_image(const pe::Image& module, const pe::Image& debug) {
    // The copy may have more sections than the module, but never fewer, and must have the same
    // image base.
    if (module.image_base() != debug.image_base() || debug.sections().size() < module.sections().size()) return false;
    for (std::size_t i = 0; i < module.sections().size(); ++i) {
        const auto& a = module.sections()[i];
        const auto& b = debug.sections()[i];
        if (a.rva != b.rva || a.virtual_size != b.virtual_size || a.raw_size != b.raw_size) return false;
        auto x = module.file().subspan(a.raw_offset, a.raw_size);
        auto y = debug.file().subspan(b.raw_offset, b.raw_size);
        // With the sizes equal, this compares each module section's raw bytes with those of the
        // copy's section at the same index.
        if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
    }
    return true;
}

}  // namespace

Result<std::optional<DebugCopy>> find_debug_copy(const std::filesystem::path& module, const pe::Image& image) {
    // A bare file name has an empty parent path, so "." stands for the working directory.
    const std::filesystem::path folder = module.parent_path().empty() ? std::filesystem::path(".") : module.parent_path();
    auto entry = files::open_in_folder({.dir = folder, .what = "the module's folder"},
                                       module.filename().string() + ".debug", kDebugCopyFile);
    if (!entry) return std::unexpected(entry.error());
    // No such entry is no error: the module simply has no debug copy.
    if (!*entry) return std::optional<DebugCopy>();
    files::OpenedFolderFile& found = **entry;
    auto bytes = found.file.read_all();
    if (!bytes) return fail(ErrorKind::input, found.name + ": cannot read it (" + bytes.error().message + ")");
    auto copy = pe::Image::parse(std::move(*bytes));
    if (!copy) return fail(ErrorKind::malformed, found.name + ": " + copy.error().message);
    if (!same_image(image, *copy))
        return fail(ErrorKind::mismatch, found.name + " does not hold this module's code (an older build?): "
                                                      "its lines are not used");
    return std::optional<DebugCopy>(DebugCopy{found.name, found.path, std::move(found.file)});
}

}  // namespace panelhost::debuginfo
