/*
 * Implements the shared text helpers: ASCII case folding byte by byte, the busy-port and file-line
 * messages, shortest round-trip float text, and a list of names joined as a sentence.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>

namespace panelhost {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    // Folding is per byte, so strings of different lengths never match and non-ASCII bytes must be
    // equal exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string port_in_use(int port, std::string_view option) {
    return "port " + std::to_string(port) + " on 127.0.0.1 is in use (try " + std::string(option) + " 0 for a free one)";
}

std::string file_line(const std::filesystem::path& file, int line) {
    return file.string() + ":" + std::to_string(line) + ": ";
}

std::string format_double(double value) {
    // to_chars writes a NaN's sign ("-nan"); every NaN is one value here.
    if (std::isnan(value)) return "nan";
    // Sixty-four characters are more than the shortest form of any double needs, so to_chars does
    // not run out of room.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string join_and(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Before each name after the first: ", ", or " and " before the last; three names give "a,
        // b and c".
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace panelhost
