// panelhost: loads 32-bit gauge modules into an emulated machine and plays
// the simulator's panel host. main() puts the terminal writer under
// standard output and error, builds the context, parses the command line,
// maps errors to exit codes (cli/context.h) and fails a command whose
// output was lost.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "cli/context.h"
#include "cli/panel_command.h"
#include "cli/serve_command.h"
#include "cli/sweep_command.h"
#include "text/terminal.h"

namespace {

// `panelhost` alone: the verbs, one line each, and where to read more.
void print_verbs(const CLI::App& app, std::ostream& err) {
    const auto verbs = app.get_subcommands([](const CLI::App*) { return true; });
    std::size_t width = 0;
    for (const auto* verb : verbs) width = std::max(width, verb->get_name().size());
    err << "panelhost: no command given; the commands are:\n";
    for (const auto* verb : verbs)
        err << "  " << verb->get_name() << std::string(width + 2 - verb->get_name().size(), ' ')
            << verb->get_description() << '\n';
    err << "Run 'panelhost --help' for more, and 'panelhost COMMAND --help' for a command's options.\n";
}

// Parses the command line and runs the verb; the exit code.
int run(int argc, char** argv, panelhost::cli::Context& context) {
    // Named here, not after argv[0], so that the help reads the same from any
    // folder (the manual page is made from it).
    CLI::App app{"panelhost: runs Flight Simulator gauge modules (.gau) in an emulated 32-bit machine",
                 "panelhost"};
    app.set_version_flag("--version", "panelhost " PANELHOST_VERSION);
    app.require_subcommand(1);
    // A usage error is one line on stderr, like every other failure: what
    // the parser quotes of the command line is escaped, line feeds included.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "panelhost: " + panelhost::text::escape(e.what()) + "\n";
    });
    panelhost::cli::set_inspect_command(app, context);
    panelhost::cli::set_run_command(app, context);
    panelhost::cli::set_validate_command(app, context);
    panelhost::cli::set_sweep_command(app, context);
    panelhost::cli::set_panel_command(app, context);
    panelhost::cli::set_serve_command(app, context);
    if (argc == 1) {
        print_verbs(app, context.err);
        return panelhost::cli::kExitUsage;
    }
    // A first word that is neither an option nor a verb: say so in the
    // words of the command line, not the parser's.
    const auto named = [&](const CLI::App* verb) { return verb->get_name() == argv[1]; };
    if (argv[1][0] != '-' && app.get_subcommands(named).empty()) {
        context.err << "panelhost: unknown command \"" << panelhost::text::escape(argv[1])
                    << "\" (panelhost alone lists the commands)\n";
        return panelhost::cli::kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? panelhost::cli::kExitOk : panelhost::cli::kExitUsage;
    }
    return context.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    // Every byte for the terminal goes through one writer (text/terminal.h):
    // standard error a line at a time, standard output buffered (a line at a
    // time on a terminal).
    panelhost::text::TerminalBuffer out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    panelhost::text::TerminalBuffer err(STDERR_FILENO, true);
    std::streambuf* const cout_buffer = std::cout.rdbuf(&out);
    std::streambuf* const cerr_buffer = std::cerr.rdbuf(&err);
    std::cerr.unsetf(std::ios::unitbuf);

    panelhost::cli::Context context;
    int code = panelhost::cli::kExitUsage;
    try {
        code = run(argc, argv, context);
    } catch (const std::bad_alloc&) {
        context.err << "panelhost: out of memory\n";
    } catch (const std::exception& e) {
        context.err << "panelhost: " << panelhost::text::escape(e.what()) << '\n';
    }
    // Output that did not reach standard output (a full disk, a closed
    // descriptor) fails the command: it would otherwise be lost in silence.
    std::cout.flush();
    if (out.error() != 0) {
        context.err << "panelhost: cannot write to standard output (" << std::strerror(out.error()) << ")\n";
        code = panelhost::cli::kExitUsage;
    }
    std::cerr.flush();
    if (err.error() != 0 && code == panelhost::cli::kExitOk) code = panelhost::cli::kExitUsage;
    std::cout.rdbuf(cout_buffer);
    std::cerr.rdbuf(cerr_buffer);
    return code;
}
