// `panelhost validate FILE.gau...`: the conformance validator. Loads each
// module, drives it through every state the host can reach and names what
// it does wrong, as text, JSON or JUnit XML; the exit code is the worst of
// the modules' (0 all passed, 1 a module failed, 2 the validator could not
// run), or 3 when panelhost itself failed (a panel host that would not
// start). `--list` shows the tests instead. `--timeline FILE` adds the
// flight/ tests: the recorded flight replayed into each module.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>

#include "cli/coverage_output.h"
#include "cli/debugger.h"
#include "cli/options.h"
#include "cli/report_output.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "coverage/recorder.h"
#include "timeline/flight.h"
#include "validate/report/format.h"
#include "validate/validator.h"

namespace panelhost::cli {
namespace {

struct Arguments {
    std::vector<std::string> files;
    int level = validate::kMaxLevel;
    std::vector<std::string> only, skip;
    std::uint64_t seed = 0;
    int repeat = 1;
    std::string library_dir;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
    Format format = Format::text;
    std::string output;
    std::string coverage;
    std::string source_root;
    bool list = false;
    std::optional<std::uint16_t> gdb_port;
    const CLI::Option* seed_option = nullptr;
    // The flight of the flight/ tests, and the files that name its tokens
    // and events.
    std::string timeline, actions;
    TokenOptions token_files;
    double rate = timeline::kDefaultRate;
};

// The flight, read and checked whole as replay reads it, with the tokens
// file (--tokens, or the one beside the timeline) naming its columns and
// the events file saying what the actions' clicks post. Every action is
// for the module alone (@0).
Result<validate::Flight> read_flight(Context& context, const Arguments& a, std::vector<files::FileUse>& inputs) {
    if (auto r = readable_input(a.timeline, Input::timeline); !r) return std::unexpected(r.error());
    if (!a.actions.empty())
        if (auto r = readable_input(a.actions, Input::actions); !r) return std::unexpected(r.error());
    TokenOptions token_options = a.token_files;
    if (auto r = find_files_beside(context, token_options, a.timeline, Input::timeline); !r)
        return std::unexpected(r.error());
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());
    auto flight = timeline::Timeline::load(a.timeline, tokens->names);
    if (!flight) return std::unexpected(flight.error());
    std::vector<timeline::Action> actions;
    if (!a.actions.empty()) {
        auto read = timeline::load_actions(a.actions, tokens->names);
        if (!read) return std::unexpected(read.error());
        actions = std::move(*read);
    }
    for (const timeline::Action& action : actions)
        if (action.step.instance != 0)
            return about(a.actions, ErrorKind::usage,
                         fmt::format("line {} ({}): there is no gauge @{}: validate replays the flight into each "
                                     "module alone, @0",
                                     action.step.line, panel::step_name(action.step.action), action.step.instance));
    if (auto cycles = timeline::flight_cycles(*flight, {.rate = a.rate}); !cycles)
        return about(a.timeline, cycles.error());
    for (const auto& [role, path] : {std::pair{"the timeline", a.timeline}, std::pair{"the actions file", a.actions},
                                     std::pair{"the tokens file", token_options.tokens_file},
                                     std::pair{"the events file", token_options.events_file}})
        inputs.push_back({role, path, false});
    return validate::Flight{
        .timeline_file = a.timeline,
        .actions_file = a.actions,
        .timeline = std::make_shared<const timeline::Timeline>(std::move(*flight)),
        .actions = std::make_shared<const std::vector<timeline::Action>>(std::move(actions)),
        .names = std::make_shared<const panelfile::TokenNames>(std::move(tokens->names)),
        .events = std::make_shared<const panel::EventTable>(std::move(tokens->events)),
        .tokens_file = token_options.tokens_file,
        .events_file = token_options.events_file,
        .rate = a.rate};
}

// The exit code is the report's (its lines are printed), or the error's
// that stopped the validator.
Verdict run(Context& context, const Arguments& a) {
    const Format format = a.format;
    if (a.list && !a.files.empty())
        return about(a.files.front(), ErrorKind::usage,
                     "validate --list takes no module file; list the tests, or validate the file without --list");
    if (!a.list && a.files.empty())
        return usage_error("validate: no module file given; validate FILE.gau... (or --list to see the tests)");
    if (a.list && format == Format::junit)
        return usage_error("--format junit: validate --list has no JUnit form; use text or json");

    validate::Options options{.level = a.level, .only = a.only, .skip = a.skip, .repeat = a.repeat,
                              .timeout = a.timeout.limit(), .budget = a.budget};
    for (const std::string& f : a.files) options.modules.emplace_back(f);
    if (a.seed_option->count() > 0) options.seed = a.seed;
    if (!a.library_dir.empty()) options.library_dir = a.library_dir;

    std::vector<files::FileUse> inputs;
    for (const std::string& f : a.files) inputs.push_back({"the module", f, false});
    if (!a.timeline.empty()) {
        auto flight = read_flight(context, a, inputs);
        if (!flight) return std::unexpected(flight.error());
        options.flight = std::move(*flight);
    }
    if (a.list) {
        auto tests = validate::list(options);
        if (!tests) return std::unexpected(tests.error());
        auto out = ReportOutput::open(context, a.output, inputs);
        if (!out) return std::unexpected(out.error());
        if (format == Format::json)
            out->stream() << validate::list_json(*tests);
        else
            validate::print_list_text(*tests, out->stream());
        return verdict(out->commit());
    }

    coverage::Recorder recorder;
    if (!a.coverage.empty()) {
        add_coverage_files(a.coverage, a.files, inputs);
        if (auto r = files_apart(inputs); !r) return std::unexpected(r.error());
        auto all = inputs;
        all.push_back({"--output", a.output, true});
        if (auto r = listings_apart(a.coverage, all); !r) return std::unexpected(r.error());
        options.coverage = &recorder;
    }
    // With --gdb, one test of one module runs under the debugger, which
    // connects before anything runs and follows each host the test starts.
    std::unique_ptr<Debugger> debugger;
    if (a.gdb_port) {
        if (a.files.size() != 1)
            return usage_error(fmt::format("--gdb debugs one module: give one module file, not {}", a.files.size()));
        auto tests = validate::list(options);
        if (!tests) return std::unexpected(tests.error());
        if (tests->size() != 1) {
            std::string named;
            for (std::size_t i = 0; i < tests->size() && i < 3; ++i) named += (i ? ", " : "") + (*tests)[i].id;
            if (tests->size() > 3) named += ", ...";
            return usage_error(fmt::format("--gdb debugs one test: select exactly one with --only ID (these options "
                                           "select {}: {})",
                                           tests->size(), named));
        }
    }
    auto out = ReportOutput::open(context, a.output, inputs);
    if (!out) return std::unexpected(out.error());
    if (a.gdb_port) {
        auto connected = Debugger::wait(context, *a.gdb_port);
        if (!connected) return std::unexpected(connected.error());
        debugger = std::move(*connected);
        options.follower = debugger.get();
    }
    const auto debugged = [&](Verdict verdict) -> Verdict {
        return debugger ? debugger->finish(std::move(verdict), a.files.front()) : verdict;
    };
    // Text goes out module by module, as each is done; the documents whole.
    const bool streaming = format == Format::text;
    auto report = validate::run(options, [&](const validate::ModuleReport& m) {
        if (m.error) context.print(Error(ErrorKind::input, *m.error, std::nullopt, m.file));
        if (streaming) {
            validate::print_text(m, out->stream());
            out->stream().flush();
        }
    });
    if (!report) return debugged(std::unexpected(report.error()));
    // After gdb's kill the tests ended at once: their report says nothing.
    if (debugger && debugger->killed()) return debugged(ExitCode::ok);
    switch (format) {
    case Format::text: validate::print_summary(*report, out->stream()); break;
    case Format::json: out->stream() << validate::to_json(*report); break;
    case Format::junit: out->stream() << validate::to_junit(*report); break;
    }
    if (auto r = out->commit(); !r) return debugged(std::unexpected(r.error()));
    // The outcome stays visible in the log of whoever ran it.
    if (out->to_file()) validate::print_summary(*report, context.out);
    // The coverage summary goes with the report for a person: beside a JSON
    // or JUnit document on stdout, to stderr.
    if (!a.coverage.empty()) {
        std::ostream& lines = streaming || out->to_file() ? context.out : context.err;
        if (auto r = write_coverage(recorder, a.coverage, a.source_root, lines); !r)
            return debugged(std::unexpected(r.error()));
    }
    return debugged(validate::exit_code(*report));
}

}  // namespace

