// Which source files a tracefile may name. genhtml reads every file a
// tracefile names into its pages, and the names come from the module's
// DWARF, which `#line` or a hand-made debug copy can point anywhere:
// /etc/passwd, /dev/zero (genhtml reads it until memory runs out),
// /proc/self/environ (genhtml's environment lands in the pages). So a name
// is kept only when it resolves, every symbolic link followed, to a regular
// file inside a source root (resolved too), and not on a kernel file
// system (/proc, /sys and the like).
//
// The source root is the one given (--source-root DIR), else each folder
// the module's build names as holding one of its compilation units' own
// source files (DebugInfo::unit_sources): where the build says its
// sources are. The filesystem's root is never taken from the build.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "debuginfo/debug_info.h"

namespace panelhost::coverage {

// The roots for a module, resolved: `given`, else the folders of its
// units' own source files. Folders that do not exist are left out.
std::vector<std::filesystem::path> source_roots(const std::optional<std::filesystem::path>& given,
                                                const debuginfo::DebugInfo& info);

// The file `name` stands for, resolved, when a tracefile may name it;
// else why not, as a cause ("it lies outside the source root /src").
Result<std::filesystem::path> admit_source(const std::filesystem::path& name,
                                           std::span<const std::filesystem::path> roots);

}  // namespace panelhost::coverage
