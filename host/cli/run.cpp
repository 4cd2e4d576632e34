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

#include "cli/context.h"
#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/token_options.h"
#include "files/input.h"
#include "files/output.h"
#include "panel/script.h"
#include "panel/host.h"
#include "panel/token_store.h"
#include "render/png_file.h"

namespace panelhost::cli {

namespace {

// The largest --budget: beyond it a call is bounded by --timeout anyway.
constexpr std::uint64_t kMaxBudget = 10'000'000'000;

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
};

void run(Context& context, const RunOptions& o) {
    namespace fs = std::filesystem;
    fs::path file = o.file;
    fs::path library_dir = o.library_dir.empty() ? file.parent_path() : fs::path(o.library_dir);
    if (library_dir.empty()) library_dir = ".";

    // Every input is checked before anything runs, and no output may land
    // on one of them or on another output.
    if (!readable_input(context, o.file, "module")) return;
    if (!o.script.empty() && !readable_input(context, o.script, "script")) return;
    if (!golden_usable(context, o.golden)) return;
    std::vector<files::FileUse> uses = {{"the module", o.file, false},
                                        {"the script", o.script, false},
                                        {"the tokens file", o.tokens.tokens_file, false},
                                        {"--trace", o.trace == "-" ? std::string() : o.trace, true},
                                        {"--png", o.png, true}};
    add_golden_files(o.golden, uses);
    if (!context.files_apart(uses)) return;
    auto tokens = resolve_tokens(context, o.tokens);
    if (!tokens) return;

    std::vector<panel::Step> steps;
    if (!o.script.empty()) {
        auto text = files::read_input(o.script, input_kind("script"));
        if (!text) return context.cannot_run(o.script, text.error().message);
        auto parsed = panel::parse_script(std::string(text->begin(), text->end()));
        if (!parsed) return context.cannot_run(o.script, parsed.error().message);
        steps = std::move(*parsed);
    }

    // Where the trace and the report go. A trace file replaces the old one
    // once the life is over (files/output.h).
    std::unique_ptr<files::OutputFile> trace_file;
    std::ostream* trace_out = nullptr;
    if (o.trace == "-") {
        trace_out = &context.out;
    } else if (!o.trace.empty()) {
        auto opened = files::OutputFile::open(o.trace, "trace");
        if (!opened) return context.cannot_run(o.trace, opened.error().message);
        trace_file = std::move(*opened);
        trace_out = &trace_file->stream();
    }
    std::ostream& report = o.trace == "-" ? context.err : context.out;

    auto host = panel::Host::create({.library_dir = library_dir, .budget = o.budget, .timeout = o.timeout.limit(),
                                     .relocate_all = o.relocate});
    if (!host) return context.fail(o.file, host.error());
    trace::JsonLinesSink sink(trace_out ? *trace_out : context.out);
    if (trace_out) (*host)->trace().attach(&sink);
    // The trace file is written as the life goes, and replaces the old one
    // whole once it ends (a module that failed included); one that could not
    // be written fails the command, unless the module failed first.
    const auto finish_trace = [&] {
        if (!trace_file) return;
        auto r = trace_file->commit();
        if (!r && context.exit_code == kExitOk) context.cannot_run(o.trace, r.error().message);
    };
    // The tokens the gauge reads, for the warning about a --set nothing reads.
    panelfile::TokenReads reads;
    (*host)->trace().attach(&reads);
    for (const auto& [token, value] : tokens->values) (*host)->tokens().set(token, value);
    auto module = (*host)->load_module(file);
    if (!module) {
        context.fail(o.file, module.error());
        return finish_trace();
    }
    reads.add_module(**host, **module);
    if (!o.script.empty()) {
        if (auto r = panel::run_script(**host, **module, steps, report); !r) context.fail(o.file, r.error());
        report.flush();
        warn_unread_tokens(context, reads.tokens(), tokens->options, tokens->names);
        return finish_trace();
    }
    const auto tooltip = gauge_tooltip(**host, **module);
    auto tree = (*host)->run_life(**module, o.cycles);
    if (!tree) {
        context.fail(o.file, tree.error());
        return finish_trace();
    }
    finish_trace();
    panel::print_elements(*tree, report);
    if (tooltip) report << "tooltip: " << text::escape(*tooltip) << '\n';
    report.flush();
    warn_unread_tokens(context, reads.tokens(), tokens->options, tokens->names);
    if (!o.png.empty() || o.golden.wanted()) {
        auto frame = draw_frame(**module, *tree);
        if (!frame) return context.fail(o.file, frame.error());
        if (!o.png.empty())
            if (auto r = render::write_png(o.png, *frame, "PNG"); !r) return context.cannot_run(o.png, r.error().message);
        check_golden(context, o.golden, *frame);
    }
}

}  // namespace

void set_run_command(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("run", "Run one life of a gauge (or a script of steps) and print its elements");
    auto o = std::make_shared<RunOptions>();
    cmd->add_option("FILE", o->file, "the gauge module (.gau)")->required();
    add_token_options(*cmd, o->tokens);
    auto* cycles = add_cycles_option(*cmd, o->cycles, "update cycles in the life");
    add_library_dir_option(*cmd, o->library_dir, "the module's folder");
    auto* script = cmd->add_option("--script", o->script,
                                   "run the steps of this file instead of the standard life (see README)");
    cmd->add_option("--trace", o->trace,
                    "write every event as a JSON line to this file; with -, to stdout (the report then goes to stderr)")
        ->type_name("FILE|-");
    cmd->add_flag("--relocate", o->relocate, "load every image away from its preferred base");
    cmd->add_option("--budget", o->budget,
                    "instructions allowed per guest call (default " + std::to_string(emu::kDefaultBudget) + ")")
        ->transform(whole_number(1, kMaxBudget));
    add_timeout_option(*cmd, o->timeout);
    auto* png = add_png_option(*cmd, o->png);
    auto* expect = add_golden_options(*cmd, o->golden);
    // A script runs no standard life: no cycles of it, and no frame to write
    // or compare.
    script->excludes(cycles)->excludes(png)->excludes(expect);
    cmd->callback([&context, o] { run(context, *o); });
}

}  // namespace panelhost::cli
