// The host's own code as gdb sees it: a small ELF image of the stub page,
// made in memory and handed to gdb as one more library (read through the
// stub's host I/O, never from a file). It gives the host's functions names
// gdb can show, and says where gdb's unwinding ends:
//   - a symbol for each host service (its stub) and one, "panelhost", over
//     the traps a guest call returns into (a backtrace from a callback
//     ends with "in panelhost ()");
//   - call-frame information: a stub frame unwinds to its guest caller (the
//     return address on top of the stack); the traps have no return
//     address, so the frame of the host is the outermost one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::gdb {

// The name the library list gives the image ("target:/panelhost-host" in
// gdb's list of libraries).
inline constexpr std::string_view kHostImageName = "/panelhost-host";
// The symbol over the return traps.
inline constexpr std::string_view kHostSymbol = "panelhost";

struct HostSymbol {
    std::string name;            // anything but NUL; gdb shows it as given
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

struct HostCode {
    std::uint32_t address = 0;              // of the page, page-aligned
    std::span<const std::uint8_t> bytes;    // the page's code, as the guest sees it
    std::vector<HostSymbol> symbols;        // each within the page
    // [returns, page end): the traps, the outermost frame; below it, stubs.
    // (gdb looks a caller's frame up by the byte before its return
    // address: `returns` lies one byte before the first trap.)
    std::uint32_t returns = 0;
};

// An ELF32 i386 shared object whose one loadable segment is the page at its
// own address, with .symtab and .debug_frame as above.
std::vector<std::uint8_t> host_image(const HostCode& code);

}  // namespace panelhost::gdb
