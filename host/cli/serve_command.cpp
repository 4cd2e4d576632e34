// `panelhost serve (FILE.gau | PANEL.cfg) [--port N] [--tokens FILE]
//  [--rate HZ] [--set TOKEN=VALUE]... [--watch] [--gdb PORT] [--record FILE]
//  [--timeline FILE [--actions FILE]]`: serves the gauge (or window)
// on 127.0.0.1 as a live page, drawn by panelhost's own renderer; prints the
// URL and serves until interrupted (SIGINT or SIGTERM: exit 0). Without
// --tokens, a tokens.toml beside FILE names the tokens; without --events,
// an events.toml beside it says what the gauges' events do. A rebuilt module is
// reloaded either way; --watch follows it through inotify, and the panel,
// tokens and events files too. --fail KEY switches a failure key on from the
// start (the page switches them on and off). With --gdb, gdb debugs the live
// gauges: the runner's thread stops where gdb says, the page shows it is
// paused while gdb holds the machine, and the server goes on answering; gdb
// follows a reloaded module's host. With --timeline FILE (and --actions
// FILE), a recorded flight is played live. With --record FILE, the session is
// written as it goes to FILE (a timeline) and the actions file beside it,
// which `replay` plays back (serve/recording.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/debugger.h"
#include "cli/options.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "panelfile/events_file.h"
#include "panelfile/panel_file.h"
#include "panelfile/tokens_file.h"
#include "files/output.h"
#include "serve/recording.h"
#include "serve/runner.h"
#include "window/panel_window.h"
#include "serve/server.h"
#include "serve/stop_signals.h"
#include "text/untrusted.h"
#include "timeline/timeline.h"

namespace panelhost::cli {
namespace {

struct ServeOptions {
    std::string file;
    int port = 8080;
    double rate = 18.0;
    TokenOptions tokens;
    std::string window;
    std::string module_dir;
    std::string library_dir;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
    bool watch = false;
    std::vector<std::uint32_t> fail;   // failure keys switched on from the start
    std::optional<std::uint16_t> gdb_port;
    std::string record;   // --record: the timeline written as the session goes
    std::string timeline, actions;   // --timeline, --actions: a flight played live
    // The options that go with a panel file alone; given with a module,
    // they are refused rather than ignored.
    const CLI::Option* window_option = nullptr;
    const CLI::Option* module_dir_option = nullptr;
    const CLI::Option* record_option = nullptr;
};

Outcome serve(Context& context, const ServeOptions& o) {
    const std::filesystem::path file = o.file;
    const bool gauge = is_module_file(o.file);
    if (gauge && (o.window_option->count() > 0 || o.module_dir_option->count() > 0))
        return about(o.file, ErrorKind::usage,
                     "a gauge module: --window and --module-dir go with a panel file; leave them out");
    // Every input is checked before anything runs.
    if (auto r = readable_input(o.file, gauge ? Input::module : Input::panel_file); !r) return r;
    // Without --tokens (--events), the files beside the module or panel
    // file, as the release archive ships them.
    TokenOptions token_options = o.tokens;
    if (auto r = find_files_beside(context, token_options, file, gauge ? Input::module : Input::panel_file); !r) return r;
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());

    serve::Source source;
    source.file = file;
    source.names = tokens->names;
    source.initial = tokens->values;
    source.rate = o.rate;
    source.options.module_dir = o.module_dir;
    source.options.library_dir = o.library_dir;
    source.options.budget = o.budget;
    source.options.timeout = o.timeout.limit();
    source.watch = o.watch;
    source.tokens_file = token_options.tokens_file;
    source.events = tokens->events;
    source.events_file = token_options.events_file;
    source.failures = o.fail;
    if (!gauge) {
        auto panel = panelfile::load_panel_file(file);
        if (!panel) return std::unexpected(panel.error());
        for (const auto& w : panel->warnings) context.warn(w);
        source.window = window_number(o.window);
        if (!panel->window(source.window))
            return about(o.file, ErrorKind::input, "no [Window" + o.window + "]; choose one with --window NN");
        source.panel = std::move(*panel);
    }

