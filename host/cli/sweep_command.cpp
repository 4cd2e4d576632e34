// `panelhost sweep FILE.gau --token T --from A --to B [--steps N]
//  [--set TOKEN=VALUE]... --png SHEET.png`: one life of the gauge; after
// pre-initialise, one update cycle per value from A to B (N values, both
// ends included), each drawn and labelled "T = value" on one contact sheet.
#include <CLI/CLI.hpp>

#include <cmath>
#include <memory>

#include "cli/golden_option.h"
#include "cli/options.h"
#include "cli/picture_output.h"
#include "cli/sweep.h"
#include "cli/token_options.h"
#include "cli/verbs.h"
#include "panel/host.h"
#include "panel/token_store.h"
#include "render/contact_sheet.h"
#include "render/module_bitmaps.h"
#include "render/png_file.h"

namespace panelhost::cli {
namespace {

struct SweepOptions {
    std::string file;
    std::string token;
    std::string from, to;
    int steps = 9;
    int columns = 0;
    TokenOptions tokens;
    std::string library_dir;
    std::string png;
    std::uint64_t budget = emu::kDefaultBudget;
    TimeoutOption timeout;
    GoldenOptions golden;
    std::vector<std::uint32_t> fail;   // failure keys switched on from the start
};

// A sweep bound: any value --set takes, as long as it is finite (a frame
// labelled "nan" or "inf" sweeps nothing).
std::string check_bound(const std::string& text) {
    auto v = panel::parse_value(text);
    if (!v) return v.error().message;
    if (!std::isfinite(*v)) return "\"" + text + "\" is not a finite number";
    return {};
}

// The gauge's life around the sweep; the sheet's frames, or why not.
Result<std::vector<render::SheetCell>> sweep_life(panel::Host& host, panel::GaugeModule& module,
                                                  const SweepRange& range) {
    if (auto r = host.write_import_table(module); !r) return std::unexpected(r.error());
    if (auto r = host.module_init(module); !r) return std::unexpected(r.error());
    auto gauge = host.add_instance(module);
    if (!gauge) return std::unexpected(gauge.error());
    if (auto r = host.send(**gauge, gauge::kServicePreInitialize); !r) return std::unexpected(r.error());
    render::ModuleBitmaps bitmaps(module.image());
    auto cells = sweep(host, **gauge, bitmaps, range);
    if (!cells) return std::unexpected(cells.error());
    if (auto r = host.send(**gauge, gauge::kServicePreKill); !r) return std::unexpected(r.error());
    if (auto r = host.module_deinit(module); !r) return std::unexpected(r.error());
    if (auto r = host.unload_module(module); !r) return std::unexpected(r.error());
    return std::move(*cells);
}

Outcome sweep(Context& context, const SweepOptions& o) {
    namespace fs = std::filesystem;
    // The sheet goes somewhere: into a file, a comparison, or both.
    if (o.png.empty() && !o.golden.wanted())
        return usage_error("sweep: neither --png nor --expect given; the contact sheet needs one of them (or both)");
    const fs::path file = o.file;
    fs::path library_dir = o.library_dir.empty() ? file.parent_path() : fs::path(o.library_dir);
    if (library_dir.empty()) library_dir = ".";

    // Every input is checked before anything runs, and no output may land
    // on one of them or on another output.
    if (auto r = readable_input(o.file, Input::module); !r) return r;
    if (auto r = golden_usable(o.golden); !r) return r;
    TokenOptions token_options = o.tokens;
    if (auto r = find_files_beside(context, token_options, o.file, Input::module); !r) return r;
    std::vector<files::FileUse> uses = {{"the module", o.file, false},
                                        {"the tokens file", token_options.tokens_file, false},
                                        {"the events file", token_options.events_file, false},
                                        {"--png", o.png, true}};
    add_golden_files(o.golden, uses);
    if (auto r = files_apart(uses); !r) return r;
    auto tokens = resolve_tokens(token_options);
    if (!tokens) return std::unexpected(tokens.error());
    const auto token = resolve_token(tokens->names, "--token", o.token);
    if (!token) return std::unexpected(token.error());
    const SweepRange range{*token, *panel::parse_value(o.from), *panel::parse_value(o.to), o.steps};
    // Each value is from + (to - from) * i / (steps - 1): the product must
    // stay finite for every label to be a number.
    if (!std::isfinite((range.to - range.from) * (range.steps - 1)))
        return usage_error("--from " + o.from + " --to " + o.to + ": the range is too wide to divide into " +
                           std::to_string(o.steps) + " steps; narrow it or take fewer --steps");
    // The labels need the font: without it there is no point running the life.
    const auto font_file = render::LabelFont::find_default();
    if (!font_file) return fail(ErrorKind::input, "sweep: " + font_file.error().message);

    auto host = panel::Host::create({.library_dir = library_dir, .budget = o.budget, .timeout = o.timeout.limit()});
    if (!host) return about(o.file, host.error());
    panelfile::TokenReads reads;
    (*host)->trace().attach(&reads);
    for (const auto& [t, value] : tokens->values) (*host)->tokens().set(t, value);
    (*host)->events() = tokens->events;
    apply_failures(**host, o.fail);
    auto module = (*host)->load_module(file);
    if (!module) return about(o.file, module.error());
    reads.add_module(**host, **module);

    auto cells = sweep_life(**host, **module, range);
    if (!cells) return about(o.file, cells.error());
    auto wanted = tokens->options;
    wanted.emplace_back(*token, "--token " + o.token);
    warn_unread_tokens(context, reads, wanted, tokens->names);
    warn_unnamed_failures(context, **host, o.fail);
    // A sweep takes no pointer actions: nothing posts the events the file
    // gives actions to. It was read and checked, whether named or found
    // beside the module; say it did nothing.
    if (!token_options.events_file.empty())
        context.warn((o.tokens.events_file.empty() ? token_options.events_file : "--events " + o.tokens.events_file) +
                     ": a sweep posts no events (no pointer actions); the file was only checked");
    // With a tokens file, the labels name the token and its unit.
    if (!token_options.tokens_file.empty())
        for (int i = 0; i < static_cast<int>(cells->size()); ++i)
            (*cells)[static_cast<std::size_t>(i)].label = tokens->names.label(*token, sweep_value(range, i));

    auto font = render::LabelFont::open(*font_file, 14);
    if (!font) return about(*font_file, ErrorKind::input, font.error().message);
    render::SheetLayout layout;
    layout.columns = o.columns;
    auto sheet = render::contact_sheet(*cells, *font, layout);
    if (!sheet) return about(o.file, sheet.error());
    // A label may carry the tokens file's unit.
    for (const auto& cell : *cells) context.out << text::escape(cell.label) << '\n';
    return finish_picture(context, o.png, "contact sheet", o.golden, *sheet);
}

}  // namespace

Verb sweep_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand(
        "sweep", "Draw a gauge over a range of one token's values into a labelled contact sheet (PNG)");
    auto o = std::make_shared<SweepOptions>();
    cmd->add_option("FILE", o->file, "the gauge module (.gau)")->required();
    cmd->add_option("--token", o->token, "the token to sweep: a number, or a name of the tokens file")
        ->type_name("TOKEN")
        ->required();
    cmd->add_option("--from", o->from, "first value (finite)")->type_name("VALUE")->required()->check(check_bound);
    cmd->add_option("--to", o->to, "last value (finite)")->type_name("VALUE")->required()->check(check_bound);
    cmd->add_option("--steps", o->steps, "frames, both ends included (default 9)")
        ->type_name("N")
        ->transform(whole_number(1, 1000));
    cmd->add_option("--columns", o->columns, "frames per row (default 0: about square)")
        ->type_name("N")
        ->transform(whole_number(0, 1000));
    add_token_options(*cmd, o->tokens);
    add_fail_option(*cmd, o->fail);
    add_library_dir_option(*cmd, o->library_dir, "the module's folder");
    add_png_option(*cmd, o->png, "write the contact sheet to this PNG file (required unless --expect)");
    add_golden_options(*cmd, o->golden);
    add_budget_option(*cmd, o->budget);
    add_timeout_option(*cmd, o->timeout);
    return {cmd, [&context, o] { return verdict(sweep(context, *o)); }};
}

}  // namespace panelhost::cli
