// Small text jobs every part shares: ASCII case folding, the "FILE:LINE: "
// prefix of an error about a line of a file, a 64-bit float as text, and a
// list of names as a person reads it.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace panelhost {

// ASCII lower case; other bytes stay as they are (names compared
// case-insensitively: module names, panel-file keys, literals).
std::string lower(std::string_view s);

// "FILE:LINE: ", the prefix of a message about one line of a file.
std::string file_line(const std::filesystem::path& file, int line);

// A 64-bit float as the shortest text that reads back as the same value:
// "20", "-7.5", "1e+05", "nan", "inf", "-inf", and "-0" for negative zero.
std::string format_double(double value);

// "a", "a and b", "a, b and c".
std::string join_and(std::span<const std::string_view> names);

}  // namespace panelhost
