// What the child that read a debug copy hands back to panelhost: the
// reader's outcome as plain bytes. The child ran libdwarf on untrusted
// bytes and may have been made to write anything, so the parent reads
// these as untrusted input too: every count is checked against the bytes
// left before anything is reserved, every index and range against what it
// points into, and the whole message must be used up exactly.
//
// Little-endian throughout:
//   "PHDI"  u16 version (2)  u8 outcome
//   outcome 0 (DWARF read):   u32 n, n files (string); u32 n, n unit sources
//                             (string); u32 n, n lines (u32 rva, end, file,
//                             line); u32 n, n functions (u32 rva, string name,
//                             u32 file and u32 line declared, 0xffffffff and
//                             0 when not given)
//   outcome 1 (no line information): nothing more
//   outcome 2 (an error):     u8 kind (1 malformed, 2 limit, 3 input), string
//                             message
//   string: u32 length, then that many bytes (no NUL; at most kMaxNameBytes,
//   a message at most kMaxMessageBytes)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "debuginfo/debug_info.h"

namespace panelhost::debuginfo {

inline constexpr std::uint16_t kWireVersion = 2;
inline constexpr std::size_t kMaxMessageBytes = 1024;

std::string encode(const Result<std::optional<DebugInfo>>& read);

// The reader's outcome again: a DebugInfo whose lines are sorted, do not
// overlap and lie within `code`, whose file indexes and functions hold, or
// the reader's own error (kind malformed, limit or input). An error of
// kind malformed when the bytes are not such a message; its text is the
// cause ("bad data from the DWARF reader (a line outside the code)").
Result<std::optional<DebugInfo>> decode(std::string_view bytes, const std::vector<CodeRange>& code);

}  // namespace panelhost::debuginfo
