// An events file: what the events a panel's click areas post do to the
// tokens (panel/events.h). TOML; one table per action, by a name:
//
//   [switch_flipped]        # a name: a letter or _, then letters, digits, _
//   event = 0x11000         # required: the event id, 1 to 0xFFFFFFFF
//   token = "switch"        # required: a name of the tokens file, or a number
//   toggle = [0, 1]         # exactly one of toggle = [A, B], set = V, add = N
//   range = [0, 10]         # add: the bounds (default: the token's range in
//                           # the tokens file; one of the two is needed)
//   at_bounds = "clamp"     # add: "clamp" (default) or "wrap"
//   description = "..."     # optional
//
// Values are finite; a toggle's and a set's values, and an add's bounds,
// lie within the token's range when the tokens file gives one; an add moves
// by a non-zero amount no wider than its bounds. Every name and every event
// id appears once. Anything else (an unknown key, a value of the wrong type
// or out of range, a token the tokens file does not name, nesting deeper
// than 8 levels) is an error naming the file, the line and the cause.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/input.h"
#include "panel/events.h"
#include "panelfile/tokens_file.h"

namespace panelhost::panelfile {

// Events files are a few dozen lines: at most 1 MiB, read as every input is.
inline constexpr files::InputKind kEventsFileInput{.role = "events file", .max_bytes = 1u << 20};

// Reads and checks an events file; tokens are named by `names`. Errors
// start with the file's name (and the line, where there is one).
Result<panel::EventTable> load_events(const std::filesystem::path& path, const TokenNames& names);
// The same from text; `source` names it in messages.
Result<panel::EventTable> parse_events(std::string_view text, const std::string& source, const TokenNames& names);

// The events file that goes with a module or a panel file when none is
// named: `events.toml` in the same folder, found as tokens_file_beside()
// finds the tokens file.
inline constexpr std::string_view kEventsFileName = "events.toml";
Result<std::optional<std::filesystem::path>> events_file_beside(const std::filesystem::path& file);

}  // namespace panelhost::panelfile
