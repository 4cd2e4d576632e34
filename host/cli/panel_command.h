// `panelhost panel`: a window of a panel file, its gauges drawn together.
#pragma once

#include "cli/context.h"

namespace panelhost::cli {

void set_panel_command(CLI::App& app, Context& context);

}  // namespace panelhost::cli
