// `panelhost replay MODULE|PANEL --timeline FILE [--actions FILE]`: a
// recorded flight played into a gauge or a window of a panel file, headless
// (timeline/flight.h): update cycles at the panel's rate at their flight
// times, never the wall clock. It prints a summary; with --frames it writes
// the window as PNG files at chosen times (and with --expect compares them
// with goldens), with --trace the trace, every cycle stamped with its
// flight time.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/report_output.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "files/output.h"
#include "window/panel_window.h"
#include "render/animation.h"
#include "text/untrusted.h"
#include "timeline/flight.h"

namespace panelhost::cli {
namespace {

// Pictures one replay writes at most (frames, or frames compared).
constexpr std::size_t kMaxFrames = 100'000;

// Filled by the options replay_verb binds and held in a shared_ptr that the option functions and
// the verb's callback capture, so it outlives the parsing. from and to stay unset when not given;
// replay() then takes the flight's own start and end.
struct ReplayOptions {
    std::string file;
    std::string timeline;
    std::string actions;
    // Checked by add_rate_option, so it is within 0.5 to 60 cycles per second.
    double rate = timeline::kDefaultRate;
    std::optional<double> from, to;
    std::string window;
    std::string module_dir;
    std::string library_dir;
    TokenOptions tokens;
    std::vector<std::uint32_t> fail;
    std::string trace;   // a file, "-" for stdout, or empty for none
    std::string frames;  // a folder, or empty for none
    // One entry per comma-separated part of each --at, in the order given; picture_times() rounds
    // them to the millisecond and folds duplicates.
    std::vector<double> at;
    // When set, at least 0.001 by its transform, so the --every loop in picture_times() always
    // moves forward.
    std::optional<double> every;
    GoldenOptions golden;   // `expect` and `diff` are folders here
    std::string animation;  // an animated WebP file, or empty for none
    // 1 to 60 by its transform, so the millisecond stamps that divide by it never divide by zero.
    int fps = 10;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
};


// "frame-000012.500.png": the flight time to the millisecond, padded so
// that the names sort in time order.
std::string frame_name(double t) { return fmt::format("frame-{:010.3f}.png", t); }

// A time as the options give it, taken to the millisecond (as the frames
// are named).
double to_millisecond(double t) { return std::round(t * 1000.0) / 1000.0; }

// The times of the frames: --at's and --every's within [from, to], each
// once, in order.
Result<std::set<double>> picture_times(const ReplayOptions& o, double from, double to) {
    // A set both sorts the times and drops repeats; since each time is first rounded to the
    // millisecond, 2.0004 and 2.0 become one frame and one file name.
    std::set<double> times;
    for (double t : o.at) {
        const double ms = to_millisecond(t);
        // The bounds are checked against the rounded time: with to at 10, --at 10.0004 rounds to
        // 10.0 and is accepted.
        if (ms < from || ms > to)
            return usage_error(fmt::format("--at {}: outside the flight replayed, {} to {} s", timeline::format_time(t),
                                           timeline::format_time(from), timeline::format_time(to)));
        times.insert(ms);
    }
    if (o.every) {
        const double span = to - from;
        // Counted before the loop so a tiny step cannot run it for millions of turns: 3600 s at
        // --every 0.001 gives 3,600,001 frames, over kMaxFrames, and is refused.
        if (span / *o.every + 1 > static_cast<double>(kMaxFrames))
            return usage_error(fmt::format("--every {}: {} frames over {} s, more than the {} a replay writes",
                                           *o.every, std::floor(span / *o.every) + 1, timeline::format_time(span),
                                           kMaxFrames));
        // Each time is computed from i rather than by adding the step again and again, so rounding
        // error does not build up; the 1e-9 slack keeps a last time equal to `to`. From 0 to 1
        // every 0.1: i = 10 gives 1.0, kept; i = 11 gives 1.1 and ends the loop.
        for (std::uint64_t i = 0;; ++i) {
            const double t = to_millisecond(from + static_cast<double>(i) * *o.every);
            if (t > to + 1e-9) break;
            times.insert(t);
        }
    }
    // Checked again after --at's times join --every's, since together (or --at alone) they can
    // pass the limit.
    if (times.size() > kMaxFrames)
        return usage_error(fmt::format("{} frames, more than the {} a replay writes", times.size(), kMaxFrames));
    return times;
}

// The animation's frames, --fps of them per second from `from` to `to`
// (counted, not listed: a long flight's animation has a million).
Result<timeline::FrameRate> animation_frames(const ReplayOptions& o, double from, double to) {
    // Without --animation the plan carries a default FrameRate.
    if (o.animation.empty()) return timeline::FrameRate{};
    // Frames fall at from, from + 1/fps, and so on up to to; the 1e-7 lets an exact multiple count
    // despite floating error. From 0 to 2 at 10 per second: floor(20 + 1e-7) + 1 = 21 frames.
    const double count = std::floor((to - from) * o.fps + 1e-7) + 1;
    // Compared as a double before the cast, so a huge count is refused rather than converted.
    if (count > static_cast<double>(render::kMaxAnimationFrames))
        return usage_error(fmt::format("--animation: {:.0f} frames at {} per second, more than the {} an "
                                       "animation takes; take a part of the flight (--from, --to) or a lower --fps",
                                       count, o.fps, render::kMaxAnimationFrames));
    return timeline::FrameRate{.from = from, .fps = o.fps, .count = static_cast<std::uint64_t>(count)};
}

Outcome replay(Context& context, const ReplayOptions& o) {
    namespace fs = std::filesystem;
    // Whatever is not taken for a module file is read as a panel file.
    const bool panel = !is_module_file(o.file);
    if (auto r = readable_input(o.file, panel ? Input::panel_file : Input::module); !r) return r;
    if (auto r = readable_input(o.timeline, Input::timeline); !r) return r;
    if (!o.actions.empty())
        if (auto r = readable_input(o.actions, Input::actions); !r) return r;
    // Times alone have nowhere to go: --at and --every need --frames, --expect or both.
    if ((!o.at.empty() || o.every) && o.frames.empty() && !o.golden.wanted())
        return usage_error("--at and --every choose the times of frames: give --frames DIR, --expect DIR or both");
    // And the other way: frames or goldens without any times would write nothing.
    if ((!o.frames.empty() || o.golden.wanted()) && o.at.empty() && !o.every)
        return usage_error(std::string(o.frames.empty() ? "--expect" : "--frames") +
                           ": no times given; choose them with --at T,T,... or --every S");

    // The tokens and events files: --tokens and --events, or those beside
    // the module or panel file.
    TokenOptions token_options = o.tokens;
    // Works on a copy of the token options, since find_files_beside may fill in the files found
    // next to the input while o stays const.
    if (auto r = find_files_beside(context, token_options, o.file, panel ? Input::panel_file : Input::module); !r)
        return r;
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());

