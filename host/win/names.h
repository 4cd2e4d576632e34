// Windows' rules for module names: case-insensitive, ".dll" by default.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace panelhost::win {

// Windows module names compare case-insensitively (ASCII).
bool same_name(std::string_view a, std::string_view b);
// The last path component, after '/' or '\'.
std::string_view base_name(std::string_view path);
bool has_directory(std::string_view name);

// Longest library name the host looks up.
inline constexpr std::size_t kMaxLibraryName = 255;

// The ASCII case folding under which module names compare equal:
// same_name(a, b) is fold(a) == fold(b).
std::string fold(std::string_view name);
// A library name's key: the file name LoadLibraryA would look for, folded
// ("GaugeSound" -> "gaugesound.dll"), written into `buffer` (no
// allocation). Empty when there is no file name or it does not fit; a
// buffer of kMaxLibraryKey holds the key of any name of at most
// kMaxLibraryName bytes.
inline constexpr std::size_t kMaxLibraryKey = kMaxLibraryName + 4;
std::string_view library_key(std::string_view name, std::span<char> buffer);

// Why `name` cannot name a library in the library folder, or nothing when
// it can: a library is named by its bare file name, so a path separator, a
// drive or stream colon, "..", an empty or overlong name and characters no
// Windows file name holds are refused.
std::optional<std::string> bare_name_problem(std::string_view name);

}  // namespace panelhost::win
