// What the recorded blocks mean for a module: its source lines and their
// counts, its conditional branches and which way each went, its functions
// and its basic blocks; from the DWARF of the module's debug copy where
// there is one, else as a listing of the module's code, one instruction a
// line. Written as an lcov tracefile (genhtml turns it into pages) and as
// one summary line per module.
//
// Counts are per instruction: the sum of the counts of the recorded blocks
// that hold it (decoded from the module file as the machine decoded them).
// A line counts as often as its most-run instruction. A conditional branch
// (jcc, loop, jecxz) ending a block went its way as often as the block that
// came next started at its target (taken) or right after it (not taken).
// A basic block starts at the start of code, at a branch, jump or call
// target, and after a branch, jump, call or return; it ran when its first
// instruction did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "debuginfo/debug_info.h"
#include "coverage/recorder.h"

namespace panelhost::coverage {

struct BranchOutcome {
    std::uint32_t line = 0;
    std::uint32_t block = 0;    // which branch of the line, in address order
    std::uint32_t branch = 0;   // 0: taken (to its target), 1: not taken
    std::optional<std::uint64_t> count;   // nothing: the branch never ran
};

struct FunctionCount {
    std::string name;
    std::uint32_t line = 0;
    std::uint64_t count = 0;   // how often its entry ran
};

// One source file of a module (or, without DWARF, the module's listing).
struct FileCoverage {
    std::filesystem::path path;
    std::map<std::uint32_t, std::uint64_t> lines;   // line -> count
    std::vector<BranchOutcome> branches;
    std::vector<FunctionCount> functions;
};

struct Summary {
    std::uint64_t lines = 0, lines_hit = 0;         // source lines, or instructions without DWARF
    std::uint64_t blocks = 0, blocks_hit = 0;
    std::uint64_t branches = 0, branches_taken = 0;  // outcomes: two per conditional branch
};

struct ModuleCoverage {
    std::filesystem::path module;
    std::optional<std::filesystem::path> debug_file;   // where the lines came from
    std::vector<FileCoverage> files;
    // Without DWARF: the listing the one file stands for ("0x00001000  55  push ebp"),
    // written beside the tracefile.
    std::optional<std::string> listing;
    Summary summary;
    std::vector<std::string> notes;   // why the lines are missing, and the like
};

// The most code analysed in one module (executable sections together):
// far above a gauge's (the shipped ones hold under 1 KiB), low enough that
// the instructions decoded and a module's listing stay within tens of MB.
inline constexpr std::uint32_t kMaxCodeBytes = 1u << 20;

// Reads the module file (and its debug copy "<file>.debug" when it lies
// beside it and holds the module's code, byte for byte: debuginfo/) and
// works out the coverage of what `runs` recorded. The source files named
// are those inside `source_root`, or without one inside the folders the
// module's build names for its sources (sources.h); the others are left
// out with a note.
Result<ModuleCoverage> analyse(const ModuleRuns& runs,
                               const std::optional<std::filesystem::path>& source_root = std::nullopt);

// The functions of a module file, by entry RVA, named as the tracefile
// names them but without their parameters ("KnobTurned", "GaugeCallback",
// debuginfo::without_parameters), from the same DWARF analyse() takes; empty when there is none (or the module's code
// is over kMaxCodeBytes). An error when the module or its DWARF is broken.
Result<std::vector<debuginfo::Function>> module_functions(const std::filesystem::path& module_file);

// "QV_VornVA.gau: lines 40 of 52 (76.9%), blocks 30 of 41, branches 12 of 20 taken"
// ("instructions ..." for a module without DWARF).
std::string summary_line(const ModuleCoverage& coverage);

// The tracefile's text: every module's records, each under a test name
// of its own ("TN:QV_VornVA"). `listing_paths[i]` is where module i's
// listing is written (for a module that has one). Function names are
// escaped and hold no comma (lcov ends a name at the first one: ';' stands
// for it); a source file's functions of one name are one record.
std::string lcov_tracefile(const std::vector<ModuleCoverage>& modules,
                           const std::vector<std::filesystem::path>& listing_paths);

// Where the listing of `module` goes beside `tracefile`: "cov.info" and
// "QV_VornVA.gau" give "cov.info.QV_VornVA.gau.s".
std::filesystem::path listing_path(const std::filesystem::path& tracefile, const std::filesystem::path& module);

// Where the tracefile of `module` alone goes beside `tracefile`:
// "cov.info.QV_VornVA.gau.info". genhtml adds up the records of one source
// file whatever their test names, and modules share sources (the three
// gauges the frame's), so one page per module takes one tracefile each.
std::filesystem::path module_tracefile_path(const std::filesystem::path& tracefile,
                                            const std::filesystem::path& module);

// Writes the tracefile, each module's own tracefile and the listings they
// name. Each file replaces the old one only once it is whole (a temporary
// file beside it, then a rename); none may be a module or debug file the
// coverage was read from. Two modules of one file name (from two folders)
// get "m.gau" and "m_2.gau" in their files' names.
Result<void> write_tracefile(const std::filesystem::path& tracefile, const std::vector<ModuleCoverage>& modules);

}  // namespace panelhost::coverage