Verb validate_verb(CLI::App& app, Context& context) {
    auto a = std::make_shared<Arguments>();
    auto* cmd = app.add_subcommand("validate", "Check that gauge modules do what the panel host relies on");
    cmd->add_option("FILE", a->files, "the gauge modules (.gau), each validated on its own")->type_name("FILE");
    auto* list = cmd->add_flag("--list", a->list, "list the tests the other options select, with what each checks");
    cmd->add_option("--level", a->level,
                    "select the tests of levels 1 to N (1 file, 2 life, 3 values, 4 fuzz, 5 endurance; default 5)")
        ->type_name("N")
        ->transform(whole_number(validate::kMinLevel, validate::kMaxLevel));
    // One pattern (or a comma-separated list) per occurrence, so that a file
    // after it stays a file.
    cmd->add_option("--only", a->only, "select only the tests whose id matches a glob pattern (life/*); repeatable")
        ->type_name("GLOB")
        ->delimiter(',')
        ->allow_extra_args(false);
    cmd->add_option("--skip", a->skip, "leave out the tests whose id matches a glob pattern; repeatable")
        ->type_name("GLOB")
        ->delimiter(',')
        ->allow_extra_args(false);
    auto* seed = cmd->add_option("--seed", a->seed, "seed of the random tests (default: drawn; always printed)")
                     ->type_name("SEED")
                     ->transform(whole_number(0, std::numeric_limits<std::uint64_t>::max()));
    a->seed_option = seed;
    auto* repeat = cmd->add_option("--repeat", a->repeat, "run the tests N times, each pass with the next seed (default 1)")
                       ->type_name("N")
                       ->transform(whole_number(1, std::numeric_limits<int>::max()));
    auto* library = add_library_dir_option(
        *cmd, a->library_dir, "stand-ins made in memory; give a folder with your own GaugeSound.dll for the library-present tests");
    auto* budget = add_budget_option(*cmd, a->budget);
    add_timeout_option(*cmd, a->timeout);
    add_format_option(*cmd, a->format, {Format::text, Format::json, Format::junit}, "text (default), json or junit (JUnit XML)");
    add_output_option(*cmd, a->output, "write the report to FILE; stdout then gets the closing counts only");
    auto* coverage = add_coverage_option(*cmd, a->coverage);
    add_source_root_option(*cmd, a->source_root, coverage);
    auto* timeline = cmd->add_option("--timeline", a->timeline,
                                     "add the flight/ tests: replay this recorded flight (a CSV timeline of tokens) "
                                     "into each module, with every check on")
                         ->type_name("FILE");
    cmd->add_option("--actions", a->actions, "with --timeline: the flight's steps at times (set, click, fail, ...)")
        ->type_name("FILE")
        ->needs(timeline);
    // With the flight: its columns' names and what its clicks' events do
    // (without them, the files beside the timeline).
    const auto [tokens, events] = add_token_file_options(*cmd, a->token_files);
    tokens->needs(timeline);
    events->needs(timeline);
    add_rate_option(*cmd, a->rate)->needs(timeline);
    auto* gdb = add_gdb_option(*cmd, a->gdb_port,
                               "debug the one test selected (--only ID) of one module: stop before the module's first "
                               "instruction");
    // What runs no test takes none of the options that shape a run.
    for (CLI::Option* o : {seed, repeat, library, budget, coverage, gdb, cmd->get_option("--timeout")}) list->excludes(o);
    return {cmd, [&context, a] { return run(context, *a); }};
}

}  // namespace panelhost::cli
