// Source lines and functions of a module, from the DWARF of its debug copy
// (or of the module file itself, when it was not stripped), read with
// libdwarf. libdwarf reads DWARF out of PE/COFF files as well as ELF, long
// section names ("/4" in the section table, the name in the COFF string
// table) included, and is kept up in Debian; the mingw binutils would mean
// running objdump and parsing its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace panelhost::coverage {

// [rva, end) of the image holds code of `line` in files[file].
struct LineRange {
    std::uint32_t rva = 0, end = 0;
    std::uint32_t file = 0;
    std::uint32_t line = 0;
};

struct Function {
    std::string name;          // the linkage (mangled) name when there is one
    std::uint32_t rva = 0;     // its entry
};

struct DebugInfo {
    std::vector<std::filesystem::path> files;   // absolute where the DWARF says so, normalised
    std::vector<LineRange> lines;               // sorted by rva, not overlapping
    std::vector<Function> functions;            // sorted by rva
};

// Bounds on what one file may hold, so a corrupt or hostile debug file
// cannot take the host's memory.
inline constexpr std::size_t kMaxLineRows = 1u << 22;
inline constexpr std::size_t kMaxFunctions = 1u << 18;
inline constexpr int kMaxDieDepth = 64;

// Where the image holds code: [rva, end).
struct CodeRange {
    std::uint32_t rva = 0, end = 0;
};

// Reads the line table and the functions of `file`, whose image base is
// `image_base`; only what lies within one of the `code` ranges is kept
// (code the linker dropped keeps its DWARF, at address 0). Nothing when
// the file has no DWARF line information; an error when it cannot be read
// or its DWARF is broken or over the limits.
Result<std::optional<DebugInfo>> read_debug_info(const std::filesystem::path& file, std::uint32_t image_base,
                                                 const std::vector<CodeRange>& code);

}  // namespace panelhost::coverage
