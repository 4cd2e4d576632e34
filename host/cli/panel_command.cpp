// `panelhost panel PANEL.cfg [--window NN] [--set TOKEN=VALUE]... [--png OUT.png]`:
// loads every module a window of the panel file names into one panel host,
// runs update cycles of all its gauges over one token store, prints where
// each gauge stands and draws the window.
#include <CLI/CLI.hpp>

#include <memory>

#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "text/untrusted.h"
#include "window/panel_window.h"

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
};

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
    std::vector<files::FileUse> uses = {{"the panel file", o.file, false},
                                        {"the tokens file", token_options.tokens_file, false},
                                        {"the events file", token_options.events_file, false},
                                        {"--png", o.png, true}};
    for (const auto& named : window::named_files(*file, *window, o.module_dir))
        uses.push_back({named.role, named.path, false});
    add_golden_files(o.golden, uses);
    if (auto r = files_apart(uses); !r) return r;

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

    bool clean = true;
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
    add_cycles_option(*cmd, o->cycles, "update cycles of every gauge");
    add_png_option(*cmd, o->png, "write the window after the last update cycle to this PNG file");
    add_golden_options(*cmd, o->golden);
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    return {cmd, [&context, o] { return verdict(panel(context, *o)); }};
}

}  // namespace panelhost::cli
