/*
 * Steps one token across a range, running and drawing the gauge once per value to make the
 * labelled cells of a contact sheet. sweep_value spaces the values evenly with both ends pinned,
 * sweep_label names each frame, and sweep stops at the first failing update cycle, element query
 * or drawing.
 */
#include "cli/sweep.h"

#include "base/strings.h"
#include "render/gauge_scene.h"

namespace panelhost::cli {

double sweep_value(const SweepRange& range, int step) {
    if (range.steps <= 1 || step <= 0) return range.from;
    // The last step returns `to` itself, so rounding in the division cannot leave the final frame
    // slightly off.
    if (step >= range.steps - 1) return range.to;
    // With from 0, to 10 and steps 5, step 2 gives 0 + 10 * 2 / 4 = 5.
    return range.from + (range.to - range.from) * step / (range.steps - 1);
}

std::string sweep_label(std::uint32_t token, double value) {
    return std::to_string(token) + " = " + format_double(value);
}

Result<std::vector<render::SheetCell>> sweep(panel::Host& host, panel::GaugeInstance& gauge,
                                             render::ModuleBitmaps& bitmaps, const SweepRange& range) {
    if (range.steps < 1 || range.steps > 1000)
        return std::unexpected(Error{ErrorKind::usage, "a sweep takes 1 to 1000 steps"});
    std::vector<render::SheetCell> cells;
    for (int i = 0; i < range.steps; ++i) {
        const double value = sweep_value(range, i);
        host.tokens().set(range.token, value);
        if (auto cycle = host.update_cycle(gauge); !cycle)
            return std::unexpected(cycle.error());
        auto tree = host.elements(gauge);
        if (!tree) return std::unexpected(tree.error());
        auto frame = render::draw_gauge(*tree, bitmaps);
        if (!frame) return std::unexpected(frame.error());
        cells.push_back({std::move(*frame), sweep_label(range.token, value)});
    }
    return cells;
}

}  // namespace panelhost::cli
