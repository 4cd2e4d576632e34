// What the verbs that draw show of the picture: the one picture written as
// PNG and checked against its golden (`run`'s frame, `sweep`'s sheet, a
// panel's window), and the gauge's tooltip text, where it has one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/context.h"
#include "cli/golden_option.h"
#include "panel/host.h"
#include "render/pixels.h"

namespace panelhost::cli {

// The tooltip text of the module's gauge, read from its mouse-area list;
// empty when it has none. Call while the module is loaded.
std::optional<std::string> gauge_tooltip(const panel::Host& host, const panel::GaugeModule& module);

// The end of a verb that draws one picture: writes it to `png` when one is
// given (`what` names it in a failure: "PNG", "contact sheet"), then
// compares it with the golden (or writes it, with --update).
Outcome finish_picture(const Context& context, const std::string& png, std::string_view what,
                       const GoldenOptions& golden, const render::Frame& picture);

}  // namespace panelhost::cli
