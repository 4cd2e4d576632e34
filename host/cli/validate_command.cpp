// `panelhost validate FILE.gau...`: the conformance validator. Loads each
// module, drives it through every state the host can reach and names what
// it does wrong, as text, JSON or JUnit XML; the exit code is the worst of
// the modules' (0 all passed, 1 a module failed, 2 the validator could not
// run). `--list` shows the tests instead.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <memory>

#include "cli/context.h"
#include "cli/options.h"
#include "files/output.h"
#include "validate/report/format.h"
#include "validate/validator.h"

namespace panelhost::cli {
namespace {

struct Arguments {
    std::vector<std::string> files;
    int level = validate::kMaxLevel;
    std::vector<std::string> only, skip;
    // Read as text: CLI11 takes "-1" for an unsigned option as 2^64-1.
    std::string seed, budget;
    int repeat = 1;
    std::string library_dir;
    TimeoutOption timeout;
    std::string format = "text";
    std::string output;
    bool list = false;
};

// A whole number from `low` to the largest 64-bit one, digits only.
std::optional<std::uint64_t> parse_count(const std::string& text, std::uint64_t low) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end || value < low) return std::nullopt;
    return value;
}

// Where the document goes: the --output file (replaced once the report is
// whole), or stdout.
struct Destination {
    std::unique_ptr<files::OutputFile> file;
    std::ostream* out = nullptr;
};

bool open_output(Context& context, const Arguments& a, Destination& d) {
    d.out = &context.out;
    if (a.output.empty()) return true;
    std::vector<files::FileUse> uses;
    for (const std::string& f : a.files) uses.push_back({"the module", f, false});
    uses.push_back({"--output", a.output, true});
    if (!context.files_apart(uses)) return false;
    auto file = files::OutputFile::open(a.output, "report");
    if (!file) {
        context.cannot_run(a.output, file.error().message);
        return false;
    }
    d.file = std::move(*file);
    d.out = &d.file->stream();
    return true;
}

// The --output file replaces the old one; false (one line, exit 2) if it
// could not be written.
bool finish_output(Context& context, const Arguments& a, Destination& d) {
    if (!d.file) return true;
    if (auto r = d.file->commit(); !r) {
        context.cannot_run(a.output, r.error().message);
        return false;
    }
    return true;
}

void run(Context& context, const Arguments& a) {
    const validate::Format format = *validate::parse_format(a.format);
    if (a.list == !a.files.empty())
        return context.input_error(a.list ? "validate --list takes no module file" : "validate: a module file is required");
    if (a.list && format == validate::Format::junit) return context.input_error("validate --list has no JUnit form");

    validate::Options options{.level = a.level, .only = a.only, .skip = a.skip, .repeat = a.repeat,
                              .timeout = a.timeout.limit()};
    for (const std::string& f : a.files) options.modules.emplace_back(f);
    if (!a.seed.empty()) {
        auto seed = parse_count(a.seed, 0);
        if (!seed)
            return context.input_error(fmt::format("--seed {}: not a whole number from 0 to {}", text::escape(a.seed),
                                                   std::numeric_limits<std::uint64_t>::max()));
        options.seed = *seed;
    }
    if (!a.budget.empty()) {
        auto budget = parse_count(a.budget, 1);
        if (!budget)
            return context.input_error(fmt::format("--budget {}: not a whole number from 1 to {}",
                                                   text::escape(a.budget), std::numeric_limits<std::uint64_t>::max()));
        options.budget = *budget;
    }
    if (!a.library_dir.empty()) options.library_dir = a.library_dir;

    Destination d;
    if (a.list) {
        auto tests = validate::list(options);
        if (!tests) return context.input_error(tests.error().message);
        if (!open_output(context, a, d)) return;
        if (format == validate::Format::json)
            *d.out << validate::list_json(*tests);
        else
            validate::print_list_text(*tests, *d.out);
        finish_output(context, a, d);
        return;
    }

    if (!open_output(context, a, d)) return;
    // Text goes out module by module, as each is done; the documents whole.
    const bool streaming = format == validate::Format::text;
    auto report = validate::run(options, [&](const validate::ModuleReport& m) {
        if (m.error) context.err << "panelhost: " << text::escape(m.file) << ": " << text::escape(*m.error) << '\n';
        if (streaming) {
            validate::print_text(m, *d.out);
            d.out->flush();
        }
    });
    if (!report) return context.input_error(report.error().message);
    switch (format) {
    case validate::Format::text: validate::print_summary(*report, *d.out); break;
    case validate::Format::json: *d.out << validate::to_json(*report); break;
    case validate::Format::junit: *d.out << validate::to_junit(*report); break;
    }
    d.out->flush();
    if (d.file) {
        if (!finish_output(context, a, d)) return;
        // The outcome stays visible in the log of whoever ran it.
        validate::print_summary(*report, context.out);
    }
    context.exit_code = validate::exit_code(*report);
}

}  // namespace

void set_validate_command(CLI::App& app, Context& context) {
    auto a = std::make_shared<Arguments>();
    auto* cmd = app.add_subcommand("validate", "Check that gauge modules do what the panel host relies on");
    cmd->add_option("FILE", a->files, "the gauge modules (.gau), each validated on its own")->type_name("FILE");
    auto* list = cmd->add_flag("--list", a->list, "list the tests the other options select, with what each checks");
    cmd->add_option("--level", a->level,
                    "select the tests of levels 1 to N (1 file, 2 life, 3 values, 4 fuzz, 5 endurance; default 5)")
        ->check(CLI::Range(validate::kMinLevel, validate::kMaxLevel));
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
    auto* seed = cmd->add_option("--seed", a->seed, "seed of the random tests, 0 to 2^64-1 (default: drawn; always printed)")
                     ->type_name("SEED");
    auto* repeat = cmd->add_option("--repeat", a->repeat, "run the tests N times, each pass with the next seed (default 1)")
                       ->check(CLI::PositiveNumber);
    auto* library = cmd->add_option("--library-dir", a->library_dir,
                                    "a folder with your own GaugeSound.dll for the library-present tests (default: a stand-in)");
    auto* budget = cmd->add_option("--budget", a->budget,
                                   "instructions allowed per guest call (default " + std::to_string(emu::kDefaultBudget) + ")")
                       ->type_name("N");
    add_timeout_option(*cmd, a->timeout);
    cmd->add_option("--format", a->format, "text (default), json or junit (JUnit XML)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json", "junit"}));
    cmd->add_option("--output", a->output, "write the report to FILE; stdout then gets the closing counts only")
        ->type_name("FILE");
    // What runs no test takes none of the options that shape a run.
    for (CLI::Option* o : {seed, repeat, library, budget, cmd->get_option("--timeout")}) list->excludes(o);
    cmd->callback([&context, a] { run(context, *a); });
}

}  // namespace panelhost::cli
