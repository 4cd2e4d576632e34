/*
 * Opens library files for the loader, either from a folder on disk or from an in-memory map, and
 * reads module files named on the command line. Both folders match names case-insensitively and
 * refuse files over kMaxLibraryFile. The disk folder passes those rules to files::read_in_folder,
 * while the memory folder checks the size itself.
 */
#include "win/library_folder.h"

#include <fmt/format.h>

#include "files/input.h"
#include "base/strings.h"
#include "win/names.h"

namespace panelhost::win {

namespace {

std::string too_large() {
    return fmt::format("it is larger than {} MiB", static_cast<unsigned long long>(kMaxLibraryFile >> 20));
}

}  // namespace

Result<LibraryFile> DirectoryFolder::open(std::string_view file) const {
    auto found = files::read_in_folder({.dir = dir_, .what = "the library folder", .ignore_case = true}, file,
                                       {.role = "library", .max_bytes = kMaxLibraryFile});
    if (!found) return std::unexpected(found.error());
    // read_in_folder reports "no such file" as an empty optional rather than an error; this turns
    // it into an input error naming the folder.
    if (!*found) return fail(ErrorKind::input, "not found in " + dir_.string());
    return LibraryFile{std::move((*found)->name), std::move((*found)->path), std::move((*found)->bytes)};
}

void MemoryFolder::add(std::string name, std::vector<std::uint8_t> bytes) {
    // Keys are lower-cased so open finds a name in any case. A later add of the same name in
    // another case replaces the earlier file, and the given spelling is what LibraryFile::name
    // reports.
    std::string key = lower(name);
    files_[key] = {std::move(name), std::move(bytes)};
}

Result<LibraryFile> MemoryFolder::open(std::string_view file) const {
    auto it = files_.find(lower(file));
    if (it == files_.end()) return fail(ErrorKind::input, "not found in " + description_);
    // The limit is checked on open rather than on add.
    if (it->second.second.size() > kMaxLibraryFile) return fail(ErrorKind::input, it->second.first + ": " + too_large());
    // The map is const here, so the bytes are copied out and the file stays in the folder; path
    // stays empty for a file in memory.
    return LibraryFile{it->second.first, {}, it->second.second};
}

Result<std::vector<std::uint8_t>> read_module_file(const std::filesystem::path& path) {
    return files::read_input(path, kModuleFile);
}

}  // namespace panelhost::win