    // --timeline (--actions): the flight played live, read and checked
    // whole before anything runs.
    if (!o.actions.empty() && o.timeline.empty()) return usage_error("--actions goes with --timeline FILE");
    if (!o.timeline.empty()) {
        if (auto r = readable_input(o.timeline, Input::timeline); !r) return r;
        auto flight = timeline::Timeline::load(o.timeline, tokens->names);
        if (!flight) return std::unexpected(flight.error());
        source.timeline = std::make_shared<const timeline::Timeline>(std::move(*flight));
        if (!o.actions.empty()) {
            if (auto r = readable_input(o.actions, Input::actions); !r) return r;
            auto read = timeline::load_actions(o.actions, tokens->names);
            if (!read) return std::unexpected(read.error());
            source.actions = std::move(*read);
        }
    }

    // --record: its files (the timeline, the actions file beside it, and
    // the .partial of each that is written until the end) apart from every
    // input, then opened before anything is served.
    if (o.record_option->count() > 0) {
        const std::filesystem::path actions = serve::actions_beside(o.record);
        std::vector<files::FileUse> uses = {
            {"--record", o.record, true},
            {"--record's actions file", actions.string(), true},
            {"--record's .partial", files::GrowingFile::partial_of(o.record).string(), true},
            {"--record's actions .partial", files::GrowingFile::partial_of(actions).string(), true},
            {"the tokens file", token_options.tokens_file, false},
            {"the events file", token_options.events_file, false},
            {"--timeline", o.timeline, false},
            {"--actions", o.actions, false}};
        if (gauge) {
            uses.push_back({"the module", o.file, false});
        } else {
            uses.push_back({"the panel file", o.file, false});
            for (const auto& named : window::named_files(*source.panel, *source.panel->window(source.window), o.module_dir))
                uses.push_back({named.role, named.path, false});
        }
        if (auto r = files_apart(uses); !r) return r;
        auto opened = serve::RecordFiles::open(o.record);
        if (!opened) return std::unexpected(opened.error());
        source.record = std::move(*opened);
        source.about = {"panelhost serve " + file.filename().string() + ": the session recorded as it went"};
    }

    // With --gdb, a debugger connects before the runner starts, and follows
    // each host the runner opens; its first stop is before the first
    // module's first instruction, and the page is served once gdb has let
    // the first cycle run.
    std::unique_ptr<Debugger> debugger;
    if (o.gdb_port) {
        auto connected = Debugger::wait(context, *o.gdb_port);
        if (!connected) return std::unexpected(connected.error());
        debugger = std::move(*connected);
        Debugger* d = debugger.get();
        source.options.host_made = [d](panel::Host& host, const validate::ModuleFile& file_of) {
            d->started(host, file_of);
        };
        source.options.host_going = [d](panel::Host& host) { d->ending(host); };
    }
    const auto debugged = [&](Outcome outcome) -> Outcome {
        return debugger ? debugger->finish(std::move(outcome), file) : outcome;
    };

    const bool source_record = source.record != nullptr;
    serve::Runner runner(std::move(source));
    if (debugger) debugger->on_hold([&runner](bool held) { runner.hold(held); });
    serve::Server server(runner);
    std::atomic<bool> serving{false};
    // SIGINT and SIGTERM end the server, from the moment the runner starts;
    // whatever is not done half a second later is not waited for.
    serve::StopSignals signals([&] {
        runner.request_stop();
        server.stop();
    }, std::chrono::milliseconds(500), [&] {
        context.err << "panelhost: stopped serving (the engine did not stop in time: not waited for)" << std::endl;
        int code = 0;
        // The runner is stuck in a guest call, not in its recording. Before
        // serving began nothing was recorded: the .partial files go, as
        // when a start fails. Once serving, the files hold whole lines up to
        // the last cycle run, and take their names as they are (the
        // runner's own end would have done so).
        if (source_record && !serving.load()) {
            std::error_code ec;
            for (const auto& f : {std::filesystem::path(o.record), serve::actions_beside(o.record)})
                std::filesystem::remove(files::GrowingFile::partial_of(f), ec);
        } else if (source_record) {
            const auto snap = runner.snapshot();
            const auto stopped = snap ? snap->state.recording.file_error : std::nullopt;
            if (stopped) {
                context.err << "panelhost: " << text::escape(*stopped) << "\n";
                code = 2;
            } else if (auto r = files::GrowingFile::finish_left({o.record, serve::actions_beside(o.record)}, "recording");
                       !r) {
                context.err << "panelhost: " << text::escape(r.error().message) << "\n";
                code = 2;
            } else {
                context.err << "panelhost: recorded the session, to the last cycle run, in " << text::escape(o.record)
                            << " and " << text::escape(serve::actions_beside(o.record).string()) << "\n";
            }
        }
        context.err.flush();
        context.out.flush();
        std::_Exit(code);
    });
    const auto stopped = [&]() -> Outcome {
        runner.stop();
        signals.finished();
        context.err << "panelhost: stopped serving\n";
        if (source_record) {
            if (auto r = runner.record_result(); !r) return debugged(std::unexpected(r.error()));
            context.err << "panelhost: recorded the session in " << text::escape(o.record) << " and "
                        << text::escape(serve::actions_beside(o.record).string()) << "\n";
        }
        return debugged({});
    };

