// What a gauge's mouse areas do with the pointer, over the list as the
// walker read it (walker.h): which area takes an action at a point, which
// cursor shows there, which boxes hold a point. The rules are the ones
// <gauge/records.h> states beside the records; these functions keep no
// state (the panel host keeps, per gauge instance, the area holding the
// pointer and where the pointer was).
#pragma once

#include <gauge/records.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "records/walker.h"

namespace panelhost::records {

// Whether the area's box holds the point (gauge pixels): its left and top
// edges in, its right and bottom edges out; a parent that stands for the
// whole gauge holds every point. A record that is no area holds none.
bool holds(const WalkedMouseRect& area, gauge::Point at);

// The area (its index in `rects`) that takes `action` (one MouseFlag bit)
// at `at`: the last-listed area whose box holds the point and whose mouse
// flags accept the action. Nothing when there is none.
std::optional<std::size_t> area_taking(const std::vector<WalkedMouseRect>& rects, std::uint32_t action,
                                       gauge::Point at);

// Every area whose box holds the point, in list order.
std::vector<std::size_t> areas_holding(const std::vector<WalkedMouseRect>& rects, gauge::Point at);

// The cursor over the point: that of the last-listed area whose box holds
// it and whose cursor is not the default; the arrow over none, and for an
// id the host does not know.
std::int32_t cursor_at(const std::vector<WalkedMouseRect>& rects, gauge::Point at);

// The point relative to the area's top-left corner (a whole-gauge parent's
// is the gauge's).
gauge::Point relative_to(const WalkedMouseRect& area, gauge::Point at);

}  // namespace panelhost::records
