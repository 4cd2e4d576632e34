// One name for each element kind, mouse-area record type and draw flag,
// wherever panelhost shows them (run's element lines, inspect, the
// validator, the served page): identifiers, so a script can match them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panelhost::records {

// "static_image", "needle", "icon"; "kind_7" for a kind the host does not know.
std::string element_kind_name(std::uint32_t kind);
// "end", "parent", "child", "end_parent", "tooltip"; "type_9" otherwise.
std::string mouse_type_name(std::uint32_t type);
// The names of the draw flags set in `flags`, lowest bit first:
// "transparent", "erase", "lit", "bilinear", "hidden", and the bits the host
// does not know together as "unknown 0x00000100".
std::vector<std::string> draw_flag_names(std::uint32_t flags);
// The kinds and types the host knows, for messages: "0 static_image, 1 needle, 4 icon".
std::string known_element_kinds();
std::string known_mouse_types();

}  // namespace panelhost::records
