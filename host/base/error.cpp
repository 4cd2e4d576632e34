/*
 * Turns each ErrorKind into its name and into the exit code a command ends with. The two switches
 * must cover the same kinds.
 */
#include "base/error.h"

#include "base/exit_code.h"

namespace panelhost {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::input: return "input";
    case ErrorKind::usage: return "usage";
    case ErrorKind::malformed: return "malformed";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::limit: return "limit";
    case ErrorKind::refused: return "refused";
    case ErrorKind::fault: return "fault";
    case ErrorKind::state: return "state";
    case ErrorKind::output: return "output";
    case ErrorKind::mismatch: return "mismatch";
    case ErrorKind::internal: return "internal";
    }
    // A value outside the listed kinds falls through to the name "error".
    return "error";
}

ExitCode exit_code(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::input:
    case ErrorKind::usage:
    // The user's own files or command line failed, before any module ran.
    case ErrorKind::output: return ExitCode::could_not_run;
    case ErrorKind::malformed:
    case ErrorKind::unsupported:
    case ErrorKind::limit:
    case ErrorKind::refused:
    case ErrorKind::fault:
    case ErrorKind::state:
    // Failures that lie with the module itself.
    case ErrorKind::mismatch: return ExitCode::module_failed;
    case ErrorKind::internal: return ExitCode::host_failed;
    }
    // A value outside the listed kinds is treated as the host failing.
    return ExitCode::host_failed;
}

}  // namespace panelhost
