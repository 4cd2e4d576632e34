/*
 * Answers questions about the pointer over a walked list of mouse areas, keeping no state. holds
 * tests a single area. area_taking and cursor_at scan the list backwards, so the last-listed match
 * wins, while areas_holding scans forwards.
 */
#include "records/mouse_areas.h"

#include "records/names.h"

namespace panelhost::records {

bool holds(const WalkedMouseRect& area, gauge::Point at) {
    if (!area.area()) return false;
    if (area.whole_gauge) return true;
    const gauge::Box& b = area.record.box;
    // The right and bottom edges are summed in 64 bits, so x + width cannot overflow. A box at x
    // 10 with width 5 holds x from 10 to 14.
    return at.x >= b.x && at.y >= b.y && std::int64_t{at.x} < std::int64_t{b.x} + b.width &&
           std::int64_t{at.y} < std::int64_t{b.y} + b.height;
}

std::optional<std::size_t> area_taking(const std::vector<WalkedMouseRect>& rects, std::uint32_t action,
                                       gauge::Point at) {
    for (std::size_t i = rects.size(); i-- > 0;)
        if ((rects[i].record.mouse_flags & action) && holds(rects[i], at)) return i;
    return std::nullopt;
}

std::vector<std::size_t> areas_holding(const std::vector<WalkedMouseRect>& rects, gauge::Point at) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rects.size(); ++i)
        if (holds(rects[i], at)) out.push_back(i);
    return out;
}

std::int32_t cursor_at(const std::vector<WalkedMouseRect>& rects, gauge::Point at) {
    for (std::size_t i = rects.size(); i-- > 0;)
        if (rects[i].record.cursor != gauge::kCursorDefault && holds(rects[i], at))
            return is_known_cursor(rects[i].record.cursor) ? rects[i].record.cursor : gauge::kCursorArrow;
    return gauge::kCursorArrow;
}

gauge::Point relative_to(const WalkedMouseRect& area, gauge::Point at) {
    if (area.whole_gauge) return at;
    return {at.x - area.record.box.x, at.y - area.record.box.y};
}

}  // namespace panelhost::records
