/*
 * Reads a gauge module's stored records without running it, in a fixed chain: the exports give the
 * Linkage and ImportTable addresses, Linkage gives the gauge header, and the header gives the
 * element tree and the mouse-area list. read_static_gauge calls the readers in that order, and
 * each later reader returns early when an earlier one left its optional empty, so a break stops
 * only what lies beyond it. Problems are never fatal here: each is kept as an error or warning in
 * the StaticGauge bucket of the record it concerns.
 */
#include "validate/static_gauge.h"

#include "records/walker.h"
#include "render/module_bitmaps.h"

#include <fmt/format.h>
#include <set>

namespace panelhost::validate {
namespace {

namespace g = gauge;
namespace gg = gauge::guest;

using records::element_kind_name;

void error(std::vector<Finding>& to, std::string what) { to.push_back({Severity::error, std::move(what)}); }
void warn(std::vector<Finding>& to, std::string what) { to.push_back({Severity::warning, std::move(what)}); }

// An empty export module name is not compared with the file name. Linkage and ImportTable must
// each be exported by name and not forwarded; otherwise an error is kept and their address stays
// unset, which later makes read_linkage or read_import_table do nothing.
void read_exports(const pe::Image& image, StaticGauge& out, std::string_view file_name) {
    if (!image.export_module_name().empty() && image.export_module_name() != file_name)
        warn(out.export_problems, fmt::format("the export table names the module \"{}\", the file is \"{}\"",
                                              image.export_module_name(), file_name));
    for (const char* name : {"Linkage", "ImportTable"}) {
        const pe::Export* e = image.find_export(name);
        if (e == nullptr) {
            error(out.export_problems, fmt::format("no export named \"{}\"", name));
            continue;
        }
        if (e->forwarder) {
            error(out.export_problems, fmt::format("\"{}\" is forwarded to {}, not a record of the module", name, *e->forwarder));
            continue;
        }
        // Exports hold RVAs, and the records are addressed by VA: an image base of 0x10000000 and
        // an RVA of 0x3000 give 0x10003000.
        const std::uint32_t va = image.image_base() + e->rva;
        (std::string_view(name) == "Linkage" ? out.linkage_va : out.import_table_va) = va;
    }
    // Every other export, named or ordinal-only, draws only a warning.
    for (const pe::Export& e : image.exports()) {
        if (e.name == "Linkage" || e.name == "ImportTable") continue;
        warn(out.export_problems, fmt::format("further export {} (ordinal {}): the host reaches a module only through Linkage and ImportTable",
                                              e.name.empty() ? "by ordinal" : "\"" + e.name + "\"", e.ordinal));
    }
}

// The section is looked up by the start address, while `contains` checks all `size` bytes. So a
// record that starts in a section but runs past the image is still reported as not lying inside
// it.
void check_data_export(const ImageMemory& memory, std::string_view name, std::uint32_t va, std::size_t size,
                       std::vector<Finding>& problems) {
    const pe::Section* s = memory.section_at(va);
    if (s == nullptr || !memory.contains(va, size)) {
        error(problems, fmt::format("{} at {} does not lie wholly inside a section of the image", name, memory.describe(va)));
    } else if (s->executable()) {
        error(problems, fmt::format("{} at {} lies in executable code; it must be exported as data", name, memory.describe(va)));
    }
}

void read_linkage(const ImageMemory& memory, StaticGauge& out) {
    if (!out.linkage_va) return;
    const std::uint32_t va = *out.linkage_va;
    auto& p = out.linkage_problems;
    check_data_export(memory, "Linkage", va, sizeof(gg::Linkage), p);
    // The read happens even after check_data_export reported a problem. Only a failed read, which
    // leaves the optional empty, stops the remaining checks.
    out.linkage = memory.read<gg::Linkage>(va);
    if (!out.linkage) return;
    const gg::Linkage& l = *out.linkage;
    if (l.module_id != g::kModuleId)
        error(p, fmt::format("module id {:#x}, expected {:#x}", l.module_id, g::kModuleId));
    if (l.version != g::kModuleVersion)
        error(p, fmt::format("module version {:#x}, expected {:#x}", l.version, g::kModuleVersion));
    for (auto [hook, addr] : {std::pair{"module-initialise hook", l.module_init}, {"module-deinitialise hook", l.module_deinit}}) {
        if (!memory.in_code(addr))
            error(p, fmt::format("{} {} is not in the module's executable code", hook, memory.describe(addr)));
    }
    // The gauge table must hold exactly one header address followed by a null end. A null first
    // entry also keeps read_header from running.
    if (l.gauges[0] == 0) {
        error(p, "the gauge table's first entry is null: no gauge is registered");
    } else if (l.gauges[1] != 0) {
        error(p, fmt::format("the gauge table's second entry is {}, expected the null end after exactly one gauge header",
                             memory.describe(l.gauges[1])));
    }
}

void read_import_table(const ImageMemory& memory, StaticGauge& out) {
    if (!out.import_table_va) return;
    auto& p = out.import_table_problems;
    check_data_export(memory, "ImportTable", *out.import_table_va, sizeof(gg::ImportTable), p);
    out.import_table = memory.read<gg::ImportTable>(*out.import_table_va);
    if (!out.import_table) return;
    const gg::ImportTable& t = *out.import_table;
    // The table must be the panel-services entry followed by the {0, null} end marker. A non-null
    // stored reference draws only a warning, because the host overwrites it.
    if (t.entries[0].id != g::kImportPanelServices)
        error(p, fmt::format("first entry's id {:#x}, expected {:#x} (the panel-services table)", t.entries[0].id, g::kImportPanelServices));
    if (t.entries[0].ref != 0)
        warn(p, fmt::format("first entry's reference is {:#x} as stored, expected null until the host writes it", t.entries[0].ref));
    if (t.entries[1].id != 0 || t.entries[1].ref != 0)
        error(p, fmt::format("second entry is {{{:#x}, {:#x}}}, expected the end marker {{0, null}}", t.entries[1].id, t.entries[1].ref));
    if (!memory.in_writable(*out.import_table_va))
        error(p, fmt::format("ImportTable at {} is not writable, but the host writes its table address there",
                             memory.describe(*out.import_table_va)));
}

void read_header(const ImageMemory& memory, StaticGauge& out, std::string_view file_stem) {
    // A null first gauge entry has already been reported by read_linkage, so nothing more is said
    // here.
    if (!out.linkage || out.linkage->gauges[0] == 0) return;
    auto& p = out.header_problems;
    out.header_va = out.linkage->gauges[0];
    out.header = memory.read<gg::GaugeHeader>(out.header_va);
    if (!out.header) {
        error(p, fmt::format("the gauge header at {} does not lie inside the image", memory.describe(out.header_va)));
        return;
    }
    const gg::GaugeHeader& h = *out.header;
    if (h.header_version != g::kGaugeHeaderVersion)
        error(p, fmt::format("header version {}, expected {}", h.header_version, g::kGaugeHeaderVersion));
    // A null name pointer becomes nullopt and is reported in the same way as an unreadable or
    // unterminated string.
    out.name = h.name == 0 ? std::nullopt : memory.c_string(h.name);
    if (!out.name) {
        error(p, fmt::format("the gauge name at {} is not a zero-terminated string inside the image", memory.describe(h.name)));
    } else if (out.name->empty()) {
        error(p, "the gauge name is empty");
    } else if (*out.name != file_stem) {
        warn(p, fmt::format("gauge name \"{}\" differs from the file name \"{}\"", *out.name, file_stem));
    }
    if (!memory.in_code(h.callback))
        error(p, fmt::format("gauge callback {} is not in the module's executable code", memory.describe(h.callback)));
    // Only the 32-bit word at `elements` is probed here. read_tree later reads that same word as
    // the root address and stays silent when it cannot.
    if (h.elements == 0 || !memory.read<std::uint32_t>(h.elements))
        error(p, fmt::format("the element list at {} cannot be read", memory.describe(h.elements)));
    if (!memory.in_writable(out.header_va))
        warn(p, fmt::format("the gauge header at {} is not writable; the host keeps its own fields there",
                            memory.describe(out.header_va)));
}

// The list itself is read by the record walker, whose problems are the
// tree's; a missing one is only unusual.
void check_failure_list(const std::string& who, std::uint32_t va, std::vector<Finding>& p) {
    if (va == 0) warn(p, fmt::format("{} has no failure list", who));
}

// What the validator checks of one element beyond the walk: where it lies,
// its stored flags, its own header reference, its failure list, its update
// callback and its kind's fields.
void check_element(const ImageMemory& memory, const records::WalkedElement& w, std::uint32_t header_va,
                   StaticElement& e, std::vector<Finding>& p) {
    const gg::ElementHeader& h = w.header;
    e.address = w.address;
    e.header = h;
    const std::string who = fmt::format("{} element at {:#x}", element_kind_name(h.kind), w.address);
    if (!memory.in_writable(w.address))
        error(p, fmt::format("{} lies in read-only memory ({}); the host writes its draw flags and values in place",
                             who, memory.describe(w.address)));
    // Only bits outside g::kKnownDrawFlags are reported. The message lists the values those known
    // bits are expected to be.
    if ((h.draw_flags & ~g::kKnownDrawFlags) != 0)
        error(p, fmt::format("{} is stored with draw flags {:#x}: bits {:#x} are none of the known 0x1, 0x2, 0x4, 0x80, 0x40000000",
                             who, h.draw_flags, h.draw_flags & ~g::kKnownDrawFlags));
    if (h.gauge != header_va)
        warn(p, fmt::format("{} refers to gauge header {:#x}, not its own {:#x}", who, h.gauge, header_va));
    check_failure_list(who, h.failures, p);

    // A missing update callback draws a warning, while one outside executable code is an error.
    auto check_update = [&](std::uint32_t update) {
        if (update == 0)
            warn(p, fmt::format("{} has no update callback; the host shows its unrefreshed source value", who));
        else if (!memory.in_code(update))
            error(p, fmt::format("{}'s update callback {} is not in the module's executable code", who, memory.describe(update)));
    };
    if (w.needle) {
        const gg::NeedleElement& n = *w.needle;
        e.source_token = n.source.token;
        e.update = n.update;
        e.table = n.table;
        e.table_rows = n.table_rows;
        check_update(n.update);
        // Zero rows is an error. The range check runs only for counts up to
        // records::kMaxTableRows, and it multiplies in 64 bits so the product cannot wrap: 3 rows
        // check 3 * sizeof(g::NonlinearityRow) bytes from `table`.
        if (n.table_rows == 0)
            error(p, fmt::format("{} has a non-linearity table of no rows", who));
        else if (n.table_rows <= records::kMaxTableRows &&
                 !memory.contains(n.table, std::uint64_t(n.table_rows) * sizeof(g::NonlinearityRow)))
            error(p, fmt::format("{}'s non-linearity table of {} rows at {} runs outside the image", who, n.table_rows,
                                 memory.describe(n.table)));
    }
    if (w.icon) {
        const gg::IconElement& i = *w.icon;
        e.source_token = i.source.token;
        e.update = i.update;
        e.picture_count = i.picture_count;
        check_update(i.update);
        // An out-of-range count is zeroed in the element, so bitmaps() then yields no ids for it.
        if (i.picture_count == 0 || i.picture_count > render::kMaxIconPictures) {
            error(p, fmt::format("{} has {} pictures (1 to {})", who, i.picture_count, render::kMaxIconPictures));
            e.picture_count = 0;
        }
    }
}

void read_tree(const ImageMemory& memory, StaticGauge& out) {
    if (!out.header) return;
    auto& p = out.tree_problems;
    // An unreadable word has already been reported by read_header. A readable null word is an
    // error reported here instead.
    auto root = memory.read<std::uint32_t>(out.header->elements);
    if (!root) return;  // reported with the header
    if (*root == 0) {
        error(p, "the element list's entry is null: the gauge has no root element");
        return;
    }
    const records::ElementWalk walk = records::walk_elements(memory, *root);
    // The walker's own problems are all kept as tree errors, alongside those that check_element
    // adds.
    for (const records::Problem& problem : walk.problems) error(p, problem.what);
    for (const records::WalkedElement& w : walk.elements) {
        StaticElement e;
        // The walker gives the parent as an index into walk.elements. It is stored as that
        // element's address, which needs the parent's entry to exist in the same walk, and 0 marks
        // the root.
        e.parent = w.parent ? walk.elements[*w.parent].address : 0;
        check_element(memory, w, out.header_va, e, p);
        out.elements.push_back(e);
    }
    // The first walked element is the root. Any kind other than a static image is unusual but not
    // wrong.
    if (!out.elements.empty() && out.elements.front().header.kind != g::kElementStaticImage)
        warn(p, fmt::format("the root element is a {}, not a static image", element_kind_name(out.elements.front().header.kind)));
    // The elements walked so far are kept even when the walk could not reach its end.
    out.tree_complete = walk.complete;
}

void read_mouse_rects(const ImageMemory& memory, StaticGauge& out) {
    // A null mouse-rect pointer means the gauge has no mouse areas, so it is not a problem.
    if (!out.header || out.header->mouse_rects == 0) return;
    const records::MouseWalk walk = records::walk_mouse_rects(memory, out.header->mouse_rects);
    for (const records::Problem& problem : walk.problems) error(out.mouse_problems, problem.what);
    for (const records::WalkedMouseRect& r : walk.rects) {
        out.mouse_rects.push_back(r.record);
        // Only the first tooltip met in walking order is kept.
        if (r.tooltip && !out.tooltip) out.tooltip = r.tooltip;
    }
}

}  // namespace

// An icon loads picture_count consecutive ids starting at resource_id, so 100 with 3 pictures
// gives 100, 101 and 102. A zeroed count gives none, and every other kind loads its single
// resource_id.
std::vector<std::uint32_t> StaticElement::bitmaps() const {
    std::vector<std::uint32_t> ids;
    const std::uint32_t count = header.kind == gauge::kElementIcon ? picture_count : 1;
    for (std::uint32_t n = 0; n < count; ++n) ids.push_back(header.resource_id + n);
    return ids;
}

StaticGauge read_static_gauge(const pe::Image& image, const ImageMemory& memory, std::string_view file_name) {
    StaticGauge out;
    // If the name has no '.', rfind returns npos and the stem is the whole name. "Alt.v2.gau"
    // gives "Alt.v2".
    const std::string_view file_stem = file_name.substr(0, file_name.rfind('.'));
    // The order matters: each reader uses what the ones before it stored in `out`.
    read_exports(image, out, file_name);
    read_linkage(memory, out);
    read_import_table(memory, out);
    read_header(memory, out, file_stem);
    read_tree(memory, out);
    read_mouse_rects(memory, out);
    return out;
}

}  // namespace panelhost::validate
