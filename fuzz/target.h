// The fuzz targets: everything panelhost reads from a module file (and its
// debug copy) and a recorded flight, one entry per parser. Each takes the raw bytes and returns a one-line account of what
// it made of them ("error: ..." or a summary). libFuzzer ignores the account
// (fuzz_entry.cpp); the regression test replays the saved cases and compares
// it, so a fixed finding also keeps its behaviour.
//
// The targets are pure functions of the bytes: no files, no globals (the
// debug copy reader's child process and memory file end with the call).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace panelhost::fuzz {

using Input = std::span<const std::uint8_t>;

// A whole module file, down the loader's path: headers, sections, imports,
// exports, relocations, resources, the memory image relocated to another
// base, the version resource and every bitmap resource decoded.
std::string pe_image(Input bytes);

// The resource tree alone: the first 4 bytes (little-endian) are the RVA the
// rest is mapped at, as one section that holds the resource directory (the
// seeds are real .rsrc sections with their RVA).
std::string pe_resources(Input bytes);

// A version resource (VS_VERSIONINFO) alone.
std::string pe_version(Input bytes);

// A bitmap resource (a DIB without file header) alone.
std::string dib(Input bytes);

// A scene built from the bytes (element kinds, positions, pivots, draw flags,
// values, needle tables, icon fields, small bitmaps) drawn into a frame:
// what the renderer does with the records and bitmaps of a module.
std::string painter(Input bytes);

// A whole module file down what panelhost prints of it: inspect's report
// (one pre-update run in the emulator included) as JSON and as text, and
// the trace of that run as JSON lines. Whatever the module holds, every
// output is valid UTF-8 without a control byte, and the JSON parses.
std::string output(Input bytes);

// A debugger's byte stream into the gdb stub: the framing cuts packets out
// of it and the dispatcher answers each (a resume stops at once) over a
// small target that checks what the stub asks of it. No reply may hold '$'
// or '#' (it would break the framing).
std::string gdb_packets(Input bytes);

// A module's debug copy (a PE file with DWARF) down the reader coverage
// uses: libdwarf in its child process under limits (the bytes reach it as
// an anonymous file in memory), what the child hands back checked by the
// parent. Whatever the bytes, the outcome is lines that hold or one cause;
// a crash, loop or hoard in the child is such a cause, not a finding.
std::string debug_info(Input bytes);

// What that child hands back, as the parent decodes and checks it: the
// child read untrusted bytes with an unhardened library, so these bytes are
// untrusted too.
std::string debug_info_wire(Input bytes);

// A timeline (CSV) as replay reads it, under a small tokens file's names:
// refused with a printable cause, or rows in time order that play into
// finite token values.
std::string timeline(Input bytes);

// An actions file as replay reads it, under the same names: refused with a
// printable cause, or steps whose times never go down.
std::string actions(Input bytes);

struct Target {
    std::string_view name;
    std::string (*run)(Input);
};

inline constexpr Target kTargets[] = {
    {"pe_image", pe_image},
    {"pe_resources", pe_resources},
    {"pe_version", pe_version},
    {"dib", dib},
    {"painter", painter},
    {"output", output},
    {"gdb_packets", gdb_packets},
    {"debug_info", debug_info},
    {"debug_info_wire", debug_info_wire},
    {"timeline", timeline},
    {"actions", actions},
};

}  // namespace panelhost::fuzz
