// One name for each element kind, mouse-area record type, draw flag,
// pointer action, cursor and failure action, wherever panelhost shows them (run's element lines, inspect, the
// validator, the served page): identifiers, so a script can match them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// Pointer actions (one MouseFlag bit each): "left_press", "left_release",
// "right_press", "right_release", "middle_press", "middle_release",
// "double_click", "drag", "wheel_up", "wheel_down", "move", "leave";
// "action_0x00001000" for anything else.
std::string mouse_action_name(std::uint32_t action);
// The action of that name, or 0.
std::uint32_t mouse_action_named(std::string_view name);
// The actions set in `flags`, lowest bit first, and the bits the host does
// not know together as "unknown 0x00001000".
std::vector<std::string> mouse_flag_names(std::uint32_t flags);
// "default" (-1), "arrow", "hand", "up_arrow", "down_arrow", "left_arrow",
// "right_arrow", "grab", "crosshair"; "cursor_99" for an id the host does
// not know (shown as the arrow).
std::string cursor_name(std::int32_t cursor);
bool is_known_cursor(std::int32_t cursor);
// "freeze", "zero", "hide"; "action_7" otherwise.
std::string failure_action_name(std::uint32_t action);
bool is_failure_action(std::uint32_t action);
std::string known_failure_actions();   // "1 freeze, 2 zero, 3 hide"

}  // namespace panelhost::records
