/*
 * Replays a recorded timeline through a panel window, one update cycle at a time at plan.rate,
 * from the timeline's start to its end or plan.to. In each cycle fly() applies the timeline's
 * token values and runs the actions now due through act(). It then updates the gauges with the
 * flight time set and hands out the pictures and frames that are due, drawing at most once per
 * cycle. Action times round up to a cycle and picture and frame times round down, with kSlack
 * absorbing floating-point error. A gauge fault ends the flight early, and a FlightResult still
 * comes back saying where.
 */
#include "timeline/flight.h"

#include <cmath>

#include <fmt/format.h>

#include "base/hex.h"
#include "records/names.h"

namespace panelhost::timeline {

namespace {

// Slack for times that should fall on a cycle exactly (12.5 s at 18 per
// second is cycle 225) but come out of the arithmetic a hair off.
constexpr double kSlack = 1e-7;

double last_time(const Timeline& timeline, const FlightPlan& plan) {
    return plan.to ? std::min(*plan.to, timeline.end()) : timeline.end();
}

// The cycle at or before time t; the first cycle for a time before the
// start (a frame's time taken to the millisecond can fall a hair before a
// start between two milliseconds).
std::uint64_t cycle_at_or_before(const Timeline& timeline, const FlightPlan& plan, double t) {
    // Example: start 0, rate 18, t 12.5 gives 225. If the product comes out 224.9999999, the slack
    // lifts it to 225 before the floor.
    const double k = std::floor((t - timeline.start()) * plan.rate + kSlack);
    return k <= 0 ? 0 : static_cast<std::uint64_t>(k);
}

// The first cycle at or after time t (0 for a time before the start).
std::uint64_t cycle_at_or_after(const Timeline& timeline, const FlightPlan& plan, double t) {
    // Example at rate 18 from start 0: t 1.0 gives cycle 18, while t 1.01 gives 18.18 and rounds
    // up to 19, so an action never runs before its time.
    const double k = std::ceil((t - timeline.start()) * plan.rate - kSlack);
    return k <= 0 ? 0 : static_cast<std::uint64_t>(k);
}

std::string pointer_words(const panel::step::Pointer& p) {
    std::string names;
    for (const auto& [action, at] : p.actions) {
        const std::string name = records::mouse_action_name(action);
        // Skips a name already in the list and joins the rest with commas for the warning text.
        if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

}  // namespace

Result<std::uint64_t> flight_cycles(const Timeline& timeline, const FlightPlan& plan) {
    const double span = last_time(timeline, plan) - timeline.start();
    if (span < 0) return std::uint64_t{0};
    // Cycle 0 falls on the start and the last cycle falls at or before the last time, hence the
    // +1. For example, 10 s at rate 18 is 181 cycles, numbered 0 to 180. The limit is checked on
    // the double before the cast.
    const double cycles = std::floor(span * plan.rate + kSlack) + 1;
    if (cycles > static_cast<double>(kMaxFlightCycles))
        return fail(ErrorKind::limit,
                    fmt::format("{} s of flight at {} cycles per second is {:.0f} update cycles, more than the {} a "
                                "replay runs; take a part of it (--to) or a lower --rate",
                                format_time(span), plan.rate, cycles, kMaxFlightCycles));
    return static_cast<std::uint64_t>(cycles);
}

// Rounded to the millisecond, so a time can land slightly either side of its exact value: at 30
// fps from 0, frame 2 becomes 0.067.
double FrameRate::time(std::uint64_t i) const {
    return std::round((from + static_cast<double>(i) / fps) * 1000.0) / 1000.0;
}

double cycle_time(const Timeline& timeline, const FlightPlan& plan, std::uint64_t k) {
    return timeline.start() + static_cast<double>(k) / plan.rate;
}

std::uint64_t action_cycle(const Timeline& timeline, const FlightPlan& plan, double t) {
    return cycle_at_or_after(timeline, plan, t);
}

Result<void> act(panel::Host& host, panel::GaugeInstance& gauge, const std::string& label, const Action& a,
                 const FlightWarning& warn, const AppliedObserver& seen) {
    const auto warning = [&](const std::string& what) {
        if (warn) warn(fmt::format("line {} ({}): {}", a.step.line, panel::step_name(a.step.action), what));
    };
    const auto tell = [&](const Applied& what) {
        if (seen) seen(what);
    };
    // A Set reports the token's value before and after the change. Leave and each pointer action
    // are reported before the host call, so the observer sees them even when that call fails.
    if (const auto* set = std::get_if<panel::step::Set>(&a.step.action)) {
        const double before = host.tokens().get(set->token);
        host.tokens().set(set->token, set->value);
        tell(applied::Set{.token = set->token, .before = before, .after = set->value});
    } else if (std::holds_alternative<panel::step::Leave>(a.step.action)) {
        tell(applied::Left{});
        if (auto left = host.pointer_gone(gauge); !left) return std::unexpected(left.error());
    } else if (const auto* f = std::get_if<panel::step::Fail>(&a.step.action)) {
        // Reported only when the key was off, so failing a key that is already on is applied again
        // but not reported. The warning comes after the key has been switched on.
        if (!host.failures().contains(f->key)) tell(applied::Failure{.key = f->key, .on = true});
        host.set_failure(f->key, true, trace::FailureSource::flight);
        if (!host.failure_keys().contains(f->key)) warning(fmt::format("no gauge names failure key {}", f->key));
    } else if (const auto* r = std::get_if<panel::step::Repair>(&a.step.action)) {
        // Repairing a key that is off only warns; set_failure still runs.
        if (!host.failures().contains(r->key))
            warning(fmt::format("failure key {} is not switched on", r->key));
        else
            tell(applied::Failure{.key = r->key, .on = false});
        host.set_failure(r->key, false, trace::FailureSource::flight);
    } else if (const auto* p = std::get_if<panel::step::Pointer>(&a.step.action)) {
        bool taken = false;
        for (const auto& [action, at] : p->actions) {
            tell(applied::Pointer{.action = action, .at = at});
            auto outcome = host.pointer(gauge, action, at);
            if (!outcome) return std::unexpected(outcome.error());
            // The step counts as taken if any one of its actions reached an area.
            taken |= outcome->taken.area.has_value();
            const panel::Dispatch& d = outcome->taken;
            // The warning says whether the events file is missing or merely gives no action for
            // this event.
            if (d.event && !d.change)
                warning(fmt::format("area {} posted event {}, which {}", *d.area, hex(*d.event, 8),
                                    host.events().empty() ? "nothing acts on: no events file (--events FILE)"
                                                          : "the events file gives no action"));
        }
        // A move that lands on no area gets no warning.
        if (!taken && p->word != "move") warning("no area of " + label + " takes " + pointer_words(*p));
    }
    return {};
}

Result<FlightResult> fly(window::PanelWindow& window, const Timeline& timeline, const std::vector<Action>& actions,
                         const FlightPlan& plan, const PictureSink& picture, const FlightWarning& warn,
                         const FrameSink& frames) {
    auto cycles = flight_cycles(timeline, plan);
    if (!cycles) return std::unexpected(cycles.error());
    // Every action's gauge index is checked before the first cycle, so a bad @N fails without a
    // partial flight.
    for (const Action& a : actions)
        if (a.step.instance < 0 || static_cast<std::size_t>(a.step.instance) >= window.gauges().size())
            return fail(ErrorKind::usage,
                        fmt::format("line {} ({}): there is no gauge @{} (the window has {}, @0 to @{})", a.step.line,
                                    panel::step_name(a.step.action), a.step.instance, window.gauges().size(),
                                    window.gauges().size() - 1));

    panel::Host& host = window.host();
    Player player(timeline);
    FlightResult result;
    std::size_t next_action = 0, next_picture = 0;
    std::optional<int> last_action;
    // Records where the flight stopped: the time, the player's current timeline row, the line of
    // the last action run, and the first gauge holding a fault, given as its module file name and
    // message.
    const auto faulted = [&](double t) {
        FlightFault f{.time = t, .row = timeline.row_numbers()[player.row()], .action_line = last_action};
        for (const auto& g : window.gauges())
            if (g.fault) {
                f.what = g.module_file.filename().string() + ": " + *g.fault;
                break;
            }
        result.fault = std::move(f);
    };

    for (std::uint64_t k = 0; k < *cycles; ++k) {
        const double t = cycle_time(timeline, plan, k);
        player.apply(t, host.tokens());
        // Actions must be in time order: the loop stops at the first one not yet due, and several
        // actions due at one cycle run in list order, after the timeline's values.
        while (next_action < actions.size() && action_cycle(timeline, plan, actions[next_action].time) <= k) {
            const Action& a = actions[next_action++];
            last_action = a.step.line;
            window::LiveGauge& gauge = window.gauges()[static_cast<std::size_t>(a.step.instance)];
            auto acted = act(host, *gauge.instance, gauge.label, a, warn);
            ++result.actions_run;
            // A fault ends the flight with a result rather than an error, and the message is kept
            // on the gauge. Any other error fails the whole flight, prefixed with the action's
            // line.
            if (!acted && acted.error().kind == ErrorKind::fault) {
                gauge.fault = acted.error().message;
                faulted(t);
                return result;
            }
            if (!acted)
                return fail(fmt::format("line {} ({}): ", a.step.line, panel::step_name(a.step.action)), acted.error());
        }
        // Only the update sees the flight time; it is cleared right after.
        host.set_flight_time(t);
        const bool clean = window.update();
        host.set_flight_time(std::nullopt);
        ++result.cycles;
        result.last_time = t;
        // On a fault, this cycle's pictures and frames are not drawn.
        if (!clean) {
            faulted(t);
            return result;
        }
        // Pictures due at this cycle share one drawing.
        std::optional<render::Frame> frame;
        // Draws only on first need, so a cycle with nothing due, or with no sinks, draws nothing.
        const auto draw = [&]() -> Result<void> {
            if (frame) return {};
            auto drawn = window.draw();
            if (!drawn) return std::unexpected(drawn.error());
            frame = std::move(*drawn);
            return {};
        };
        while (next_picture < plan.pictures.size() &&
               cycle_at_or_before(timeline, plan, plan.pictures[next_picture]) <= k) {
            // Without a picture sink, each due picture is still counted as done.
            if (picture) {
                if (auto r = draw(); !r) return std::unexpected(r.error());
                if (auto r = picture(next_picture, plan.pictures[next_picture], *frame); !r)
                    return std::unexpected(r.error());
            }
            ++next_picture;
            ++result.pictures;
        }
        // The last cycle draws the frames still due: a frame's time, taken
        // to the millisecond, can fall a hair after the last cycle.
        const bool last = k + 1 == *cycles;
        while (result.frames < plan.frames.count &&
               (last || cycle_at_or_before(timeline, plan, plan.frames.time(result.frames)) <= k)) {
            if (frames) {
                if (auto r = draw(); !r) return std::unexpected(r.error());
                if (auto r = frames(result.frames, *frame); !r) return std::unexpected(r.error());
            }
            ++result.frames;
        }
    }
    // Actions not yet due by the last cycle, such as ones timed past --to, are not run and are
    // counted here.
    result.actions_after = actions.size() - next_action;
    return result;
}

}  // namespace panelhost::timeline
