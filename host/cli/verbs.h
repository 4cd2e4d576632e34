// The verbs of panelhost, one file each: every function adds its verb to the
// command line and returns what runs once the line is read.
#pragma once

#include "cli/context.h"

namespace panelhost::cli {

Verb inspect_verb(CLI::App& app, Context& context);    // inspect.cpp
Verb run_verb(CLI::App& app, Context& context);        // run.cpp
Verb validate_verb(CLI::App& app, Context& context);   // validate_command.cpp
Verb sweep_verb(CLI::App& app, Context& context);      // sweep_command.cpp
Verb panel_verb(CLI::App& app, Context& context);      // panel_command.cpp
Verb serve_verb(CLI::App& app, Context& context);      // serve_command.cpp
Verb replay_verb(CLI::App& app, Context& context);     // replay_command.cpp

}  // namespace panelhost::cli
