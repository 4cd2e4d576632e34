#include "cli/picture_output.h"

#include "pe/image.h"
#include "render/gauge_scene.h"
#include "render/module_bitmaps.h"
#include "render/painter.h"
#include "render/png_file.h"

namespace panelhost::cli {

std::optional<std::string> gauge_tooltip(const panel::Host& host, const panel::GaugeModule& module) {
    if (module.gauges().empty()) return std::nullopt;
    auto view = host.gauge_view(module.gauges().front());
    if (!view) return std::nullopt;
    return view->tooltip();
}

Result<render::Frame> draw_frame(const panel::GaugeModule& module, const panel::ElementTree& tree) {
    // The module's image outlives its unload (the life is over by the time
    // its last tree is drawn): the bitmaps come from the bytes that ran.
    render::ModuleBitmaps bitmaps(module.image());
    auto scene = render::scene_from_tree(tree, bitmaps);
    if (!scene) return std::unexpected(scene.error());
    return render::render(*scene);
}

}  // namespace panelhost::cli
