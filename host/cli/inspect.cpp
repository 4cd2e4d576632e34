// `panelhost inspect FILE.gau [--json]`: everything the file and its
// records say, without running a life.
#include <CLI/CLI.hpp>

#include <filesystem>

#include "cli/context.h"
#include "cli/options.h"
#include "inspect/inspect.h"
#include "trace/trace.h"

namespace panelhost::cli {

void set_inspect_command(CLI::App& app, Context& context) {
    auto* cmd = app.add_subcommand("inspect", "Show a module's exports, records, element tree, resources");
    struct Options {
        std::string file;
        bool json = false;
        TimeoutOption timeout;
    };
    auto options = std::make_shared<Options>();
    cmd->add_option("FILE", options->file, "the gauge module (.gau)")->required();
    cmd->add_flag("--json", options->json, "JSON instead of text");
    add_timeout_option(*cmd, options->timeout);
    cmd->callback([&context, options] {
        if (!readable_input(context, options->file, "module")) return;
        auto report = inspect::report(options->file, {.timeout = options->timeout.limit()});
        if (!report) {
            context.fail(options->file, report.error());
            return;
        }
        if (options->json)
            context.out << trace::dump(*report, 2) << '\n';
        else
            inspect::print_text(*report, context.out);
    });
}

}  // namespace panelhost::cli