    // The panel file and its window, for a panel.
    std::optional<panelfile::PanelFile> panel_file;
    const panelfile::Window* window = nullptr;
    if (panel) {
        auto loaded = panelfile::load_panel_file(o.file);
        if (!loaded) return std::unexpected(loaded.error());
        panel_file = std::move(*loaded);
        for (const auto& w : panel_file->warnings) context.warn(w);
        window = panel_file->window(window_number(o.window));
        // Unlike the panel verb, this message does not list the windows the file has.
        if (!window) return about(o.file, ErrorKind::input, "no [Window" + o.window + "] (choose one with --window NN)");
    }

    // The flight, read and checked whole before anything runs.
    auto flight = timeline::Timeline::load(o.timeline, tokens->names);
    if (!flight) return std::unexpected(flight.error());
    std::vector<timeline::Action> actions;
    if (!o.actions.empty()) {
        auto read = timeline::load_actions(o.actions, tokens->names);
        if (!read) return std::unexpected(read.error());
        actions = std::move(*read);
    }
    // --from and --to are checked against the flight only here, once it is loaded; their
    // transforms bounded them only to 0 through kMaxTime.
    const double start = flight->start(), end = flight->end();
    for (const auto& [name, value] : {std::pair{"--from", o.from}, std::pair{"--to", o.to}})
        if (value && (*value < start || *value > end))
            return usage_error(fmt::format("{} {}: outside the flight, {} to {} s", name, timeline::format_time(*value),
                                           timeline::format_time(start), timeline::format_time(end)));
    if (o.from && o.to && *o.from > *o.to)
        return usage_error(fmt::format("--from {} comes after --to {}", timeline::format_time(*o.from),
                                       timeline::format_time(*o.to)));
    // The plan below still gets o.to as given, unset when there was no --to, while pictures and
    // animation use the resolved bounds.
    const double from = o.from.value_or(start), to = o.to.value_or(end);
    auto pictures = picture_times(o, from, to);
    if (!pictures) return std::unexpected(pictures.error());
    auto frames = animation_frames(o, from, to);
    if (!frames) return std::unexpected(frames.error());
    timeline::FlightPlan plan{.rate = o.rate, .to = o.to, .frames = *frames};
    plan.pictures.assign(pictures->begin(), pictures->end());
    // The cycle plan is worked out once before any module loads, so a flight that cannot be flown
    // fails naming the timeline; only its success is used here.
    if (auto cycles = timeline::flight_cycles(*flight, plan); !cycles) return about(o.timeline, cycles.error());

