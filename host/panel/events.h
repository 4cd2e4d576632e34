// What the events a gauge's click areas post do to the tokens: one action
// per event id, as an events file gives them (panelfile/events_file.h).
//
//   toggle [A, B]  the token becomes B when it holds A, and A otherwise
//                  (NaN and any third value included)
//   set V          the token becomes V
//   add N          the token moves by N within [low, high]: clamped to the
//                  bounds, or wrapped round them ([low, high) as a circle:
//                  350 + 20 in [0, 360) is 10); a token that holds NaN or
//                  an infinity starts from low
//
// An event id the table has no action for changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "panel/token_store.h"

namespace panelhost::panel {

enum class EventOp { toggle, set, add };
enum class AtBounds { clamp, wrap };

struct EventAction {
    std::string name;               // as the events file names it
    std::uint32_t event = 0;        // the id a click area posts, 1 to 0xFFFFFFFF
    std::uint32_t token = 0;
    EventOp op = EventOp::toggle;
    double first = 0.0;             // toggle: A; set: V; add: N
    double second = 1.0;            // toggle: B
    double low = 0.0, high = 0.0;   // add: the bounds, low < high
    AtBounds at_bounds = AtBounds::clamp;
};

// A token an event changed.
struct TokenChange {
    std::uint32_t token = 0;
    double before = 0.0, after = 0.0;
};

class EventTable {
public:
    // An error (kind usage) when the table holds an action for the id already.
    Result<void> add(EventAction action);
    const EventAction* find(std::uint32_t event) const;
    const std::vector<EventAction>& all() const { return actions_; }
    bool empty() const { return actions_.empty(); }

private:
    std::vector<EventAction> actions_;
};

// The value the action gives a token that holds `current`.
double event_value(const EventAction& action, double current);

// Posts `event`: applies its action to the store. The change it made, or
// nothing when the table has no action for it.
std::optional<TokenChange> post_event(const EventTable& table, std::uint32_t event, TokenStore& tokens);

// "toggle 0 1", "set 5", "add 0.5 within [0, 10] clamped": the action for a
// listing.
std::string describe(const EventAction& action);

}  // namespace panelhost::panel
