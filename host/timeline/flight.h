// A recorded flight played into a running panel window: update cycles at
// the panel's rate, each at its flight time (the timeline's own seconds:
// cycle k runs at start + k / rate), the timeline's tokens and the actions
// in force before each, and the window drawn at the times asked for.
// Nothing depends on the wall clock: the same inputs run the same cycles
// with the same tokens, and draw the same pictures.
//
// Before cycle k:
//   - every column whose value changed since the last cycle sets its token
//     (so that an action's `set` or a click's event holds until the
//     timeline's next reading of that token);
//   - the actions whose time is after cycle k-1's and not after cycle k's
//     run, in the file's order.
// A picture at time T shows the window as the last cycle at or before T
// left it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "window/panel_window.h"
#include "render/pixels.h"
#include "timeline/timeline.h"

namespace panelhost::timeline {

// The update cycles one replay runs at most (a 2-hour flight at 18 per
// second is 129,600).
inline constexpr std::uint64_t kMaxFlightCycles = 20'000'000;
inline constexpr double kDefaultRate = 18.0;

// Frames drawn at a steady rate (an animation's): frame i at from + i / fps,
// to the millisecond, for i < count. Counted rather than listed, so that a
// long flight's plan stays small.
struct FrameRate {
    double from = 0.0;
    int fps = 10;
    std::uint64_t count = 0;
    double time(std::uint64_t i) const;
};

struct FlightPlan {
    double rate = kDefaultRate;     // update cycles per second of flight
    std::optional<double> to;       // the last time to run to; none: the timeline's end
    std::vector<double> pictures;   // times to draw the window at, in increasing order
    FrameRate frames;               // and frames at a steady rate, besides
};

// How many cycles the plan runs over the timeline (to its end or `to`);
// an error of kind limit beyond kMaxFlightCycles, naming the span.
Result<std::uint64_t> flight_cycles(const Timeline& timeline, const FlightPlan& plan);
// The time of cycle k.
double cycle_time(const Timeline& timeline, const FlightPlan& plan, std::uint64_t k);

// What ended a flight early: a gauge's fault in a cycle, or a fault in the
// guest code an action ran (a click handler).
struct FlightFault {
    double time = 0.0;                 // the cycle's flight time
    std::uint32_t row = 0;             // the timeline row in force (spreadsheet row)
    std::optional<int> action_line;    // the actions file's line that ran last before it, or that faulted
    std::string what;                  // "QV_VornVA.gau: ..." (module text inside: escape before printing)
};

struct FlightResult {
    std::uint64_t cycles = 0;          // update cycles run (of every gauge of the window)
    double last_time = 0.0;            // the last cycle's flight time
    std::size_t actions_run = 0;
    std::size_t actions_after = 0;     // actions after the last cycle, which did not run
    std::size_t pictures = 0;
    std::uint64_t frames = 0;          // of the steady rate
    std::optional<FlightFault> fault;
};

// Given each picture in turn: its index in the plan, its time and the window
// as drawn. An error ends the flight with that error.
using PictureSink = std::function<Result<void>(std::size_t index, double time, const render::Frame& frame)>;
// Given each frame of the plan's steady rate in turn: its number and the window as drawn.
using FrameSink = std::function<Result<void>(std::uint64_t number, const render::Frame& frame)>;
// Told of what an action did that is likely a slip, and went on ("actions
// line 4 (click): no area takes left_press, left_release at 5,5").
using FlightWarning = std::function<void(const std::string&)>;

// The first cycle an action at time `t` runs before (actions after cycle
// k-1's time and not after cycle k's run before cycle k).
std::uint64_t action_cycle(const Timeline& timeline, const FlightPlan& plan, double t);

// What an action does to the host, told as it does it, for one who keeps a
// record of the inputs (serve's recorder): a token's value before and after,
// the pointer leaving the gauge, a failure key switched (only when its state
// changes), and each pointer action just before the host takes it.
namespace applied {
struct Set {
    std::uint32_t token = 0;
    double before = 0.0, after = 0.0;
};
struct Left {};
struct Failure {
    std::uint32_t key = 0;
    bool on = false;
};
struct Pointer {
    std::uint32_t action = 0;
    gauge::Point at;
};
}  // namespace applied
using Applied = std::variant<applied::Set, applied::Left, applied::Failure, applied::Pointer>;
using AppliedObserver = std::function<void(const Applied&)>;

// One action on a running gauge of the host (`label` names the gauge in
// warnings): a token set, the pointer leaving, a failure key switched, or
// pointer actions at the gauge's own pixels. The host's error when it
// refused one (of kind fault when the guest code it ran faulted); what is
// likely a slip goes to `warn`, what it applied to `seen`.
Result<void> act(panel::Host& host, panel::GaugeInstance& gauge, const std::string& label, const Action& action,
                 const FlightWarning& warn = {}, const AppliedObserver& seen = {});

// Plays the flight into the window (opened, every gauge pre-initialised).
// An action that addresses a gauge the window lacks is an error of kind
// usage before any cycle; an error drawing or from the sink ends the flight
// with it; a fault is no error but the result's `fault`.
Result<FlightResult> fly(window::PanelWindow& window, const Timeline& timeline, const std::vector<Action>& actions,
                         const FlightPlan& plan, const PictureSink& picture = {}, const FlightWarning& warn = {},
                         const FrameSink& frames = {});

}  // namespace panelhost::timeline
