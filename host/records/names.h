// One name for each element kind and mouse-area record type, wherever
// panelhost shows them (run's element lines, inspect, the validator, the
// served page): identifiers, so a script can match them.
#pragma once

#include <cstdint>
#include <string>

namespace panelhost::records {

// "static_image", "needle", "icon"; "kind_7" for a kind the host does not know.
std::string element_kind_name(std::uint32_t kind);
// "end", "parent", "child", "end_parent", "tooltip"; "type_9" otherwise.
std::string mouse_type_name(std::uint32_t type);
// The kinds and types the host knows, for messages: "0 static_image, 1 needle, 4 icon".
std::string known_element_kinds();
std::string known_mouse_types();

}  // namespace panelhost::records
