// What `panelhost serve`'s page reads from /api/state: the runner's view of
// the window beside the picture, as typed values, and the one encoder that
// turns it into the JSON the page reads.
//
// Module text (gauge names, tooltips, faults, and the messages that quote
// it) is held as the module gave it; the encoder escapes it, since the page
// shows it as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panelfile/tokens_file.h"
#include "trace/trace.h"
#include "window/panel_window.h"

namespace panelhost::serve {

// One element of a gauge's tree, as its records stand.
struct ElementState {
    std::size_t index = 0;                  // drawing order
    std::uint32_t kind = 0;                 // gauge::ElementKind
    std::uint32_t resource_id = 0;
    std::optional<std::uint32_t> token;     // needle and icon: the token it reads
    std::optional<double> result;           // its update callback's latest result
    std::uint32_t draw_flags = 0;           // gauge::DrawFlag bits
};

// A mouse area of a gauge as the page hit-tests it for the cursor and the
// tooltip: its box in window pixels, scaled with the gauge. The runner
// decides what a pointer action does; the page only shows where.
struct AreaState {
    std::size_t index = 0;                  // the record's index in the gauge's list
    window::Box box;                        // window pixels
    std::int32_t cursor = -1;               // as the record gives it (-1: the enclosing area's)
    std::uint32_t actions = 0;              // its mouse flags
    std::optional<std::string> tooltip;     // module text: the tooltip that names this area
};

struct GaugeState {
    std::string label;                      // "gauge00", or the module's file name
    std::string module;                     // the module's file name
    std::string gauge;                      // as the module names it (module text)
    window::Box box;                     // where it is drawn, window pixels
    std::optional<std::string> tooltip;     // module text
    window::Box tooltip_area;
    std::optional<std::string> fault;       // the last update cycle's fault
    std::vector<ElementState> elements;     // empty when the tree cannot be read
    // In list order (the last that holds a point is on top); empty when
    // the list has a record fault.
    std::vector<AreaState> areas;
};

// A failure key some element of the window names, or one switched on.
struct FailureKeyState {
    std::uint32_t key = 0;
    bool on = false;
    std::vector<std::string> named_by;      // "gauge00 element 4: freeze"
};

// The pointer actions the page sent, once the runner has done them.
// A gesture is several actions (a click: a press and a release), so the
// latest one that failed is kept beside the latest one done.
struct PointerState {
    std::uint64_t request = 0;              // the latest action's number (0: none yet)
    std::string outcome;                    // "gauge00: area 2 took left_press at 40,54", "no gauge at 5,5"
    std::uint64_t failed = 0;               // the latest action that failed (0: none)
    std::optional<std::string> error;       // why it failed (module text inside)
};

// A token some gauge reads, with what the tokens file says of it.
struct TokenState {
    std::uint32_t token = 0;
    std::optional<std::string> name;
    std::string unit;                       // empty: none
    std::string description;                // empty: none
    // The slider's range and the step it moves by (both set, or neither).
    std::optional<panelfile::TokenRange> range;
    std::optional<double> step;
    double value = 0.0;                     // as the gauges read it now
};

// The page's recorder, and --record's file.
struct RecordingState {
    bool on = false;                        // the page's recorder is recording
    std::uint64_t from_cycle = 0;           // since this cycle (when on)
    std::uint64_t ready = 0;                // the number of the last finished recording, to download (0: none)
    std::optional<std::string> stopped;     // why the page's last recording stopped before it was stopped
    std::optional<std::string> file;        // --record's file, when given
    std::optional<std::string> file_error;  // why --record stopped writing
};

// The flight `serve --timeline` plays.
struct PlaybackState {
    double start = 0.0, end = 0.0;          // the flight's first and last row's times, seconds
    double position = 0.0;                  // the flight time the tokens show now
    bool playing = false;
    double speed = 1.0;                     // seconds of flight a second (at the rate's cycles a second)
    std::size_t actions_run = 0;            // of the actions file, since the last seek
    std::size_t actions = 0;                // in the actions file
};

struct State {
    std::string title;                      // the file, and for a panel its window
    double rate = 0.0;                      // update cycles per second
    std::uint64_t frame = 0;                // bumps whenever the picture changes
    std::uint64_t cycle = 0;                // update cycles run (flight time: cycle / rate)
    std::uint64_t applied = 0;              // the last posted token change it reflects
    int width = 0, height = 0;              // the picture's size
    std::uint64_t reloads = 0;              // times a rebuilt module was opened anew
    std::optional<std::string> reload_error;   // why the last rebuild could not be opened
    std::optional<std::string> error;       // why the window could not be drawn
    bool paused = false;                    // a debugger holds the machine: the picture stands still
    std::vector<GaugeState> gauges;
    std::vector<TokenState> tokens;         // by token number
    std::vector<FailureKeyState> failures;  // by key
    PointerState pointer;
    RecordingState recording;
    std::optional<PlaybackState> playback;  // with --timeline
    // The trace's last events; the encoder writes each as the trace's JSON
    // line, so the lines are encoded only when the page asks.
    std::vector<trace::Record> trace;
};

// The page's JSON of the state: numbers the page parses as text (a token's
// value, an element's result) in panelhost's own number format, ids and
// flags as hex, draw flags also by name, module text escaped.
json::Json to_json(const State& state);

}  // namespace panelhost::serve
