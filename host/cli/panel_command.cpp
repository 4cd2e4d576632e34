// `panelhost panel PANEL.cfg [--window NN] [--set TOKEN=VALUE]... [--png OUT.png]`:
// loads every module a window of the panel file names into one panel host,
// runs update cycles of all its gauges over one token store, prints where
// each gauge stands and draws the window. `--click X,Y[,ACTION]` acts on the
// window before the cycles; `--script FILE` runs a window's steps instead of
// the cycles (window/window_script.h). Points are window pixels.
#include <CLI/CLI.hpp>

#include <memory>

#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "files/input.h"
#include "text/untrusted.h"
#include "window/panel_window.h"
#include "window/window_script.h"

namespace panelhost::cli {
namespace {

struct PanelOptions {
    std::string file;
    std::string window;
    std::string module_dir;
    std::string library_dir;
    TokenOptions tokens;
    int cycles = 1;
    std::string png;
    GoldenOptions golden;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
    std::vector<std::uint32_t> fail;   // failure keys switched on from the start
    std::vector<std::string> clicks;   // X,Y[,ACTION] in window pixels, before the cycles
    std::string script;                // a window's steps instead of the cycles
};

// The window's steps: the script's, or one click step per --click.
Result<std::vector<panel::Step>> window_steps(const PanelOptions& o, const panelfile::TokenNames& names) {
    const auto assignment = [&names](std::string_view a) { return names.parse_assignment(a); };
    if (!o.script.empty()) {
        auto text = files::read_input(o.script, input_kind(Input::script));
        if (!text) return fail_in(o.script, text.error());
        auto steps = panel::parse_script(std::string(text->begin(), text->end()), assignment);
        if (!steps) return fail_in(o.script, steps.error());
        if (auto r = window::check_window_script(*steps); !r) return fail_in(o.script, r.error());
        return steps;
    }
    std::vector<panel::Step> steps;
    for (const std::string& click : o.clicks) {
        // "X,Y[,ACTION]": the script's click step, read by its parser.
        std::string words = "click ";
        for (char c : click) words += c == ',' ? ' ' : c;
        auto parsed = click.find_first_of("\n#@") == std::string::npos ? panel::parse_script(words, assignment)
                                                                        : std::vector<panel::Step>{};
        if (!parsed || parsed->size() != 1) {
            std::string why = parsed ? "expected X,Y or X,Y,ACTION" : parsed.error().message;
            if (why.starts_with("line 1: ")) why.erase(0, 8);
            return fail(ErrorKind::usage, "--click " + text::escape(click) + ": " + why);
        }
        steps.push_back(std::move(parsed->front()));
    }
    return steps;
}

Outcome panel(Context& context, const PanelOptions& o) {
    // A module given where a panel file belongs: say which verbs take one.
    if (is_module_file(o.file))
        return about(o.file, ErrorKind::usage,
                     "a gauge module, not a panel file; run, sweep or serve take a module");
    // Every input is checked before anything runs; the modules the window
    // names are found (or not) before any of them loads.
    if (auto r = readable_input(o.file, Input::panel_file); !r) return r;
    if (auto r = golden_usable(o.golden); !r) return r;
    TokenOptions token_options = o.tokens;
    if (auto r = find_files_beside(context, token_options, o.file, Input::panel_file); !r) return r;
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());
    auto file = panelfile::load_panel_file(o.file);
    if (!file) return std::unexpected(file.error());
    for (const auto& w : file->warnings) context.warn(w);
    const int number = window_number(o.window);
    const panelfile::Window* window = file->window(number);
    if (!window) {
        std::string have;
        for (const auto& w : file->windows)
            have += std::string(have.empty() ? "" : ", ") + (w.number < 10 ? "0" : "") + std::to_string(w.number);
        return about(o.file, ErrorKind::input,
                     "no [Window" + o.window + "] (it has " + have + "; choose one with --window NN)");
    }
    // No output may land on an input (the panel file, what it names) or on
    // another output.
    if (!o.script.empty())
        if (auto r = readable_input(o.script, Input::script); !r) return r;
    std::vector<files::FileUse> uses = {{"the panel file", o.file, false},
                                        {"the script", o.script, false},
                                        {"the tokens file", token_options.tokens_file, false},
                                        {"the events file", token_options.events_file, false},
                                        {"--png", o.png, true}};
    for (const auto& named : window::named_files(*file, *window, o.module_dir))
        uses.push_back({named.role, named.path, false});
    add_golden_files(o.golden, uses);
    if (auto r = files_apart(uses); !r) return r;
    auto steps = window_steps(o, tokens->names);
    if (!steps) return std::unexpected(steps.error());

