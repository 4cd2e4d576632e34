// The source line of a module's instruction, for the faults the host
// reports: "in KnobTurned at controls.cpp:42".
//
// A module's DWARF is read the first time one of its instructions needs a
// name (a fault), never before: reading it runs libdwarf in a child process
// (debug_info.h), some milliseconds. What was read is kept, so that a
// module faulting in every test of a validation is read once. The debug
// copy is the one coverage and gdb take (debug_copy.h); without one, the
// module's own bytes, when it was not stripped. A debug copy that cannot
// be used or read yields no source line, and says why (problem()): it
// never changes what is reported about the module otherwise.
//
// The file names come from someone's build: they are display text only
// (escaped by whoever prints them), never opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "debuginfo/debug_info.h"
#include "pe/image.h"

namespace panelhost::debuginfo {

// How a source file is shown: relative to `root` when it lies inside it,
// else as the DWARF names it.
std::string display_name(const std::filesystem::path& file, const std::filesystem::path& root);

// Where a module's build kept its sources: the deepest folder holding
// every compilation unit's own source file (empty when they share none
// but the filesystem's root).
std::filesystem::path source_folder(const DebugInfo& info);

// The line and function of `rva` in what was read from a module: nothing
// when no line row covers it.
std::optional<emu::SourceLine> line_at(const DebugInfo& info, const std::filesystem::path& root, std::uint32_t rva);

class SourceLines {
public:
    // Modules kept read at once; the oldest goes first (a watched module
    // rebuilt many times is a new module each time).
    static constexpr std::size_t kMaxModules = 16;

    // A module the host loads from bytes under its file name: its debug
    // copy lies beside `file`.
    void add_file(const std::filesystem::path& file);
    // The file a loaded module came from: `path` when the loader read it,
    // else a file added under `name`; empty when none is known.
    std::filesystem::path file_of(std::string_view name, const std::filesystem::path& path) const;

    // The source line of `rva` in the module file `file` whose image is
    // `image`. Reads the module's DWARF the first time it is asked about
    // this image of that file.
    std::optional<emu::SourceLine> find(const std::filesystem::path& file, const pe::Image& image, std::uint32_t rva);

    // Why `file`'s debug copy gave no lines, once it was asked about and
    // could not be used ("faulty.gau.debug: ... : no source lines").
    std::optional<std::string> problem(const std::filesystem::path& file) const;

private:
    struct Module {
        std::filesystem::path file;
        std::size_t image_size = 0;
        std::size_t image_hash = 0;
        std::optional<DebugInfo> info;
        std::filesystem::path root;
        std::string problem;
    };
    Module read(const std::filesystem::path& file, const pe::Image& image) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path> added_;   // by file name
    std::list<Module> modules_;                             // newest first
};

}  // namespace panelhost::debuginfo
