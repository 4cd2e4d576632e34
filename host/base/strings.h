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
// case-insensitively: module names, panel-file keys, literals, file
// extensions, mistyped options).
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string lower(std::string_view s);
// Whether two names are the same but for ASCII letter case.
bool same_ignoring_case(std::string_view a, std::string_view b);

// "FILE:LINE: ", the prefix of a message about one line of a file.
std::string file_line(const std::filesystem::path& file, int line);

// A 64-bit float as the shortest text that reads back as the same value:
// "20", "-7.5", "1e+05", "nan", "inf", "-inf", and "-0" for negative zero.
std::string format_double(double value);

// The one sentence for a loopback port that another socket holds, with the
// option that picks a free one: "port 8080 on 127.0.0.1 is in use (try
// --port 0 for a free one)".
std::string port_in_use(int port, std::string_view option);

// "a", "a and b", "a, b and c".
std::string join_and(std::span<const std::string_view> names);

}  // namespace panelhost
