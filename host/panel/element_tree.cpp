// Reading a gauge's records out of guest memory: the element tree in
// drawing order and the gauge header with its mouse-area list, through the
// one record walker (host/records/walker.h). Any problem the walk meets is
// an error naming the record.
#include "panel/host.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "records/walker.h"

namespace panelhost::panel {

namespace guest = gauge::guest;

namespace {

// Copies one walked record into the host's view, with index as its position in drawing order.
// Needle fields are taken first, then icon fields. An element that is neither leaves has_source
// false and the source fields at their defaults. Only needles give the table; only icons give
// switch mode, picture count, offset and scale.
ElementView view_of(const records::WalkedElement& w, std::size_t index) {
    ElementView e;
    e.index = index;
    e.address = w.address;
    e.parent = w.parent;
    e.children = w.children;
    e.depth = w.depth;
    e.kind = w.header.kind;
    e.resource_id = w.header.resource_id;
    e.position = w.header.position;
    e.pivot = w.header.pivot;
    e.draw_flags = w.header.draw_flags;
    e.failures = w.header.failures;
    e.failure_list = w.failures;
    if (w.needle) {
        e.has_source = true;
        e.source_token = w.needle->source.token;
        e.source_value = w.needle->source.value;
        e.update = w.needle->update;
        e.table = w.table;
    } else if (w.icon) {
        e.has_source = true;
        e.source_token = w.icon->source.token;
        e.source_value = w.icon->source.value;
        e.update = w.icon->update;
        e.switch_mode = w.icon->switch_mode;
        e.picture_count = w.icon->picture_count;
        e.offset = w.icon->offset;
        e.scale = w.icon->scale;
    }
    return e;
}

}  // namespace

Result<ElementTree> Host::read_tree(std::uint32_t header) const {
    auto h = machine_->read_as<guest::GaugeHeader>(header);
    if (!h) return fail(ErrorKind::malformed, fmt::format("cannot read the gauge header at {}", hex(header, 8)));
    // A header whose element pointer is zero yields an empty tree, not an error.
    if (!h->elements) return ElementTree{};
    // The element list has one entry, the root; the host takes entry 0.
    auto root = machine_->read_as<std::uint32_t>(h->elements);
    if (!root) return fail(ErrorKind::malformed, fmt::format("cannot read the element list at {}", hex(h->elements, 8)));
    // The walk starts at the root and collects every element it reaches, plus any problems it
    // meets.
    const records::ElementWalk walk = records::walk_elements(records::MachineMemory(*machine_), *root);
    // Only the first problem is reported, and no partial tree is returned.
    if (!walk.problems.empty()) return fail(ErrorKind::malformed, walk.problems.front().what);
    ElementTree tree;
    // The view's index is the element's position in the walk, which the instance later uses as its
    // slot number.
    for (std::size_t i = 0; i < walk.elements.size(); ++i) tree.elements.push_back(view_of(walk.elements[i], i));
    return tree;
}

Result<GaugeView> Host::gauge_view(std::uint32_t header) const {
    GaugeView v;
    v.address = header;
    auto h = machine_->read_as<guest::GaugeHeader>(header);
    if (!h) return fail(ErrorKind::malformed, fmt::format("cannot read the gauge header at {}", hex(header, 8)));
    v.header = *h;
    // A zero name pointer leaves the name empty. A name that cannot be read within
    // records::kMaxText fails the whole view.
    if (h->name) {
        auto name = machine_->read_string(h->name, records::kMaxText);
        if (!name) return fail(ErrorKind::malformed, "cannot read the gauge name: " + name.error().message);
        v.name = *name;
    }
    const records::MouseWalk walk = records::walk_mouse_rects(records::MachineMemory(*machine_), h->mouse_rects);
    // As with the tree, one bad mouse record refuses the whole view rather than listing the rects
    // before it.
    if (!walk.problems.empty()) return fail(ErrorKind::malformed, walk.problems.front().what);
    for (const auto& r : walk.rects)
        v.mouse_rects.push_back(MouseRectView{r.address, r.record, r.tooltip, r.parent, r.whole_gauge});
    return v;
}

}  // namespace panelhost::panel
