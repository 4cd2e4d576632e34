// A module's debug copy: "<file>.debug" beside it, as the build keeps it
// (the module itself is stripped). Coverage reads its lines from it and the
// gdb stub tells gdb to read its symbols from it, so both take it only
// when:
//   - it lies in the module's folder, looked up as a library a module
//     loads is (files/input.h): a regular file of at most 64 MiB, a
//     symbolic link followed only to a file in that same folder;
//   - it holds the module's code and data at the same places, byte for
//     byte (a debug copy left from an earlier build would name the wrong
//     lines).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "files/input.h"
#include "pe/image.h"

namespace panelhost::debuginfo {

inline constexpr files::InputKind kDebugCopyFile{.role = "debug copy", .max_bytes = std::uint64_t{64} << 20};

struct DebugCopy {
    std::string name;             // the entry: "QV_VornVA.gau.debug"
    std::filesystem::path path;   // the entry, or the file its link leads to
    files::OpenedInput file;      // the file that was checked, open: read this, not the path
};

// The debug copy of the module file `module`, whose image is `image`.
// Nothing when its folder holds no such entry; an error when it holds one
// that cannot be used, its message starting with the entry
// ("QV_VornVA.gau.debug: it is a symbolic link out of the module's folder",
// "QV_VornVA.gau.debug does not hold this module's code (an older
// build?)").
Result<std::optional<DebugCopy>> find_debug_copy(const std::filesystem::path& module, const pe::Image& image);

}  // namespace panelhost::debuginfo
