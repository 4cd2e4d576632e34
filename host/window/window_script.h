// The steps of a script that act on a running window of gauges
// (`panelhost panel --script FILE` and `--click`): the same words as a
// module's script (panel/script.h), read by the same parser, but with
// points in window pixels, each pointer action going to the gauge under it
// (or to the gauge a press gave the pointer to) through the gauge's scale.
//
//   set TOKEN=VALUE        change a token of the window's one token store
//   cycle [COUNT]          update cycles of every gauge (a fault ends the script)
//   print                  each gauge's label, then its element lines
//   click X Y [ACTION]     as in a module's script, at window pixel X, Y
//   wheel X Y N, drag X1 Y1 X2 Y2, move X Y
//   fail KEY, repair KEY   switch a failure key on and off (every gauge)
//
// The steps of a module's life (imports, instance, send...) belong to
// `run --script` and are refused here, naming the line; so is "@N": the
// point chooses the gauge.
#pragma once

#include <ostream>
#include <vector>

#include "panel/script.h"
#include "window/panel_window.h"

namespace panelhost::window {

// The words a window's script takes, for messages.
inline constexpr const char* kWindowScriptSteps = "set, cycle, print, click, wheel, drag, move, leave, fail and repair";

// Checks that every step is one a window takes: an error naming the first
// line that is not.
Result<void> check_window_script(const std::vector<panel::Step>& steps);

// Runs the steps; the first failing step ends the run with an error naming
// its line (and, for a fault, the gauge's module file). What is likely a
// slip (a click no area takes, an event with no action, a failure key no
// gauge names) is told to `warn` and the run goes on.
Result<void> run_window_script(PanelWindow& window, const std::vector<panel::Step>& steps, std::ostream& out,
                               const panel::ScriptWarning& warn = {});

}  // namespace panelhost::window
