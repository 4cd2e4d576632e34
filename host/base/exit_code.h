// How a panelhost command ends, for whoever ran it: the one table of exit
// codes, and the one rule that turns an error into one of them.
#pragma once

#include <algorithm>

#include "base/error.h"

namespace panelhost {

enum class ExitCode : int {
    ok = 0,              // success
    module_failed = 1,   // the module failed: it faulted, was refused by a limit, failed
                         // validation or did not match its golden
    could_not_run = 2,   // the command could not run: a usage error, an input it cannot
                         // read, an output it cannot write
    host_failed = 3,     // panelhost itself failed (the emulator would not start, a file
                         // watch could not be set up, an unexpected exception): no verdict
                         // on the module
};

// By the error's kind: an input, usage or output error is the command's
// (could_not_run); internal is panelhost's own failure (host_failed); every
// other kind is the module's (module_failed).
ExitCode exit_code(ErrorKind kind);

// The worse of two outcomes (host_failed over could_not_run over
// module_failed over ok).
inline ExitCode worse(ExitCode a, ExitCode b) { return std::max(a, b); }

}  // namespace panelhost
