// `panelhost serve`: a gauge or a panel window as a local web page.
#pragma once

#include "cli/context.h"

namespace panelhost::cli {

void set_serve_command(CLI::App& app, Context& context);

}  // namespace panelhost::cli