    if (auto r = runner.start(); !r) {
        if (signals.stopped()) return stopped();
        runner.stop();
        // An action for a gauge the window lacks: the actions file's.
        if (r.error().kind == ErrorKind::usage && !o.actions.empty()) return debugged(about(o.actions, r.error()));
        return debugged(r);
    }
    // The tokens the first cycle read: a --set of any other is a warning;
    // so is a --fail whose key no gauge names.
    warn_unread_tokens(context, runner.tokens_read(), tokens->options, tokens->names);
    if (auto snap = runner.snapshot())
        for (std::uint32_t key : o.fail)
            if (std::none_of(snap->state.failures.begin(), snap->state.failures.end(),
                             [key](const auto& f) { return f.key == key && !f.named_by.empty(); }))
                context.warn("--fail " + std::to_string(key) + ": no loaded gauge names failure key " + std::to_string(key));

    auto port = server.bind(o.port);
    if (!port) {
        runner.stop();
        return debugged(std::unexpected(port.error()));
    }
    runner.keep_record();
    serving.store(true);
    context.say_notes();
    context.out << "serving " << text::escape(file.filename().string()) << " at http://127.0.0.1:" << *port << "/" << std::endl;
    // Returns on stop(), or when the server fails.
    server.listen();
    return stopped();
}

}  // namespace

Verb serve_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("serve", "Serve a gauge or a panel window as a live local web page");
    auto o = std::make_shared<ServeOptions>();
    cmd->add_option("FILE", o->file, "a gauge module (.gau) or a panel file")->required();
    cmd->add_option("--port", o->port, "port on 127.0.0.1 (default 8080; 0 picks a free one)")
        ->type_name("N")
        ->transform(whole_number(0, 65535));
    add_rate_option(*cmd, o->rate);
    add_token_options(*cmd, o->tokens);
    add_fail_option(*cmd, o->fail);
    o->window_option = add_window_option(*cmd, o->window);
    o->module_dir_option = add_module_dir_option(*cmd, o->module_dir);
    add_library_dir_option(*cmd, o->library_dir, "the module's folder");
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    cmd->add_flag("--watch", o->watch,
                  "follow the module, panel, tokens and events files through inotify and reload once a changed one "
                  "has rested 500 ms, keeping the token values (without it, only the module files are "
                  "polled, every 200 ms)");
    o->record_option = cmd->add_option("--record", o->record,
                    "write the session as it goes to this timeline (CSV) and the actions file beside it (.actions), "
                    "for replay; FILE.partial until serving stops")
        ->type_name("FILE");
    cmd->add_option("--timeline", o->timeline,
                    "play this recorded flight (CSV timeline) live from its start; the page plays, pauses, seeks and "
                    "sets the speed")
        ->type_name("FILE");
    cmd->add_option("--actions", o->actions, "with --timeline: its actions file (steps at times)")->type_name("FILE");
    add_gdb_option(*cmd, o->gdb_port,
                   "debug the live gauges: stop before the first module's first instruction; the page shows "
                   "when gdb holds them");
    return {cmd, [&context, o] { return verdict(serve(context, *o)); }};
}

}  // namespace panelhost::cli
