// `panelhost inspect FILE.gau [--format text|json] [--output FILE]`:
// everything the file and its records say, without running a life.
#include <CLI/CLI.hpp>

#include <memory>

#include "cli/options.h"
#include "cli/report_output.h"
#include "cli/verbs.h"
#include "inspect/inspect.h"
#include "json/json.h"

namespace panelhost::cli {

namespace {

// CLI11 writes into these fields, and they are shared with the verb's callback.
struct InspectOptions {
    std::string file;
    Format format = Format::text;
    std::string output;
    TimeoutOption timeout;
};

Outcome inspect(Context& context, const InspectOptions& o) {
    // The module is checked for reading before any output file is opened.
    if (auto r = readable_input(o.file, Input::module); !r) return r;
    // The module goes to ReportOutput::open as an input (false) among the files it is given.
    auto out = ReportOutput::open(context, o.output, {{"the module", o.file, false}});
    if (!out) return std::unexpected(out.error());
    auto report = inspect::report(o.file, {.timeout = o.timeout.limit()});
    if (!report) return about(o.file, report.error());
    if (o.format == Format::json)
        out->stream() << json::dump(*report, 2) << '\n';
    else
        inspect::print_text(*report, out->stream());
    // Only this final step commits the output, and the early returns above skip it.
    return out->commit();
}

}  // namespace

Verb inspect_verb(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("inspect", "Show a module's exports, records, element tree, resources");
    // The options are held by shared_ptr because the callback keeps a copy of o after this
    // function returns, while CLI11 writes into its fields. context is captured by reference and
    // must outlive the verb.
    auto o = std::make_shared<InspectOptions>();
    cmd->add_option("FILE", o->file, "the gauge module (.gau)")->required();
    add_format_option(*cmd, o->format, {Format::text, Format::json}, "text (default) or json (one JSON document)");
    add_output_option(*cmd, o->output, "write the report to FILE instead of stdout");
    add_timeout_option(*cmd, o->timeout);
    return {cmd, [&context, o] { return verdict(inspect(context, *o)); }};
}

}  // namespace panelhost::cli