    // The files each frame and golden is, checked before anything runs: no
    // output onto an input or another output, every golden there (unless
    // --update writes them).
    const auto in_folder = [](const std::string& dir, double t) { return (fs::path(dir) / frame_name(t)).string(); };
    // The third field marks an output. A trace of "-" goes to stdout and so names no file.
    std::vector<files::FileUse> uses = {{"the timeline", o.timeline, false},
                                        {"the actions file", o.actions, false},
                                        {"the tokens file", token_options.tokens_file, false},
                                        {"the events file", token_options.events_file, false},
                                        {"--trace", o.trace == "-" ? std::string() : o.trace, true},
                                        {"--animation", o.animation, true}};
    if (panel) {
        uses.push_back({"the panel file", o.file, false});
        for (const auto& named : window::named_files(*panel_file, *window, o.module_dir))
            uses.push_back({named.role, named.path, false});
    } else {
        uses.push_back({"the module", o.file, false});
    }
    // One frame file, golden and diff per picture time; golden_usable() runs per frame so a
    // missing golden stops the command before anything runs.
    for (double t : *pictures) {
        if (!o.frames.empty()) uses.push_back({"--frames", in_folder(o.frames, t), true});
        if (o.golden.wanted()) {
            GoldenOptions one = o.golden;
            one.expect = in_folder(o.golden.expect, t);
            one.diff = o.golden.diff.empty() ? std::string() : in_folder(o.golden.diff, t);
            add_golden_files(one, uses);
            if (auto r = golden_usable(one); !r) return r;
        }
    }
    if (auto r = files_apart(uses); !r) return r;
    // Folders are made only after every check has passed; the golden folder only with --update,
    // since without it the goldens must already be there. The error counts only when the path is
    // not a folder and could not be made.
    for (const std::string& dir : {o.frames, o.golden.update ? o.golden.expect : std::string(), o.golden.diff}) {
        std::error_code ec;
        if (!dir.empty() && !fs::is_directory(dir, ec) && !fs::create_directories(dir, ec) && ec)
            return about(dir, ErrorKind::output, "cannot make the folder (" + ec.message() + ")");
    }

    // Where the trace and the summary go.
    auto traces = TraceOutput::open(context, o.trace);
    if (!traces) return std::unexpected(traces.error());
    std::ostream* trace_out = traces->trace();
    std::ostream& report = traces->report();

