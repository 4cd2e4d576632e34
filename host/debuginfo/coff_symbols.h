// The function symbols of a PE file's COFF symbol table, which mingw's ld
// keeps in a debug copy (the shipped module is stripped). The DWARF names
// a function's code by its address; a function the compiler folded into
// an identical one (-O2's identical code folding) keeps a definition in
// the DWARF but no address: its code, a jump to the one it was folded
// into, is found by its symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pe/image.h"

namespace panelhost::debuginfo {

struct CoffFunction {
    std::string name;          // as the symbol table has it: "__ZN5frame7ResolveEPv", "_DllEntry@12"
    std::uint32_t rva = 0;     // within its section
};

// The function symbols (external or static) of `file`, whose parsed image
// is `image`, at most `most` of them. The table is untrusted bytes: a
// symbol or name that does not lie within the file, or a section or offset
// outside the image, is passed over; a file without a table has none.
std::vector<CoffFunction> coff_functions(std::span<const std::uint8_t> file, const pe::Image& image,
                                         std::size_t most);

// A symbol's name as the compiler wrote it: i386 COFF puts '_' before
// every C and C++ name ("__ZN5frame7ResolveEPv" is "_ZN5frame7ResolveEPv").
std::string_view undecorated(std::string_view symbol);

}  // namespace panelhost::debuginfo
