// What `panelhost run` shows of the picture: the frame after the last update
// cycle (for --png and --expect), and the gauge's tooltip text, where it has
// one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "panel/host.h"
#include "render/pixels.h"

namespace panelhost::cli {

// The tooltip text of the module's gauge, read from its mouse-area list;
// empty when it has none. Call while the module is loaded.
std::optional<std::string> gauge_tooltip(const panel::Host& host, const panel::GaugeModule& module);

// Draws `tree` (the element tree as the life's last cycle left it) with the
// bitmaps of the module that ran (also after it was unloaded). A bitmap it
// lacks or holds malformed is an error of kind malformed.
Result<render::Frame> draw_frame(const panel::GaugeModule& module, const panel::ElementTree& tree);

}  // namespace panelhost::cli
