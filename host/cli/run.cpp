// `panelhost run FILE.gau`: one life of the gauge (or the steps of a
// script), with the trace on request and each element's last callback
// result and draw flags at the end.
//
// `--trace FILE` writes the trace, JSON lines alone, to FILE; `--trace -`
// writes it to stdout, and the report for a person (element lines, the
// tooltip, a script's `print`) then goes to stderr, so that stdout can be
// piped into a JSON reader.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "cli/context.h"
#include "cli/coverage_output.h"
#include "cli/debugger.h"
#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/report_output.h"
#include "cli/token_options.h"
#include "coverage/feed.h"
#include "files/input.h"
#include "files/output.h"
#include "panel/script.h"
#include "panel/host.h"
#include "panel/token_store.h"
#include "render/gauge_scene.h"
#include "render/module_bitmaps.h"

namespace panelhost::cli {

namespace {

struct RunOptions {
    std::string file;
    TokenOptions tokens;
    int cycles = 1;
    std::string library_dir;
    std::string script;
    std::string trace;   // a file, "-" for stdout, or empty for none
    bool relocate = false;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
    std::string png;
    GoldenOptions golden;
    std::string coverage;   // an lcov tracefile, or empty for none
    std::string source_root;
    std::optional<std::uint16_t> gdb_port;
    std::vector<std::uint32_t> fail;   // failure keys switched on from the start
};

Outcome run(Context& context, const RunOptions& o) {
    namespace fs = std::filesystem;
    fs::path file = o.file;
    fs::path library_dir = o.library_dir.empty() ? file.parent_path() : fs::path(o.library_dir);
    if (library_dir.empty()) library_dir = ".";

    // Every input is checked before anything runs, and no output may land
    // on one of them or on another output.
    if (auto r = readable_input(o.file, Input::module); !r) return r;
    if (!o.script.empty())
        if (auto r = readable_input(o.script, Input::script); !r) return r;
    if (auto r = golden_usable(o.golden); !r) return r;
    TokenOptions token_options = o.tokens;
    if (auto r = find_files_beside(context, token_options, o.file, Input::module); !r) return r;
    std::vector<files::FileUse> uses = {{"the module", o.file, false},
                                        {"the script", o.script, false},
                                        {"the tokens file", token_options.tokens_file, false},
                                        {"the events file", token_options.events_file, false},
                                        {"--trace", o.trace == "-" ? std::string() : o.trace, true},
                                        {"--png", o.png, true}};
    add_golden_files(o.golden, uses);
    add_coverage_files(o.coverage, {o.file}, uses);
    if (auto r = files_apart(uses); !r) return r;
    if (auto r = listings_apart(o.coverage, uses); !r) return r;
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());

    std::vector<panel::Step> steps;
    if (!o.script.empty()) {
        auto text = files::read_input(o.script, input_kind(Input::script));
        if (!text) return about(o.script, text.error());
        // A `set` step names a token as --set does: by number, or by a name
        // of the tokens file.
        const auto& names = tokens->names;
        auto parsed = panel::parse_script(std::string(text->begin(), text->end()),
                                          [&names](std::string_view a) { return names.parse_assignment(a); });
        if (!parsed) return about(o.script, parsed.error());
        steps = std::move(*parsed);
    }

    // Where the trace and the report go. A trace file replaces the old one
    // once the life is over (files/output.h).
    auto traces = TraceOutput::open(context, o.trace);
    if (!traces) return std::unexpected(traces.error());
    std::ostream* trace_out = traces->trace();
    std::ostream& report = traces->report();

    // With --gdb, a debugger connects before anything runs.
    std::unique_ptr<Debugger> debugger;
    if (o.gdb_port) {
        auto connected = Debugger::wait(context, *o.gdb_port);
        if (!connected) return std::unexpected(connected.error());
        debugger = std::move(*connected);
    }

