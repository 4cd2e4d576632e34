// How deep a TOML text nests, measured before the TOML library sees it: the
// library recurses once per level, and a file of one dotted key with tens
// of thousands of parts runs it out of stack. Each part of a dotted key (in
// a [table.header], an [[array.header]] or a key = value), each [ of an
// array and each { of an inline table counts one level, nested in one
// another as the document nests them.
#pragma once

#include <optional>
#include <string_view>

namespace panelhost::panelfile {

// The line where the text first nests deeper than `limit` levels, or
// nothing. Text that is no valid TOML is left to the parser to report.
std::optional<int> line_nested_beyond(std::string_view text, int limit);

}  // namespace panelhost::panelfile
