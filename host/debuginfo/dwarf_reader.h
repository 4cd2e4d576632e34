// The DWARF reader itself, in the calling process: libdwarf over an open
// file, bounding its own work where it cheaply can (the size of the line
// tables before libdwarf builds their rows, the rows, the entries walked,
// a sibling that does not lie after its entry, the nesting).
//
// Not safe on untrusted bytes by itself: libdwarf is not hardened (a
// damaged .debug_rnglists makes it free twice or loop for ever inside its
// first unit header). read_debug_info() runs it in a child process; the
// fuzzer runs it that way too.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/error.h"
#include "debuginfo/debug_info.h"

namespace panelhost::debuginfo {

struct ReadBounds {
    std::size_t line_rows = kMaxLineRows;
    std::size_t line_table_bytes = kMaxLineTableBytes;
    std::size_t entries = kMaxEntries;
    std::size_t functions = kMaxFunctions;
};

// As read_debug_info(), in this process. `fd` is read from its start.
Result<std::optional<DebugInfo>> parse_dwarf(int fd, std::uint32_t image_base, const std::vector<CodeRange>& code,
                                             const ReadBounds& bounds = {});

}  // namespace panelhost::debuginfo
