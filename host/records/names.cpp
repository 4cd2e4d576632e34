#include "records/names.h"

#include <gauge/records.h>

#include "base/hex.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace panelhost::records {

namespace {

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

template <std::size_t N>
std::string name_in(const std::pair<std::uint32_t, std::string_view> (&table)[N], std::uint32_t value,
                    std::string_view unknown) {
    for (const auto& [v, name] : table)
        if (v == value) return std::string(name);
    return fmt::format("{}_{}", unknown, value);
}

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
    if (const std::uint32_t other = flags & ~gauge::kKnownDrawFlags) names.push_back("unknown " + hex(other, 8));
    return names;
}

std::string known_element_kinds() { return list(kElementKinds); }
std::string known_mouse_types() { return list(kMouseTypes); }

}  // namespace panelhost::records