    panelfile::TokenReads reads;
    auto opened = window::PanelWindow::open(*file, *window,
                                               {.module_dir = o.module_dir,
                                                .library_dir = o.library_dir,
                                                .budget = o.budget,
                                                .timeout = o.timeout.limit(),
                                                .sinks = {&reads},
                                                .source_lines = std::make_shared<debuginfo::SourceLines>()});
    if (!opened) return std::unexpected(opened.error());
    auto& w = **opened;
    for (const auto& [token, value] : tokens->values) w.host().tokens().set(token, value);
    w.host().events() = tokens->events;
    apply_failures(w.host(), o.fail);
    for (const auto& g : w.gauges()) reads.add_module(w.host(), g.instance->module());

    // What a script did that is likely a slip goes to stderr, naming the
    // script (or --click) and the line.
    const std::string source = o.script.empty() ? std::string("--click") : o.script;
    const auto warn = [&](const std::string& what) { context.warn(source + ": " + what); };
    if (auto r = window::run_window_script(w, *steps, context.out, warn); !r) {
        context.out.flush();
        return std::unexpected(r.error());
    }
    bool clean = true;
    if (o.script.empty())
        for (int i = 0; i < o.cycles && clean; ++i) clean = w.update();
    for (const auto& g : w.gauges()) {
        context.out << g.label << ' ' << text::escape(g.module_file.filename().string()) << '!'
                    << text::escape(g.gauge_name) << " at " << g.box.x << ',' << g.box.y << " size " << g.box.width
                    << 'x' << g.box.height;
        if (g.tooltip) context.out << " tooltip: " << text::escape(*g.tooltip);
        context.out << '\n';
    }
    context.out.flush();
    // Each gauge that faulted, one line each.
    for (const auto& g : w.gauges())
        if (g.fault) context.print(Error(ErrorKind::fault, *g.fault, std::nullopt, g.module_file));
    warn_unread_tokens(context, reads, tokens->options, tokens->names);
    warn_unnamed_failures(context, w.host(), o.fail);
    if (!clean) return reported(ErrorKind::fault);

    auto frame = w.draw();
    if (!frame) return std::unexpected(frame.error());
    if (auto r = w.close(); !r) return std::unexpected(r.error());
    return finish_picture(context, o.png, "PNG", o.golden, *frame);
}

}  // namespace

Verb panel_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("panel", "Draw a window of a panel file: several gauges over one token store");
    auto o = std::make_shared<PanelOptions>();
    cmd->add_option("FILE", o->file, "the panel file (INI; see " PANELHOST_DOCS "panel-files.md)")->required();
    add_window_option(*cmd, o->window);
    add_module_dir_option(*cmd, o->module_dir);
    add_library_dir_option(*cmd, o->library_dir, "the first module's folder");
    add_token_options(*cmd, o->tokens);
    add_fail_option(*cmd, o->fail);
    auto* cycles = add_cycles_option(*cmd, o->cycles, "update cycles of every gauge");
    auto* click = cmd->add_option("--click", o->clicks,
                                  "a pointer action at window pixel X,Y before the update cycles (repeatable): "
                                  "left (default), right, middle or an action's name (see " PANELHOST_DOCS "pointer-and-failures.md)")
                      ->type_name("X,Y[,ACTION]");
    auto* script = cmd->add_option("--script", o->script,
                                   "run a window's steps (set, cycle, print, click, wheel, drag, move, leave, fail, repair; "
                                   "points in window pixels) instead of the update cycles")
                       ->type_name("FILE");
    script->excludes(cycles)->excludes(click);
    add_png_option(*cmd, o->png, "write the window after the last update cycle to this PNG file");
    add_golden_options(*cmd, o->golden);
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    return {cmd, [&context, o] { return verdict(panel(context, *o)); }};
}

}  // namespace panelhost::cli
