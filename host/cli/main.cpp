// panelhost: loads 32-bit gauge modules into an emulated machine and plays
// the simulator's panel host. main() puts the terminal writer under
// standard output and error, runs the command line (cli/command_line.h),
// prints the error a verb ended with as one line (or, after one that
// succeeded, the notes it left), turns its kind into the
// exit code (base/exit_code.h), and fails a command whose output was lost.
// An exception nothing caught is panelhost's own failure (exit 3), never a
// verdict on the module.
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>

#include "cli/command_line.h"
#include "text/terminal.h"

int main(int argc, char** argv) {
    using panelhost::ExitCode;
    // Every byte for the terminal goes through one writer (text/terminal.h):
    // standard error a line at a time, standard output buffered (a line at a
    // time on a terminal).
    panelhost::text::TerminalBuffer out(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    panelhost::text::TerminalBuffer err(STDERR_FILENO, true);
    std::streambuf* const cout_buffer = std::cout.rdbuf(&out);
    std::streambuf* const cerr_buffer = std::cerr.rdbuf(&err);
    std::cerr.unsetf(std::ios::unitbuf);

    panelhost::cli::Context context;
    ExitCode code = ExitCode::could_not_run;
    try {
        const panelhost::cli::Verdict verdict = panelhost::cli::run_command_line(argc, argv, context);
        code = verdict ? *verdict : panelhost::exit_code(verdict.error().kind);
        // A report on stdout comes before the line that ends the command.
        std::cout.flush();
        if (!verdict) panelhost::cli::print_error(context.err, verdict.error());
    } catch (const std::bad_alloc&) {
        context.err << "panelhost: out of memory\n";
        code = ExitCode::host_failed;
    } catch (const std::exception& e) {
        context.err << "panelhost: " << panelhost::text::escape(e.what()) << '\n';
        code = ExitCode::host_failed;
    }
    // Output that did not reach standard output (a full disk, a closed
    // descriptor) fails the command: it would otherwise be lost in silence.
    std::cout.flush();
    if (out.error() != 0) {
        context.err << "panelhost: cannot write to standard output (" << std::strerror(out.error()) << ")\n";
        code = panelhost::worse(code, ExitCode::could_not_run);
    }
    // What the command chose by itself, once it has done its work.
    if (code == ExitCode::ok) context.say_notes();
    std::cerr.flush();
    if (err.error() != 0 && code == ExitCode::ok) code = ExitCode::could_not_run;
    std::cout.rdbuf(cout_buffer);
    std::cerr.rdbuf(cerr_buffer);
    return static_cast<int>(code);
}
