// What the verbs share: where output goes and the exit code they leave.
// main() builds it, parses, and maps errors to exit codes, the same for
// every verb:
//   0 success;
//   1 the module failed: it faulted, was refused by a limit, failed
//     validation or did not match its golden;
//   2 the command could not run: a usage error, or an input file that is
//     missing or cannot be read (module, script, panel file, tokens file,
//     golden, library folder), or an output that cannot be written.
// Each failure is one line on stderr naming the file or option and the cause.
//
// `out` and `err` are std::cout and std::cerr, under the terminal writer that
// main() installs (text/terminal.h): whatever is written to them reaches the
// terminal escaped. The messages below also escape what they quote, so that
// a line feed in a name cannot split a line in two.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/identity.h"
#include "files/input.h"
#include "text/untrusted.h"

namespace CLI {
class App;
class Option;
}

namespace panelhost::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Context {
    std::ostream& out = std::cout;
    std::ostream& err = std::cerr;
    int exit_code = kExitOk;

    // The module failed. Both parts may carry the module's own bytes (names,
    // fault text), so they are escaped for the terminal.
    void failure(const std::string& what, const std::string& message) {
        err << "panelhost: " << text::escape(what) << ": " << text::escape(message) << '\n';
        exit_code = kExitFailure;
    }
    // The same when the message already names the file. Escaping is
    // applied again: it leaves text already escaped as it is.
    void failure_line(const std::string& message) {
        err << "panelhost: " << text::escape(message) << '\n';
        exit_code = kExitFailure;
    }
    // The command could not run: an input it cannot use (a missing or
    // malformed file, a name it does not know). `message` names the input.
    void input_error(const std::string& message) {
        err << "panelhost: " << text::escape(message) << '\n';
        exit_code = kExitUsage;
    }
    // The same for a file (input or output) and why it cannot be used.
    void cannot_run(const std::string& file, const std::string& message) {
        input_error(text::escape(file) + ": " + text::escape(message));
    }
    // An error of the libraries, about `what`: its kind says whether the
    // command could not run (an input, usage or output problem: 2) or the
    // module failed (1).
    void fail(const std::string& what, const Error& error) {
        if (error.kind == ErrorKind::input || error.kind == ErrorKind::usage || error.kind == ErrorKind::output)
            cannot_run(what, error.message);
        else
            failure(what, error.message);
    }
    // Whether the command's files are apart: no output is the same file as
    // an input or another output. If one is, one line naming both and exit
    // 2. The verbs call it before anything runs.
    bool files_apart(const std::vector<files::FileUse>& uses) {
        if (auto clash = files::find_clash(uses)) {
            input_error(files::describe(*clash));
            return false;
        }
        return true;
    }
};

// The files the verbs are given, by role ("module", "script", "panel file",
// "tokens file", "golden"), each with its size bound; every one is read as
// files/input.h reads inputs.
files::InputKind input_kind(std::string_view role);

// Whether `path` is an input file of that role this process can read; if
// not, one line ("PATH: cannot read the ROLE (No such file or directory)")
// and exit 2. The verbs check their input files with it before anything
// loads, so that a file that is missing or unreadable is told from a module
// that failed.
bool readable_input(Context& context, const std::string& path, std::string_view role);

void set_inspect_command(CLI::App& app, Context& context);
void set_run_command(CLI::App& app, Context& context);
void set_validate_command(CLI::App& app, Context& context);

}  // namespace panelhost::cli