    // Started before the modules load, so the time reported includes loading them.
    const auto began = std::chrono::steady_clock::now();
    panelfile::TokenReads reads;
    // Built over context.out when there is no trace, but then not added to the sinks; reads is
    // always a sink, for the never-read tokens.
    trace::JsonLinesSink sink(trace_out ? *trace_out : context.out);
    std::vector<trace::Sink*> sinks = {&reads};
    if (trace_out) sinks.push_back(&sink);
    const window::PanelWindow::Options window_options{.module_dir = o.module_dir,
                                                         .library_dir = o.library_dir,
                                                         .budget = o.budget,
                                                         .timeout = o.timeout.limit(),
                                                         .sinks = sinks};
    auto opened = panel ? window::PanelWindow::open(*panel_file, *window, window_options)
                        : window::PanelWindow::open_gauge(o.file, window_options);
    // A single module's failure is given its path; a panel's errors come from the window as they
    // are.
    if (!opened) return panel ? std::unexpected(opened.error()) : about(o.file, opened.error());
    auto& w = **opened;
    // Tokens, events and failures are all in place before the first cycle runs.
    for (const auto& [token, value] : tokens->values) w.host().tokens().set(token, value);
    w.host().events() = tokens->events;
    apply_failures(w.host(), o.fail);
    for (const auto& g : w.gauges()) reads.add_module(w.host(), g.instance->module());

    // Each picture: written to --frames, compared with (or with --update
    // written as) its golden; mismatches are told as they come and counted.
    std::size_t mismatches = 0;
    // Opened before the flight with the window's size, so frames are added as they come instead of
    // being kept.
    std::unique_ptr<render::AnimationWriter> animation;
    if (!o.animation.empty()) {
        auto made = render::AnimationWriter::open(o.animation, w.width(), w.height());
        if (!made) return about(o.animation, made.error());
        animation = std::move(*made);
    }
    // Frame i is stamped at i * 1000 / fps milliseconds, rounded: at 3 per second, frame 1 at 333
    // ms and frame 2 at 667 ms.
    const auto animation_frame = [&](std::uint64_t i, const render::Frame& frame) -> Result<void> {
        const auto ms = static_cast<std::int64_t>(std::llround(static_cast<double>(i) * 1000.0 / o.fps));
        if (auto r = animation->add(frame, ms); !r) return about(o.animation, r.error());
        return {};
    };
    // A mismatch is printed with its time and counted, and the flight goes on; any other error,
    // such as a PNG that cannot be written, stops it.
    const auto picture = [&](std::size_t, double t, const render::Frame& frame) -> Result<void> {
        // Each frame ends as every verb's one picture does; a mismatch is
        // told, naming the time, and the flight goes on to the next frame.
        GoldenOptions one = o.golden;
        if (o.golden.wanted()) {
            one.expect = in_folder(o.golden.expect, t);
            one.diff = o.golden.diff.empty() ? std::string() : in_folder(o.golden.diff, t);
        }
        // An empty path when there is no --frames, so finish_picture writes no PNG.
        auto r = finish_picture(context, o.frames.empty() ? std::string() : in_folder(o.frames, t), "frame", one, frame);
        if (!r && r.error().kind != ErrorKind::mismatch) return r;
        if (!r) {
            ++mismatches;
            Error e = r.error();
            e.message = "at " + timeline::format_time(t) + " s: " + e.message;
            context.print(e);
        }
        return {};
    };
    // The warnings of the actions file name it first.
    const auto warn = [&](const std::string& what) { context.warn(o.actions + ": " + what); };
    auto flown = timeline::fly(w, *flight, actions, plan, picture, warn, animation_frame);
    report.flush();
    Outcome outcome;
    // A usage error from the flight that names no file is laid to the actions file, the only input
    // of such steps.
    if (!flown) {
        outcome = std::unexpected(flown.error());
        if (flown.error().file.empty() && flown.error().kind == ErrorKind::usage)
            outcome = about(o.actions, flown.error());
    } else if (flown->fault) {
        const auto& f = *flown->fault;
        std::string where = fmt::format("at flight time {} s (timeline row {}", timeline::format_time(f.time), f.row);
        if (f.action_line) where += fmt::format(", after the actions file's line {}", *f.action_line);
        context.print(Error(ErrorKind::fault, where + "): " + f.what, std::nullopt, o.timeline));
        outcome = reported(ErrorKind::fault);
    }
    // The window is closed only after a flight that ran clean.
    if (flown && !flown->fault)
        if (auto r = w.close(); !r) outcome = std::unexpected(r.error());
    // The animation, written as the frames came, is finished once the
    // flight is over (after a fault, the old file stays); the last frame
    // lasts one frame's time.
    std::optional<std::uint64_t> animated;
    // Finished only when all went well and at least one frame came; the end stamp is frames * 1000
    // / fps, so 21 frames at 10 per second end at 2100 ms and the last lasts 100 ms.
    if (animation && outcome && animation->frames() > 0) {
        const auto end_ms = static_cast<std::int64_t>(std::llround(static_cast<double>(animation->frames()) * 1000.0 / o.fps));
        auto written = animation->finish(end_ms);
        if (!written)
            outcome = about(o.animation, written.error());
        else
            animated = animation->frames();
    }
    // A trace that cannot be committed replaces only a good outcome, so the first error stays the
    // one reported.
    if (auto r = traces->commit(); !r && outcome) outcome = r;

