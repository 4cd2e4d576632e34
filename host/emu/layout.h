// The guest address space's fixed parts (everything else unmapped, so stray
// accesses fail loudly):
//   0x00000000-0x0000FFFF  never mapped: null-pointer accesses fault
//   kStubBase              stub page: one `ret imm16` per host function; a
//                          code hook on this page only runs the handler
//   kHostDataBase          host data: panel-services table, strings the
//                          host hands to guest code
//   kStackBase             the guest stack
//   image arena            module images (preferred base when it is free)
#pragma once

#include <cstdint>

namespace panelhost::emu {

inline constexpr std::uint32_t kPageSize = 0x1000;
inline constexpr std::uint32_t kStubBase = 0x00010000;
inline constexpr std::uint32_t kStubPageSize = 0x1000;
inline constexpr std::uint32_t kHostDataBase = 0x00020000;
inline constexpr std::uint32_t kHostDataSize = 0x00010000;
inline constexpr std::uint32_t kStackBase = 0x00100000;
inline constexpr std::uint32_t kStackSize = 0x00100000;
inline constexpr std::uint32_t kImageArenaBase = 0x01000000;
inline constexpr std::uint32_t kImageArenaEnd = 0x80000000;

}  // namespace panelhost::emu
