/*
 * Reads an INI panel file into a PanelFile: one Window per [WindowNN] section, with a size, an
 * optional background picture and gauges placed by gaugeNN keys. inih drives the reading.
 * Parser::read hands it one trimmed line per call, counting lines and noting where and how each
 * section header is written. Parser::key gets every key=value, checks it and fills the Window for
 * its section. Parser keeps only the first error, and unknown sections and keys become warnings.
 * parse_panel_file then adds windows for headers that had no keys, requires each window to have a
 * size, sorts each window's gauges by number and returns the windows in number order.
 */
#include "panelfile/panel_file.h"

#include <ini.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <sstream>

#include "files/input.h"
#include "base/strings.h"
#include "text/untrusted.h"

namespace panelhost::panelfile {

namespace {

// inih hands the parser lines of at most INI_MAX_LINE - 1 bytes.
constexpr std::size_t kMaxLine = INI_MAX_LINE - 2;

// Removes spaces, tabs and carriage returns, so lines ending in "\r\n" read the same as those
// ending in "\n".
std::string trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// "NN" of "prefixNN": two decimal digits.
std::optional<int> two_digits(std::string_view name, std::string_view prefix) {
    // The length must match exactly. Callers pass lower-case names, so "window01" gives 1, while
    // "window1" and "window001" give nothing.
    if (name.size() != prefix.size() + 2 || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const char a = name[prefix.size()], b = name[prefix.size() + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    return (a - '0') * 10 + (b - '0');
}

// The text is trimmed, and one leading '+' is skipped because from_chars refuses it. The whole
// rest must be a number within [low, high]. For example, " +7 " gives 7, and "7x" gives nothing.
std::optional<int> integer(std::string_view text, int low, int high) {
    int v = 0;
    const std::string s = trim(text);
    if (s.empty()) return std::nullopt;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v, 10);
    if (ec != std::errc() || end != s.data() + s.size() || v < low || v > high) return std::nullopt;
    return v;
}

// There is always at least one part, and each part is trimmed. For example, "a, ,b" gives "a", ""
// and "b", and "" gives one empty part.
std::vector<std::string> split(std::string_view s, char by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(by, start);
        parts.push_back(trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

struct Parser {
    std::string file;   // for messages
    std::istringstream in;
    int line = 0;
    std::string error;  // the first error
    std::map<int, Window> windows;
    // Section names are kept lower-case, so [Window01] and [WINDOW01] are one section and their
    // keys go into one window.
    std::map<std::string, int> section_lines;   // lower-case name -> first header line
    std::map<std::string, std::string> section_names;   // lower-case name -> as written
    // Maps (section, key) to the line where the key was first given, for the duplicate-key
    // message.
    std::map<std::pair<std::string, std::string>, int> seen_keys;
    std::vector<std::string> warnings;
    // Ensures each unknown section is warned about once, however many keys it has.
    std::map<std::string, bool> warned_sections;

    std::string at(int l) const { return file_line(file, l); }
    // Later errors are ignored, because inih keeps calling until the end of the file. The first
    // error is the one reported.
    void fail(int l, const std::string& why) {
        if (error.empty()) error = at(l) + why;
    }

    // inih's reader: one line per call, so `line` counts the lines handed
    // over. Lines are given to inih without their leading blanks (an
    // indented key is a key, not a continuation of the previous value).
    char* read(char* buffer, int size) {
        std::string text;
        if (!std::getline(in, text)) return nullptr;
        ++line;
        // The size check also keeps the memcpy below within inih's buffer. A line that is too long
        // is recorded as an error and handed over empty, so reading goes on.
        if (text.size() > kMaxLine || static_cast<int>(text.size()) + 2 > size) {
            fail(line, "line longer than " + std::to_string(kMaxLine) + " characters");
            text.clear();
        }
        text = trim(text);
        // Headers are noted here because inih's key callback receives no line numbers. emplace
        // keeps the first line and spelling when a section header repeats. A '[' with no ']' is
        // left for inih to reject.
        if (!text.empty() && text.front() == '[') {
            const auto close = text.find(']');
            if (close != std::string::npos) {
                const std::string name = trim(text.substr(1, close - 1));
                section_lines.emplace(lower(name), line);
                section_names.emplace(lower(name), name);
            }
        }
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\n';
        buffer[text.size() + 1] = '\0';
        return buffer;
    }

    Window& window_for(int number, const std::string& section) {
        // A window is created on its first key. Its line is its header's first line, or the
        // current line if no header was noted.
        auto [it, added] = windows.try_emplace(number);
        if (added) {
            it->second.number = number;
            it->second.line = section_lines.count(section) ? section_lines[section] : line;
        }
        return it->second;
    }

    void key(const char* section_raw, const char* name_raw, const char* value_raw) {
        const std::string section = lower(trim(section_raw)), name = lower(trim(name_raw));
        const std::string value = trim(value_raw);
        const auto number = two_digits(section, "window");
        // Keys outside [WindowNN] are ignored, and the section gets a warning pointing at its
        // header.
        if (!number) {
            if (!warned_sections[section])
                warnings.push_back(at(section_lines.count(section) ? section_lines[section] : line) +
                                   "unknown section [" + text::escape(section_raw) + "] ignored");
            warned_sections[section] = true;
            return;
        }
        // Both names are lower-case, so "Size_MM" after "size_mm" in the same section counts as
        // given twice.
        auto [seen, first] = seen_keys.try_emplace({section, name}, line);
        if (!first) return fail(line, name + " is given twice in [" + section_raw + "] (first on line " +
                                          std::to_string(seen->second) + ")");
        Window& w = window_for(*number, section);
        if (name == "size_mm") {
            // For example, "200, 150" gives width 200 and height 150. "200" or "200,150,1" is
            // refused, and each side must be 1 to kMaxWindowSide.
            const auto parts = split(value, ',');
            const auto width = parts.size() == 2 ? integer(parts[0], 1, kMaxWindowSide) : std::nullopt;
            const auto height = parts.size() == 2 ? integer(parts[1], 1, kMaxWindowSide) : std::nullopt;
            if (!width || !height)
                return fail(line, "bad number in size_mm=" + text::escape(value) + ": expected W,H, each 1 to " +
                                      std::to_string(kMaxWindowSide));
            w.width = *width;
            w.height = *height;
        } else if (name == "file") {
            // The picture must be a bare file name; see is_bare_name.
            if (!is_bare_name(value))
                return fail(line, "file=" + text::escape(value) +
                                      ": a name with a path (the picture must lie beside the panel file)");
            w.background = value;
            w.background_line = line;
        } else if (auto n = two_digits(name, "gauge")) {
            gauge(w, *n, value);
        } else {
            // An unknown key is only warned about, and it does not stop the file from loading.
            warnings.push_back(at(line) + "unknown key " + text::escape(name_raw) + " in [" +
                               text::escape(section_raw) + "] ignored");
        }
    }

    void gauge(Window& w, int number, const std::string& value) {
        const std::string key = gauge_key(number);
        const auto parts = split(value, ',');
        // "Mod!G, 10, 20" gives x and y; a fourth part and a fifth part add the width and height.
        // A height cannot be given without a width, because the parts are read by position.
        if (parts.size() < 3 || parts.size() > 5)
            return fail(line, key + "=" + text::escape(value) + ": expected Module!Gauge, x, y[, w[, h]]");
        const auto bang = parts[0].find('!');
        // Exactly one '!' is allowed. "Mod" and "Mod!G!H" are refused.
        if (bang == std::string::npos || parts[0].find('!', bang + 1) != std::string::npos)
            return fail(line, key + ": \"" + text::escape(parts[0]) + "\" is not Module!Gauge");
        PlacedGauge g;
        g.number = number;
        g.line = line;
        g.module = trim(parts[0].substr(0, bang));
        g.gauge = trim(parts[0].substr(bang + 1));
        if (!is_bare_name(g.module))
            return fail(line, key + ": module \"" + text::escape(g.module) +
                                  "\" is a name with a path (modules are named by their file name without .gau)");
        if (g.gauge.empty()) return fail(line, key + ": no gauge name after '!'");
        const char* what[] = {"x", "y", "w", "h"};
        std::optional<int> numbers[4];
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const bool size = i >= 3;
            // Parts 1 and 2 are positions that may be negative. Parts 3 and 4 are sizes of at
            // least 1. Parts that are not given stay empty, so width and height stay unset.
            numbers[i - 1] = size ? integer(parts[i], 1, kMaxWindowSide) : integer(parts[i], -kMaxWindowSide, kMaxWindowSide);
            if (!numbers[i - 1])
                return fail(line, key + ": bad number for " + what[i - 1] + ": \"" + text::escape(parts[i]) + "\" (" +
                                      (size ? "1" : std::to_string(-kMaxWindowSide)) + " to " +
                                      std::to_string(kMaxWindowSide) + ")");
        }
        g.x = *numbers[0];
        g.y = *numbers[1];
        g.width = numbers[2];
        g.height = numbers[3];
        // The gauge limit is checked after the numbers, so a bad number on a gauge beyond the
        // limit is reported as the bad number.
        if (w.gauges.size() >= kMaxGaugesPerWindow)
            return fail(line, "more than " + std::to_string(kMaxGaugesPerWindow) + " gauges in one window");
        // Gauges are kept in file order here; parse_panel_file sorts them by number.
        w.gauges.push_back(std::move(g));
    }
};

}  // namespace

namespace {

std::string two_digit_name(std::string_view prefix, int number) {
    // Numbers 0 to 9 get a leading zero: window_name(3) is "Window03" and gauge_key(12) is
    // "gauge12". Negative numbers and numbers of 100 or more are not padded.
    return std::string(prefix) + (number >= 0 && number < 10 ? "0" : "") + std::to_string(number);
}

}  // namespace

std::string window_name(int number) { return two_digit_name("Window", number); }
std::string gauge_key(int number) { return two_digit_name("gauge", number); }

bool is_bare_name(std::string_view name) {
    // Refuses empty names, names longer than 255 characters, "." and "..", and any name holding
    // '/', '\\', ':' or NUL. Anything else is accepted.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    return true;
}

// Returns the first window with that number, or null when none has it.
const Window* PanelFile::window(int number) const {
    for (const auto& w : windows)
        if (w.number == number) return &w;
    return nullptr;
}

Result<PanelFile> load_panel_file(const std::filesystem::path& path) {
    auto bytes = files::read_input(path, kPanelFileInput);
    if (!bytes) return fail(ErrorKind::input, path.string() + ": " + bytes.error().message, path);
    return parse_panel_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path);
}

Result<PanelFile> parse_panel_file(std::string_view text, const std::filesystem::path& path) {
    Parser p;
    p.file = path.string();
    p.in.str(std::string(text));
    // inih calls read for each line and key for each key=value. key always returns 1, so inih
    // never treats a key as a failed line. A positive result is the line inih could not read,
    // counted in the same calls that `line` counts.
    const int bad_line = ini_parse_stream(
        [](char* buffer, int size, void* self) { return static_cast<Parser*>(self)->read(buffer, size); }, &p,
        [](void* self, const char* section, const char* name, const char* value) {
            static_cast<Parser*>(self)->key(section, name, value);
            return 1;
        },
        &p);
    // fail keeps only the first error, so an error already recorded by read or key wins over
    // inih's.
    if (bad_line > 0) p.fail(bad_line, "not a [section] or key=value line");
    if (bad_line < 0) p.fail(0, "cannot parse the panel file");
    if (!p.error.empty()) return fail(ErrorKind::input, p.error, path);

    // A window header without keys is still a window (and lacks its size).
    for (const auto& [section, line] : p.section_lines) {
        const auto number = two_digits(section, "window");
        if (number && !p.windows.count(*number)) p.window_for(*number, section);
        if (!number && !p.warned_sections[section])
            p.warnings.push_back(p.at(line) + "unknown section [" + text::escape(p.section_names[section]) + "] ignored");
    }
    PanelFile panel;
    panel.path = path;
    // windows is a map by number, so panel.windows come out in ascending window number.
    for (auto& [number, w] : p.windows) {
        // A width of 0 means size_mm was never given, because key accepts only sizes of 1 or more.
        if (w.width == 0)
            return fail(ErrorKind::input, p.at(w.line) + "[" + window_name(number) + "] has no size_mm=W,H", path);
        // stable_sort puts the gauges of each window in number order.
        std::stable_sort(w.gauges.begin(), w.gauges.end(),
                         [](const PlacedGauge& a, const PlacedGauge& b) { return a.number < b.number; });
        panel.windows.push_back(std::move(w));
    }
    // A file whose sections are all unknown, or which has no sections at all, is refused.
    if (panel.windows.empty()) return fail(ErrorKind::input, path.string() + ": no [WindowNN] section", path);
    // Warnings reach the caller only when loading succeeds; on an error they are dropped.
    panel.warnings = std::move(p.warnings);
    return panel;
}

}  // namespace panelhost::panelfile
