// Source lines and functions of a module, from the DWARF of its debug copy
// (or of the module file itself, when it was not stripped), read with
// libdwarf. libdwarf reads DWARF out of PE/COFF files as well as ELF, long
// section names ("/4" in the section table, the name in the COFF string
// table) included, and is kept up in Debian; the mingw binutils would mean
// running objdump and parsing its text.
//
// A debug copy is a file from someone's disk, and libdwarf is not hardened
// against one that is damaged or made to hurt (it frees twice, loops for
// ever, takes gigabytes). So read_debug_info() runs libdwarf in a child
// process under limits (contained.h) and takes back plain data
// (wire.h), which it checks as it would any input. The reader itself
// (dwarf_reader.h) also bounds its own work where it cheaply can.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "debuginfo/contained.h"

namespace panelhost::debuginfo {

// [rva, end) of the image holds code of `line` in files[file].
struct LineRange {
    std::uint32_t rva = 0, end = 0;
    std::uint32_t file = 0;
    std::uint32_t line = 0;
};

// A function with code. Its name as a person reads it: the linkage name
// demangled ("frame::Resolve(void*)"), else the name in its namespaces and
// classes ("(anonymous namespace)::AmpsNeedleCallback", "DllEntry"), else
// the linkage name as it is. Untrusted text, like every name of the DWARF.
struct Function {
    std::string name;
    std::uint32_t rva = 0;     // its entry
    // Where it is written (DW_AT_decl_file and DW_AT_decl_line), when the
    // DWARF says. A function the compiler folded into an identical one has
    // only this: its code, a jump to that one's, is found by its symbol
    // (coff_symbols.h) and lies outside the line table.
    struct Place {
        std::uint32_t file = 0;   // in files
        std::uint32_t line = 0;
    };
    std::optional<Place> declared;
};

// A function's name without its parameters, as a symbol is shown
// ("(anonymous namespace)::F(int)" is "(anonymous namespace)::F"), a C
// function's without the "@N" of stdcall ("DllEntry@12" is "DllEntry").
std::string_view without_parameters(std::string_view name);

struct DebugInfo {
    std::vector<std::filesystem::path> files;   // absolute where the DWARF says so, normalised
    std::vector<LineRange> lines;               // sorted by rva, not overlapping
    std::vector<Function> functions;            // sorted by rva
    // Each compilation unit's own source file, as its build names it (its
    // name against its compilation folder), absolute and normalised: where
    // the module's build says its sources are.
    std::vector<std::filesystem::path> unit_sources;
};

// Bounds on what one file may hold, so that a damaged or hostile debug
// file cannot take the host's memory or time.
inline constexpr std::size_t kMaxLineRows = 1u << 20;
// The line tables are refused before libdwarf reads them when they span
// more: each row takes at least one byte of them and about 250 bytes of
// libdwarf's memory once read, so this bounds what reading them takes to
// some 250 MiB and a second or two (a gauge's are a few KiB; those of a
// module with the most code coverage analyses, 1 MiB, a few hundred KiB).
inline constexpr std::size_t kMaxLineTableBytes = 1u << 20;
inline constexpr std::size_t kMaxFunctions = 1u << 18;
inline constexpr std::size_t kMaxEntries = 1u << 22;       // DWARF entries (DIEs) walked
inline constexpr std::size_t kMaxUnits = 1u << 16;         // compilation units
inline constexpr std::size_t kMaxFiles = 1u << 16;         // source files named by line rows
inline constexpr std::size_t kMaxNameBytes = 4096;         // a file or function name
inline constexpr int kMaxDieDepth = 64;

// Where the image holds code: [rva, end).
struct CodeRange {
    std::uint32_t rva = 0, end = 0;
};

// What reading one debug copy may take, in its child process: far above
// what a gauge's takes (milliseconds, a few MiB).
inline constexpr ChildLimits kReaderLimits{
    .memory = std::uint64_t{1} << 30,
    .cpu = std::chrono::seconds(5),
    .wall = std::chrono::milliseconds(10'000),
    .output = std::size_t{128} << 20,
};

// Reads the line table and the functions from the open file `fd` (a debug
// copy or a module: a regular file the caller vetted), whose image base is
// `image_base`; only what lies within one of the `code` ranges is kept
// (code the linker dropped keeps its DWARF, at address 0). libdwarf reads
// it in a child process under `limits`.
//
// Nothing when the file has no DWARF line information; an error when it
// cannot be read, its DWARF is broken or over the limits, or reading it
// crashed or ran over its limits. The message is the cause ("its DWARF line
// tables span 5.0 MiB; at most 1.0 MiB are read", "reading its DWARF crashed
// (SIGABRT)"), for the caller to prefix with the file's name.
Result<std::optional<DebugInfo>> read_debug_info(int fd, std::uint32_t image_base, const std::vector<CodeRange>& code,
                                                 const ChildLimits& limits = kReaderLimits);

}  // namespace panelhost::debuginfo
