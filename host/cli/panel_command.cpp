// `panelhost panel PANEL.cfg [--window NN] [--set TOKEN=VALUE]... [--png OUT.png]`:
// loads every module a window of the panel file names into one panel host,
// runs update cycles of all its gauges over one token store, prints where
// each gauge stands and draws the window.
#include "cli/panel_command.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/token_options.h"
#include "panelfile/panel_window.h"
#include "render/png_file.h"
#include "text/untrusted.h"

namespace panelhost::cli {
namespace {

struct PanelOptions {
    std::string file;
    std::string window = "00";
    std::string module_dir;
    std::string library_dir;
    TokenOptions tokens;
    int cycles = 1;
    std::string png;
    GoldenOptions golden;
    TimeoutOption timeout;
};

// The message may quote module text (names, a fault's function): escaped
// for the terminal.
void report(Context& context, const Error& e) {
    if (e.kind == ErrorKind::input)
        context.input_error(text::escape(e.message));
    else
        context.failure_line(text::escape(e.message));
}

void panel(Context& context, const PanelOptions& o) {
    // Every input is checked before anything runs; the modules the window
    // names are found (or not) before any of them loads.
    if (!readable_input(context, o.file, "panel file")) return;
    if (!golden_usable(context, o.golden)) return;
    auto tokens = resolve_tokens(context, o.tokens);
    if (!tokens) return;
    auto file = panelfile::load_panel_file(o.file);
    if (!file) return context.input_error(file.error().message);
    for (const auto& w : file->warnings) context.err << "panelhost: warning: " << text::escape(w) << '\n';
    const int number = window_number(o.window);
    const panelfile::Window* window = file->window(number);
    if (!window) {
        std::string have;
        for (const auto& w : file->windows)
            have += std::string(have.empty() ? "" : ", ") + (w.number < 10 ? "0" : "") + std::to_string(w.number);
        return context.input_error(o.file + ": no [Window" + o.window + "] (it has " + have + ")");
    }
    // No output may land on an input (the panel file, what it names) or on
    // another output.
    std::vector<files::FileUse> uses = {{"the panel file", o.file, false},
                                        {"the tokens file", o.tokens.tokens_file, false},
                                        {"--png", o.png, true}};
    for (const auto& named : panelfile::named_files(*file, *window, o.module_dir))
        uses.push_back({named.role, named.path, false});
    add_golden_files(o.golden, uses);
    if (!context.files_apart(uses)) return;

    panelfile::TokenReads reads;
    auto opened = panelfile::PanelWindow::open(
        *file, *window,
        {.module_dir = o.module_dir, .library_dir = o.library_dir, .timeout = o.timeout.limit(), .sinks = {&reads}});
    if (!opened) return report(context, opened.error());
    auto& w = **opened;
    for (const auto& [token, value] : tokens->values) w.host().tokens().set(token, value);
    for (const auto& g : w.gauges()) reads.add_module(w.host(), g.instance->module());

    bool clean = true;
    for (int i = 0; i < o.cycles && clean; ++i) clean = w.update();
    for (const auto& g : w.gauges()) {
        context.out << g.label << ' ' << text::escape(g.module_file.filename().string()) << '!'
                    << text::escape(g.gauge_name) << " at " << g.box.x << ',' << g.box.y << " size " << g.box.width << 'x' << g.box.height;
        if (g.tooltip) context.out << " tooltip: " << text::escape(*g.tooltip);
        context.out << '\n';
        if (g.fault) context.failure_line(g.module_file.string() + ": " + text::escape(*g.fault));
    }
    warn_unread_tokens(context, reads.tokens(), tokens->options, tokens->names);
    if (!clean) return;

    auto frame = w.draw();
    if (!frame) return report(context, frame.error());
    if (auto r = w.close(); !r) return context.failure_line(text::escape(r.error().message));
    if (!o.png.empty())
        if (auto r = render::write_png(o.png, *frame, "PNG"); !r) return context.cannot_run(o.png, r.error().message);
    check_golden(context, o.golden, *frame);
}

}  // namespace

void set_panel_command(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("panel", "Draw a window of a panel file: several gauges over one token store");
    auto o = std::make_shared<PanelOptions>();
    cmd->add_option("FILE", o->file, "the panel file (INI; see README)")->required();
    add_window_option(*cmd, o->window, "the window to draw: NN of [WindowNN] (default 00)");
    add_module_dir_option(*cmd, o->module_dir, "where modules are found before the panel file's folder");
    add_library_dir_option(*cmd, o->library_dir, "the first module's folder");
    add_token_options(*cmd, o->tokens);
    add_cycles_option(*cmd, o->cycles, "update cycles of every gauge");
    cmd->add_option("--png", o->png, "write the window after the last update cycle to this PNG file");
    add_golden_options(*cmd, o->golden);
    add_timeout_option(*cmd, o->timeout);
    cmd->callback([&context, o] { panel(context, *o); });
}

}  // namespace panelhost::cli
