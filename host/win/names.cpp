/*
 * Implements the Windows rules for module names. Comparison and folding lower the name. base_name
 * takes the last component after '/' or '\'. library_key builds on base_name to produce the folded
 * file name LoadLibraryA looks for. bare_name_problem builds on has_directory to refuse anything
 * that is not a bare file name, and gives the first reason it finds.
 */
#include "win/names.h"

#include "base/strings.h"

namespace panelhost::win {

bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string fold(std::string_view name) { return lower(name); }

std::string_view library_key(std::string_view name, std::span<char> buffer) {
    std::string_view file = base_name(name);
    if (file.empty()) return {};
    bool add_extension = false;
    // A trailing dot means "this name has no extension".
    if (file.back() == '.')
        file.remove_suffix(1);
    else
        add_extension = file.find('.') == std::string_view::npos;
    // A name that was only a dot, such as ".", is empty here and has no key.
    if (file.empty()) return {};
    const std::string_view extension = add_extension ? ".dll" : "";
    // The result points into the caller's buffer and is valid only as long as that buffer. A
    // buffer of kMaxLibraryKey holds the key of any name of at most 255 bytes, because the added
    // extension is 4 bytes.
    if (file.size() + extension.size() > buffer.size()) return {};
    std::size_t n = 0;
    for (char c : file) buffer[n++] = lower(c);
    for (char c : extension) buffer[n++] = c;
    return {buffer.data(), n};
}

std::string_view base_name(std::string_view path) {
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool has_directory(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

std::optional<std::string> bare_name_problem(std::string_view name) {
    if (name.empty()) return "the name is empty";
    if (name.size() > kMaxLibraryName) return "the name is longer than 255 bytes";
    if (has_directory(name)) return "the name holds a path separator";
    if (name.find(':') != std::string_view::npos) return "the name holds a drive or stream colon";
    if (name.find("..") != std::string_view::npos) return "the name holds \"..\"";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return "the name holds a character no file name may hold";
    }
    return std::nullopt;
}

}  // namespace panelhost::win
