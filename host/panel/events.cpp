/*
 * Keeps one action per event id in a vector searched linearly, and applies it to the token store.
 * post_event finds the action, reads the token, computes the new value with event_value and writes
 * it back. It returns the before and after values. describe renders an action for listings.
 */
#include "panel/events.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/strings.h"

namespace panelhost::panel {

Result<void> EventTable::add(EventAction action) {
    // A duplicate id is refused and the table is left unchanged; the error names the action
    // already held.
    if (const EventAction* other = find(action.event))
        return fail(ErrorKind::usage, fmt::format("event {} has an action already ({})", hex(action.event), other->name));
    actions_.push_back(std::move(action));
    return {};
}

const EventAction* EventTable::find(std::uint32_t event) const {
    for (const auto& a : actions_)
        if (a.event == event) return &a;
    return nullptr;
}

double event_value(const EventAction& a, double current) {
    switch (a.op) {
    // The comparison is exact. NaN never equals A, so a NaN token becomes A.
    case EventOp::toggle: return current == a.first ? a.second : a.first;
    case EventOp::set: return a.first;
    case EventOp::add: break;
    }
    // A non-finite token starts at low itself, not at low plus N.
    double v = std::isfinite(current) ? current + a.first : a.low;
    if (a.at_bounds == AtBounds::clamp) return std::clamp(v, a.low, a.high);
    const double width = a.high - a.low;
    // Wrapping works relative to low: in [0, 360), 370 gives 10, and -20 gives -20 from fmod, then
    // 340.
    v = std::fmod(v - a.low, width);
    if (v < 0) v += width;
    v += a.low;
    // Rounding may land on the excluded end.
    return v < a.high ? v : a.low;
}

std::optional<TokenChange> post_event(const EventTable& table, std::uint32_t event, TokenStore& tokens) {
    const EventAction* a = table.find(event);
    if (!a) return std::nullopt;
    // The after field is filled from before on the next line; the store is written only once.
    TokenChange change{a->token, tokens.get(a->token), 0.0};
    change.after = event_value(*a, change.before);
    tokens.set(a->token, change.after);
    return change;
}

std::string describe(const EventAction& a) {
    switch (a.op) {
    case EventOp::toggle: return fmt::format("toggle {} {}", format_double(a.first), format_double(a.second));
    case EventOp::set: return fmt::format("set {}", format_double(a.first));
    case EventOp::add: break;
    }
    return fmt::format("add {} within [{}, {}] {}", format_double(a.first), format_double(a.low), format_double(a.high),
                       a.at_bounds == AtBounds::clamp ? "clamped" : "wrapped");
}

}  // namespace panelhost::panel