    // The summary, also after a fault: how far the flight got.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string unread;
    // Columns are counted as never read only when at least one cycle ran; before that no gauge
    // could have read any.
    if (reads.cycled())
        for (const auto& c : flight->columns())
            if (!reads.reads(c.token)) unread += (unread.empty() ? "" : ", ") + tokens->names.describe(c.token);
    // No summary when the flight itself failed; a fault is part of a flown result and is summed
    // up.
    if (flown) {
        report << fmt::format("replay: {} cycles at {} per second, flight time {} to {} s; {} faults; {} actions run",
                              flown->cycles, o.rate, timeline::format_time(start),
                              timeline::format_time(flown->last_time), flown->fault ? 1 : 0, flown->actions_run);
        if (flown->pictures) report << fmt::format("; {} frames", flown->pictures);
        if (mismatches) report << fmt::format(" ({} differ from their goldens)", mismatches);
        if (animated)
            report << fmt::format("; an animation of {} frames at {} per second ({} distinct)", *animated,
                                  o.fps, animation->encoded());
        report << fmt::format("; tokens never read: {}; took {:.2f} s\n", unread.empty() ? "none" : text::escape(unread),
                              took);
        // Actions timed after the last cycle never ran; a warning names how many.
        if (flown->actions_after)
            context.warn(fmt::format("{}: {} actions come after the last cycle ({} s) and did not run", o.actions,
                                     flown->actions_after, timeline::format_time(flown->last_time)));
    }
    report.flush();
    warn_unread_tokens(context, reads, tokens->options, tokens->names);
    warn_unnamed_failures(context, w.host(), o.fail);
    // Mismatching frames make the exit a mismatch only when nothing else went wrong.
    if (outcome && mismatches) return reported(ErrorKind::mismatch);
    return outcome;
}

// "T,T,...": times in seconds, finite and not negative.
std::string check_times(const std::string& text) {
    // Every comma starts a new part, so an empty list, "1,,2" and a trailing comma each give an
    // empty part, which real_number() refuses. For "1,2": at 0 takes "1", at 2 takes "2", and at 4
    // the loop ends.
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = std::min(text.find(',', at), text.size());
        std::string part = text.substr(at, comma - at);
        // A validator answers with an empty string when the value passes, a message otherwise.
        if (!real_number(0, timeline::kMaxTime)(part).empty())
            return "\"" + part + "\" is not a time: expected seconds from 0 to " + fmt::format("{}", timeline::kMaxTime);
        at = comma + 1;
    }
    return {};
}

}  // namespace

