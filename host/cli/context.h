// What the verbs share: where output goes and the exit code they leave.
// main() builds it, parses, and maps errors to exit codes:
//   0 ok, 1 failure of the module or file, 2 usage.
#pragma once

#include <iostream>
#include <string>

#include "text/untrusted.h"

namespace CLI {
class App;
}

namespace panelhost::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Context {
    std::ostream& out = std::cout;
    std::ostream& err = std::cerr;
    int exit_code = kExitOk;

    // One line on stderr, and the exit code for a failed module or file.
    // Both parts may carry the module's own bytes (names, fault text), so
    // they are escaped for the terminal.
    void failure(const std::string& what, const std::string& message) {
        err << "panelhost: " << text::escape(what) << ": " << text::escape(message) << '\n';
        exit_code = kExitFailure;
    }
    // The same when the message already names the file.
    void failure_line(const std::string& message) {
        err << "panelhost: " << message << '\n';
        exit_code = kExitFailure;
    }
    // One line on stderr, and the exit code for a command that could not
    // run: an input it cannot use (a missing or malformed file, a name it
    // does not know). `message` names the input.
    void input_error(const std::string& message) {
        err << "panelhost: " << message << '\n';
        exit_code = kExitUsage;
    }
};

void set_inspect_command(CLI::App& app, Context& context);
void set_run_command(CLI::App& app, Context& context);
void set_validate_command(CLI::App& app, Context& context);

}  // namespace panelhost::cli
