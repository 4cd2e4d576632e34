// Scripts of host steps, one per line, for `panelhost run --script FILE`
// and for tests. '#' starts a comment; "@N" names instance N (default 0).
//
//   set TOKEN=VALUE        change a token between steps
//   imports                write the panel-services address into ImportTable
//   module-init            call the module-initialise hook
//   module-deinit          call the module-deinitialise hook
//   instance               add an instance of the gauge (numbered from 0)
//   send CODE [@N]         send a service code (4, 6, 10, 12 or any other)
//   cycle [COUNT] [@N]     update cycles (0 to kMaxCycles, default 1): 6, refresh sources, callbacks, 10
//   refresh [ELEMENT] [@N] refresh one element's source, or all
//   callback ELEMENT [@N]  call one element's update callback
//   load NAME              take a reference to a library, as another module would
//   free NAME              give one such reference back
//   thread-attach          thread attach to every loaded module
//   thread-detach          thread detach to every loaded module
//   print [@N]             print each element's result and draw flags
//   unload                 give back the host's reference to the gauge module
//   click X Y [ACTION] [@N]  pointer ACTION at gauge pixel X, Y: left (the
//                          default), right or middle press and release that
//                          button; any action's name is that action alone
//   wheel X Y N [@N]       N wheel notches at X, Y: up for N > 0, down below
//   drag X1 Y1 X2 Y2 [@N]  left press at X1, Y1, a drag to X2, Y2, release
//   move X Y [@N]          a move with no button held
//   leave [@N]             the pointer leaves the gauge: its areas that
//                          hold it and take leave are told so
//   fail KEY               switch a failure key on
//   repair KEY             switch it off
//
// A script is read once, into steps: values of the types above with their
// line, checked as they are read (a step, an argument or a count that cannot
// work is an error naming the line). Running them is one visitor over the
// steps, so that every kind of step is handled where it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "panel/host.h"

namespace panelhost::panel {

// Update cycles one step runs at most: as many as `run --cycles` allows.
inline constexpr std::uint32_t kMaxScriptCycles = 1'000'000;
// Pointer coordinates a step may give (gauge pixels, either way), and the
// wheel notches one step may turn.
inline constexpr std::int32_t kMaxScriptCoordinate = gauge::kMaxMouseCoordinate;
inline constexpr std::int32_t kMaxScriptNotches = 1000;

namespace step {
struct Set {
    std::uint32_t token = 0;
    double value = 0.0;
};
struct Imports {};
struct ModuleInit {};
struct ModuleDeinit {};
struct AddInstance {};
struct Send {
    std::uint32_t code = 0;
};
struct Cycle {
    std::uint32_t count = 1;
};
struct Refresh {
    std::optional<std::size_t> element;   // all when empty
};
struct Callback {
    std::size_t element = 0;
};
struct Load {
    std::string library;
};
struct Free {
    std::string library;
};
struct ThreadAttach {};
struct ThreadDetach {};
struct Print {};
struct Unload {};
// A pointer step: its actions (MouseFlag bits) in order, each at its point.
struct Pointer {
    std::string_view word;   // "click", "wheel", "drag", "move"
    std::vector<std::pair<std::uint32_t, gauge::Point>> actions;
};
// The pointer left the gauge (off the picture, or onto another gauge).
struct Leave {};
struct Fail {
    std::uint32_t key = 0;
};
struct Repair {
    std::uint32_t key = 0;
};
}  // namespace step

using StepAction = std::variant<step::Set, step::Imports, step::ModuleInit, step::ModuleDeinit, step::AddInstance,
                                step::Send, step::Cycle, step::Refresh, step::Callback, step::Load, step::Free,
                                step::ThreadAttach, step::ThreadDetach, step::Print, step::Unload, step::Pointer,
                                step::Leave, step::Fail, step::Repair>;

struct Step {
    int line = 0;
    int instance = 0;        // "@N": the instance the step addresses
    StepAction action;
};

// The step's word in a script ("module-init").
std::string_view step_name(const StepAction& action);

// How a `set` step's TOKEN=VALUE is read, for a caller that names tokens
// (a tokens file); without one, TOKEN is a number.
using AssignmentReader = std::function<Result<std::pair<std::uint32_t, double>>(std::string_view)>;

// Syntax errors name the line: "line 3: unknown step \"sned\"". A token a
// `set` step names is kept as its number.
Result<std::vector<Step>> parse_script(std::string_view text, const AssignmentReader& read_assignment = {});

// Told of what a script did that is likely not what its author meant, and
// went on: a click no area takes, an event the events table has no action
// for, a failure key no element names ("line 4 (click): ...").
using ScriptWarning = std::function<void(const std::string&)>;

// Runs the steps on a loaded module; the first failing step ends the run
// with an error naming its line.
Result<void> run_script(Host& host, GaugeModule& module, const std::vector<Step>& steps, std::ostream& out,
                        const ScriptWarning& warn = {});

// One line per element: index, kind, resource id, last result, draw flags
// and their names ("flags=0x00000087 transparent erase lit bilinear").
void print_elements(const ElementTree& tree, std::ostream& out);

}  // namespace panelhost::panel
