// The command line as a whole: the verbs, `panelhost help [VERB]`, and the
// refusals of the line itself, each one line in the style of every other
// refusal: the input, the cause, and the fix where there is one.
//
//   panelhost: rnu: unknown command; did you mean 'run'? ('panelhost help' lists the commands)
//   panelhost: --sett: unknown option of run; did you mean '--set'? ('panelhost help run' lists them)
//   panelhost: --png: not with --script; leave one of them out
//
// A mistyped verb, option or option value is answered with the one meant
// (cli/suggest.h); a spelling panelhost once had names the one it has now.
#pragma once

#include "cli/context.h"

namespace panelhost::cli {

// Reads the command line and runs the verb it names. Help and the version
// are printed on stdout and succeed; `panelhost` alone lists the verbs on
// stderr and is a usage error.
Verdict run_command_line(int argc, char** argv, Context& context);

}  // namespace panelhost::cli
