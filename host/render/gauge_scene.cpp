/*
 * Turns the element tree the host read back into a drawable scene and renders it. Each element's
 * kind, placement, flags and value are copied, and its bitmaps are fetched from the module's
 * bitmaps by resource id. The scene takes the size of the first element's first bitmap. The first
 * error ends the conversion: an undrawable kind, an oversized icon, an id overflow or a failed
 * bitmap lookup.
 */
#include "render/gauge_scene.h"

#include "render/painter.h"

namespace panelhost::render {
namespace {

ElementKind kind_of(std::uint32_t kind) {
    switch (kind) {
    case gauge::kElementNeedle: return ElementKind::Needle;
    case gauge::kElementIcon: return ElementKind::Icon;
    // Reached only for the static-image kind, since scene_from_tree rejects every other kind
    // outside the three before calling.
    default: return ElementKind::StaticImage;
    }
}

}  // namespace

Result<Scene> scene_from_tree(const panel::ElementTree& tree, ModuleBitmaps& bitmaps) {
    Scene scene;
    for (const panel::ElementView& view : tree.elements) {
        if (view.kind != gauge::kElementStaticImage && view.kind != gauge::kElementNeedle &&
            view.kind != gauge::kElementIcon)
            return std::unexpected(Error{ErrorKind::malformed, "element " + std::to_string(view.index) + ": kind " +
                                         std::to_string(view.kind) + " cannot be drawn"});
        Element e;
        e.kind = kind_of(view.kind);
        e.resource_id = view.resource_id;
        e.position = {view.position.x, view.position.y};
        e.pivot = {view.pivot.x, view.pivot.y};
        // A failure that hides the element hides it as its hidden flag would.
        e.draw_flags = view.draw_flags | (view.failed.hide ? std::uint32_t{gauge::kDrawHidden} : 0u);
        e.value = view.last_result;
        // When there is no callback result, update is 0 and the element has a source, the source
        // variable's value is drawn instead; otherwise the callback result stands even if empty.
        if (!e.value && view.update == 0 && view.has_source) e.value = view.source_value;

        std::uint64_t pictures = 1;
        if (e.kind == ElementKind::Icon) {
            e.switch_mode = view.switch_mode;
            e.picture_count = view.picture_count;
            e.scale = view.scale;
            e.offset = view.offset;
            pictures = view.picture_count;
            if (pictures > kMaxIconPictures)
                return std::unexpected(Error{ErrorKind::malformed, "element " + std::to_string(view.index) + ": " + std::to_string(pictures) +
                                             " pictures, more than the " + std::to_string(kMaxIconPictures) +
                                             " an icon may have"});
        }
        for (std::uint64_t n = 0; n < pictures; ++n) {
            // Picture n of an icon is resource id + n, summed in 64 bits: id 0xFFFFFFFE with 3
            // pictures reaches 0x100000000 on the third and fails.
            const std::uint64_t id = std::uint64_t(view.resource_id) + n;
            if (id > 0xFFFFFFFFu)
                return std::unexpected(Error{ErrorKind::malformed, "element " + std::to_string(view.index) +
                                             ": picture ids run past 0xFFFFFFFF"});
            auto bitmap = bitmaps.get(static_cast<std::uint32_t>(id));
            if (!bitmap) return std::unexpected(bitmap.error());
            e.bitmaps.push_back(std::move(*bitmap));
        }
        for (const gauge::NonlinearityRow& row : view.table)
            e.table.push_back({{row.point.x, row.point.y}, row.value});
        scene.elements.push_back(std::move(e));
    }
    // An icon root with a picture count of 0 has no bitmaps, so it also fails here.
    if (scene.elements.empty() || scene.elements.front().bitmaps.empty())
        return std::unexpected(Error{ErrorKind::malformed, "the gauge has no root bitmap to draw on"});
    scene.width = scene.elements.front().bitmaps.front()->width;
    scene.height = scene.elements.front().bitmaps.front()->height;
    return scene;
}

Result<Frame> draw_gauge(const panel::ElementTree& tree, ModuleBitmaps& bitmaps) {
    auto scene = scene_from_tree(tree, bitmaps);
    if (!scene) return std::unexpected(scene.error());
    return render(*scene);
}

}  // namespace panelhost::render
