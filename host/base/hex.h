// Numbers for people and documents: offsets, RVAs, guest addresses, flags.
#pragma once

#include <cstdint>
#include <string>

namespace panelhost {

// "0x1a2b". With `digits`, zero-padded to that many: guest addresses and
// draw flags are written hex(v, 8), "0x6a400000".
std::string hex(std::uint64_t value, int digits = 0);

}  // namespace panelhost
