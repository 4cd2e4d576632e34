/*
 * Ends a drawing verb by writing its picture as PNG and checking it against its golden, and reads
 * the tooltip of a module's first gauge through the host's gauge view.
 */
#include "cli/picture_output.h"

#include "render/png_file.h"

namespace panelhost::cli {

std::optional<std::string> gauge_tooltip(const panel::Host& host, const panel::GaugeModule& module) {
    if (module.gauges().empty()) return std::nullopt;
    auto view = host.gauge_view(module.gauges().front());
    if (!view) return std::nullopt;
    return view->tooltip();
}

Outcome finish_picture(const Context& context, const std::string& png, std::string_view what,
                       const GoldenOptions& golden, const render::Frame& picture) {
    // Without a PNG path nothing is written, but the golden check still runs.
    if (!png.empty())
        if (auto r = render::write_png(png, picture, what); !r) return about(png, r.error());
    return check_golden(context, golden, picture);
}

}  // namespace panelhost::cli
