// The report printed for a person: nested keys as indented lines, arrays of
// scalars on one line, every string escaped for the terminal.
#include "inspect/inspect.h"

#include <string>

#include "text/untrusted.h"

namespace panelhost::inspect {

namespace {

// Strings, numbers, booleans and null all count as scalars; only objects and arrays do not.
bool scalar(const json::Json& j) { return !j.is_object() && !j.is_array(); }

// An array qualifies when each element is a scalar or itself such an array, checked recursively.
// So [1, [2, 3]] is flat, [1, {"a": 2}] is not, and an empty array is flat.
bool flat_array(const json::Json& j) {
    if (!j.is_array()) return false;
    for (const auto& e : j)
        if (!scalar(e) && !(e.is_array() && flat_array(e))) return false;
    return true;
}

std::string shown(const json::Json& j) {
    if (j.is_string()) return text::escape(j.get<std::string>());
    // Null shows as a dash rather than JSON's null.
    if (j.is_null()) return "-";
    if (j.is_array()) {
        std::string s = "[";
        // Nested arrays recurse, so [1, [2, "x"]] prints as [1, [2, x]], with strings unquoted and
        // escaped.
        for (std::size_t i = 0; i < j.size(); ++i) s += (i ? ", " : "") + shown(j[i]);
        return s + "]";
    }
    // Numbers and booleans keep the library's own text.
    return j.dump();
}

}  // namespace

void print_text(const json::Json& report, std::ostream& out, int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    if (report.is_object()) {
        for (const auto& [key, value] : report.items()) {
            if (scalar(value) || flat_array(value)) {
                out << pad << text::escape(key) << ": " << shown(value) << '\n';
            } else {
                // An object or array holding structure gets a header line, and its content is
                // printed two spaces deeper.
                out << pad << text::escape(key) << ":\n";
                print_text(value, out, indent + 2);
            }
        }
    } else if (report.is_array()) {
        for (std::size_t i = 0; i < report.size(); ++i) {
            if (scalar(report[i]) || flat_array(report[i])) {
                out << pad << "- " << shown(report[i]) << '\n';
            } else {
                // The header shows the element's index, e.g. "- [3]", since array elements have no
                // key.
                out << pad << "- [" << i << "]\n";
                print_text(report[i], out, indent + 2);
            }
        }
    } else {
        // A bare scalar at the top level prints on one line.
        out << pad << shown(report) << '\n';
    }
}

}  // namespace panelhost::inspect
