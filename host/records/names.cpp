/*
 * Maps the numeric codes in gauge records to short names and, for pointer actions, back from name
 * to code. Each category is a small constant table of value-name pairs, searched front to back. A
 * value no table holds gets a prefixed numeric fallback, so every code still prints as one
 * identifier. The bitmask helpers name each set bit in table order and then report any leftover
 * bits as a single hex entry.
 */
#include "records/names.h"

#include <gauge/records.h>

#include "base/hex.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace panelhost::records {

namespace {

// Lookups take the first matching row, so a value listed twice always resolves to its earlier
// name.
constexpr std::pair<std::uint32_t, std::string_view> kElementKinds[] = {
    {gauge::kElementStaticImage, "static_image"},
    {gauge::kElementNeedle, "needle"},
    {gauge::kElementIcon, "icon"},
};

constexpr std::pair<std::uint32_t, std::string_view> kMouseTypes[] = {
    {gauge::kMouseEnd, "end"},           {gauge::kMouseParent, "parent"},   {gauge::kMouseChild, "child"},
    {gauge::kMouseEndParent, "end_parent"}, {gauge::kMouseTooltip, "tooltip"},
};

constexpr std::pair<std::uint32_t, std::string_view> kDrawFlags[] = {
    {gauge::kDrawTransparent, "transparent"}, {gauge::kDrawErase, "erase"},   {gauge::kDrawLit, "lit"},
    {gauge::kDrawBilinear, "bilinear"},       {gauge::kDrawHidden, "hidden"},
};

constexpr std::pair<std::uint32_t, std::string_view> kMouseActions[] = {
    {gauge::kMouseLeftPress, "left_press"},     {gauge::kMouseLeftRelease, "left_release"},
    {gauge::kMouseRightPress, "right_press"},   {gauge::kMouseRightRelease, "right_release"},
    {gauge::kMouseMiddlePress, "middle_press"}, {gauge::kMouseMiddleRelease, "middle_release"},
    {gauge::kMouseDoubleClick, "double_click"}, {gauge::kMouseDrag, "drag"},
    {gauge::kMouseWheelUp, "wheel_up"},         {gauge::kMouseWheelDown, "wheel_down"},
    {gauge::kMouseMove, "move"},                {gauge::kMouseLeave, "leave"},
};

// Cursor ids are signed, and name_in and list take only unsigned tables, so cursor_name and
// is_known_cursor search this table directly.
constexpr std::pair<std::int32_t, std::string_view> kCursors[] = {
    {gauge::kCursorDefault, "default"},       {gauge::kCursorArrow, "arrow"},
    {gauge::kCursorHand, "hand"},             {gauge::kCursorUpArrow, "up_arrow"},
    {gauge::kCursorDownArrow, "down_arrow"},  {gauge::kCursorLeftArrow, "left_arrow"},
    {gauge::kCursorRightArrow, "right_arrow"}, {gauge::kCursorGrab, "grab"},
    {gauge::kCursorCrosshair, "crosshair"},
};

constexpr std::pair<std::uint32_t, std::string_view> kFailureActions[] = {
    {gauge::kFailFreeze, "freeze"},
    {gauge::kFailZero, "zero"},
    {gauge::kFailHide, "hide"},
};

// Returns the table's name for value, or else `unknown`, an underscore and the value in decimal:
// failure action 7 gives "action_7".
template <std::size_t N>
std::string name_in(const std::pair<std::uint32_t, std::string_view> (&table)[N], std::uint32_t value,
                    std::string_view unknown) {
    for (const auto& [v, name] : table)
        if (v == value) return std::string(name);
    return fmt::format("{}_{}", unknown, value);
}

// Joins "value name" pairs with ", " in table order, and adds the separator only once out holds
// something: rows {1,"freeze"},{2,"zero"} give "1 freeze, 2 zero".
template <std::size_t N> std::string list(const std::pair<std::uint32_t, std::string_view> (&table)[N]) {
    std::string out;
    for (const auto& [v, name] : table) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", v, name);
    return out;
}

}  // namespace

std::string element_kind_name(std::uint32_t kind) { return name_in(kElementKinds, kind, "kind"); }
std::string mouse_type_name(std::uint32_t type) { return name_in(kMouseTypes, type, "type"); }
std::vector<std::string> draw_flag_names(std::uint32_t flags) {
    std::vector<std::string> names;
    for (const auto& [bit, name] : kDrawFlags)
        if (flags & bit) names.emplace_back(name);
    // Bits outside kKnownDrawFlags become one entry after the named ones, printed with hex(other,
    // 8) rather than listed bit by bit.
    if (const std::uint32_t other = flags & ~gauge::kKnownDrawFlags) names.push_back("unknown " + hex(other, 8));
    return names;
}

std::string known_element_kinds() { return list(kElementKinds); }
std::string known_mouse_types() { return list(kMouseTypes); }


// An unknown action is shown in hex rather than decimal, since each action is one flag bit; it
// does not go through name_in.
std::string mouse_action_name(std::uint32_t action) {
    for (const auto& [bit, name] : kMouseActions)
        if (bit == action) return std::string(name);
    return "action_" + hex(action, 8);
}

// Matching is exact and case-sensitive. The return value 0 also means "no such name", so a caller
// cannot tell a missing name from an action whose bit is 0.
std::uint32_t mouse_action_named(std::string_view name) {
    for (const auto& [bit, n] : kMouseActions)
        if (n == name) return bit;
    return 0;
}

// Reuses the action table as a bit list, naming each set bit in table order, and collects the
// remaining unknown bits the same way as draw_flag_names.
std::vector<std::string> mouse_flag_names(std::uint32_t flags) {
    std::vector<std::string> names;
    for (const auto& [bit, name] : kMouseActions)
        if (flags & bit) names.emplace_back(name);
    if (const std::uint32_t other = flags & ~gauge::kKnownMouseFlags) names.push_back("unknown " + hex(other, 8));
    return names;
}

std::string cursor_name(std::int32_t cursor) {
    for (const auto& [id, name] : kCursors)
        if (id == cursor) return std::string(name);
    return fmt::format("cursor_{}", cursor);
}

bool is_known_cursor(std::int32_t cursor) {
    for (const auto& [id, name] : kCursors)
        if (id == cursor) return true;
    return false;
}

std::string failure_action_name(std::uint32_t action) { return name_in(kFailureActions, action, "action"); }

bool is_failure_action(std::uint32_t action) {
    for (const auto& [a, name] : kFailureActions)
        if (a == action) return true;
    return false;
}

std::string known_failure_actions() { return list(kFailureActions); }

}  // namespace panelhost::records