    // A fault names its source line when the module's debug copy is beside it.
    auto sources = std::make_shared<debuginfo::SourceLines>();
    auto host = panel::Host::create({.library_dir = library_dir, .budget = o.budget, .timeout = o.timeout.limit(),
                                     .relocate_all = o.relocate, .source_lines = sources});
    if (!host) return about(o.file, host.error());
    // The debugger's first stop is before the module's first instruction
    // (its entry point); it is told how the run ended, and lets the host go
    // before it ends.
    if (debugger) debugger->follow(**host);
    struct Leave {
        Debugger* debugger;
        ~Leave() {
            if (debugger) debugger->leave();
        }
    } leave{debugger.get()};
    const auto debugged = [&](Outcome outcome) -> Outcome {
        return debugger ? debugger->finish(std::move(outcome), o.file) : outcome;
    };
    trace::JsonLinesSink sink(trace_out ? *trace_out : context.out);
    if (trace_out) (*host)->trace().attach(&sink);
    // Coverage counts from the module's first instruction (its entry point).
    coverage::Recorder recorder;
    std::optional<coverage::Feed> feed;
    if (!o.coverage.empty()) feed.emplace(recorder, (*host)->machine(), (*host)->modules());
    // The trace file is written as the life goes, and replaces the old one
    // whole once it ends (a module that failed included); so is the
    // coverage, which then shows how far the module got. One that could not
    // be written fails the command, unless the module failed first.
    const auto finish_trace = [&](Outcome outcome) -> Outcome {
        // A fault without its source line, for want of a usable debug copy, says why.
        if (!outcome && outcome.error().fault && !outcome.error().fault->source)
            if (auto why = sources->problem(file)) context.warn(*why);
        if (auto r = traces->commit(); !r && outcome) outcome = r;
        if (feed) {
            feed.reset();
            if (auto r = write_coverage(recorder, o.coverage, o.source_root, report); !r && outcome) outcome = r;
        }
        return debugged(outcome);
    };
    // The tokens the gauge reads, for the warning about a --set nothing reads.
    panelfile::TokenReads reads;
    (*host)->trace().attach(&reads);
    for (const auto& [token, value] : tokens->values) (*host)->tokens().set(token, value);
    (*host)->events() = tokens->events;
    apply_failures(**host, o.fail);
    auto module = (*host)->load_module(file);
    if (!module) return finish_trace(about(o.file, module.error()));
    reads.add_module(**host, **module);
    if (!o.script.empty()) {
        // What a script did that is likely a slip goes to stderr, as the
        // other warnings do, naming the script and the line.
        const auto warn = [&](const std::string& what) { context.warn(o.script + ": " + what); };
        Outcome ran = panel::run_script(**host, **module, steps, report, warn);
        report.flush();
        if (!ran) ran = about(o.file, ran.error());
        warn_unread_tokens(context, reads, tokens->options, tokens->names);
        warn_unnamed_failures(context, **host, o.fail);
        return finish_trace(ran);
    }
    const auto tooltip = gauge_tooltip(**host, **module);
    auto tree = (*host)->run_life(**module, o.cycles);
    if (!tree) return finish_trace(about(o.file, tree.error()));
    panel::print_elements(*tree, report);
    if (tooltip) report << "tooltip: " << text::escape(*tooltip) << '\n';
    report.flush();
    if (auto r = finish_trace({}); !r) return r;
    warn_unread_tokens(context, reads, tokens->options, tokens->names);
    warn_unnamed_failures(context, **host, o.fail);
    if (o.png.empty() && !o.golden.wanted()) return {};
    // The module's image outlives its unload (the life is over by the time
    // its last tree is drawn): the bitmaps come from the bytes that ran.
    render::ModuleBitmaps bitmaps((*module)->image());
    auto frame = render::draw_gauge(*tree, bitmaps);
    if (!frame) return about(o.file, frame.error());
    return finish_picture(context, o.png, "PNG", o.golden, *frame);
}

}  // namespace

Verb run_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("run", "Run one life of a gauge (or a script of steps) and print its elements");
    auto o = std::make_shared<RunOptions>();
    cmd->add_option("FILE", o->file, "the gauge module (.gau)")->required();
    add_token_options(*cmd, o->tokens);
    add_fail_option(*cmd, o->fail);
    auto* cycles = add_cycles_option(*cmd, o->cycles, "update cycles in the life");
    add_library_dir_option(*cmd, o->library_dir, "the module's folder");
    auto* script = cmd->add_option("--script", o->script,
                                   "run the steps of this file instead of the standard life (see " PANELHOST_DOCS "commands.md)")
                       ->type_name("FILE");
    cmd->add_option("--trace", o->trace,
                    "write every event as a JSON line to this file; with -, to stdout (the report then goes to stderr)")
        ->type_name("FILE|-");
    cmd->add_flag("--relocate", o->relocate, "load every image away from its preferred base");
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    auto* png = add_png_option(*cmd, o->png,
                               "write what the pilot sees after the last update cycle to this PNG file (not with --script)");
    auto* expect = add_golden_options(*cmd, o->golden);
    add_source_root_option(*cmd, o->source_root, add_coverage_option(*cmd, o->coverage));
    add_gdb_option(*cmd, o->gdb_port, "stop before the module's first instruction");
    // A script runs no standard life: no cycles of it, and no frame to write
    // or compare.
    script->excludes(cycles)->excludes(png)->excludes(expect);
    return {cmd, [&context, o] { return verdict(run(context, *o)); }};
}

}  // namespace panelhost::cli