// Registers the replay subcommand and its options over one shared ReplayOptions; the returned
// callback runs replay() once parsing is done.
Verb replay_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand(
        "replay", "Play a recorded flight (a timeline of tokens, actions) into a gauge or a panel window, headless");
    auto o = std::make_shared<ReplayOptions>();
    cmd->add_option("FILE", o->file, "the gauge module (.gau) or panel file")->required();
    cmd->add_option("--timeline", o->timeline,
                    "the flight: a CSV file of a time column and token columns (see " PANELHOST_DOCS "flight-recorder.md)")
        ->type_name("FILE")
        ->required();
    cmd->add_option("--actions", o->actions, "steps at times: set, click, wheel, drag, move, leave, fail, repair")
        ->type_name("FILE");
    add_rate_option(*cmd, o->rate);
    // Option functions set the optionals only when the option is given, which is how replay()
    // tells a bound from the flight's own.
    cmd->add_option_function<double>(
           "--from", [o](double t) { o->from = t; }, "the first time drawn, in seconds (default: the flight's start)")
        ->type_name("SECONDS")
        ->transform(real_number(0, timeline::kMaxTime));
    cmd->add_option_function<double>(
           "--to", [o](double t) { o->to = t; }, "the last time flown and drawn (default: the flight's end)")
        ->type_name("SECONDS")
        ->transform(real_number(0, timeline::kMaxTime));
    add_window_option(*cmd, o->window);
    add_module_dir_option(*cmd, o->module_dir);
    add_library_dir_option(*cmd, o->library_dir, "the first module's folder");
    add_token_options(*cmd, o->tokens);
    add_fail_option(*cmd, o->fail);
    cmd->add_option("--trace", o->trace,
                    "write every event as a JSON line to this file, cycles with their flight time; with -, to stdout "
                    "(the summary then goes to stderr)")
        ->type_name("FILE|-");
    cmd->add_option("--frames", o->frames, "write the window at the chosen times to PNG files in this folder")
        ->type_name("DIR");
    cmd->add_option_function<std::string>(
           "--at",
           [o](const std::string& list) {
               // check_times has already passed each part, so stod here sees only plain
               // non-negative numbers.
               for (std::size_t at = 0; at <= list.size();) {
                   const auto comma = std::min(list.find(',', at), list.size());
                   o->at.push_back(std::stod(list.substr(at, comma - at)));
                   at = comma + 1;
               }
           },
           "frames at these times, in seconds (T,T,...)")
        ->type_name("T,T,...")
        ->check(check_times);
    cmd->add_option_function<double>(
           "--every", [o](double s) { o->every = s; }, "frames every S seconds from --from to --to")
        ->type_name("S")
        ->transform(real_number(0.001, timeline::kMaxTime));
    // The golden options of run and sweep, over folders of frames.
    add_golden_options(*cmd, o->golden)
        ->type_name("DIR")
        ->description("compare each frame with the golden of its name in this folder (exit 1 when any differs)");
    // The shared golden options are reworded here for folders, since each frame's files are named
    // by its time inside them.
    cmd->get_option("--diff")
        ->type_name("DIR")
        ->description("with --expect: write the differences of each frame that differs to this folder");
    cmd->get_option("--update")->description("with --expect: write the goldens into the folder instead of comparing");
    auto* animation = cmd->add_option("--animation", o->animation,
                    "write the flight from --from to --to as an animated WebP file (lossless) at --fps frames per second")
        ->type_name("FILE");
    // --fps means nothing without --animation and is refused alone.
    cmd->add_option("--fps", o->fps, "with --animation: frames per second of flight (default 10)")
        ->type_name("N")
        ->transform(whole_number(1, 60))
        ->needs(animation);
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    // The lambda keeps o alive by holding its shared_ptr; context is held by reference.
    return {cmd, [&context, o] { return verdict(replay(context, *o)); }};
}

}  // namespace panelhost::cli
