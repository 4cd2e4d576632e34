// Everything a module file and its records say, as one JSON document:
// exports, imports, Linkage and ImportTable, each gauge's header, element
// tree (with each element's failure records) and mouse areas (with what
// each area takes, its cursor, event and handler), the module variables one pre-update looks up, the
// tokens read, the bitmaps and the version resource. Module text goes in
// through json::put_text (escaped, raw bytes as hex).
#include "base/hex.h"
#include "inspect/inspect.h"

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include "coverage/report.h"
#include "panel/host.h"
#include "records/names.h"

namespace panelhost::inspect {

namespace {

using json::Json;
using json::put_text;



Json element_json(const panel::ElementView& e) {
    Json j = {{"index", e.index}, {"depth", e.depth}, {"address", hex(e.address, 8)},
              {"parent", e.parent ? Json(*e.parent) : Json(nullptr)}, {"kind", e.kind},
              {"kind_name", records::element_kind_name(e.kind)}, {"resource_id", hex(e.resource_id, 8)},
              {"position", {e.position.x, e.position.y}}, {"pivot", {e.pivot.x, e.pivot.y}},
              {"draw_flags", hex(e.draw_flags, 8)}, {"failures", hex(e.failures, 8)}, {"children", e.children}};
    Json failures = Json::array();
    for (const auto& f : e.failure_list)
        failures.push_back({{"key", f.key}, {"action", f.action}, {"action_name", records::failure_action_name(f.action)}});
    j["failure_records"] = failures;
    if (e.has_source) {
        j["source_token"] = e.source_token;
        j["callback"] = hex(e.update, 8);
    }
    if (e.kind == gauge::kElementNeedle) {
        Json rows = Json::array();
        for (const auto& r : e.table) rows.push_back({{"point", {r.point.x, r.point.y}}, {"value", json::value(r.value)}});
        j["table"] = rows;
    }
    if (e.kind == gauge::kElementIcon) {
        j["switch_mode"] = e.switch_mode;
        j["picture_count"] = e.picture_count;
        j["scale"] = json::value(e.scale);
        j["offset"] = e.offset;
    }
    return j;
}

Json bitmaps_json(const pe::Image& image) {
    Json list = Json::array();
    for (const auto& r : image.resources()) {
        if (r.type.number != pe::kResourceBitmap) continue;
        Json b = Json::object();
        if (r.id.number)
            b["id"] = hex(*r.id.number, 8);
        else
            put_text(b, "id", r.id.name);
        b["language"] = r.language;
        b["size"] = r.size;
        // BITMAPINFOHEADER: size, width, height, planes, bits per pixel.
        if (r.bytes.size() >= 16) {
            std::int32_t w = 0, h = 0;
            std::uint16_t bpp = 0;
            std::memcpy(&w, r.bytes.data() + 4, 4);
            std::memcpy(&h, r.bytes.data() + 8, 4);
            std::memcpy(&bpp, r.bytes.data() + 14, 2);
            b["width"] = w;
            b["height"] = h;
            b["bits_per_pixel"] = bpp;
        }
        list.push_back(b);
    }
    return list;
}

Json version_json(const pe::Image& image) {
    auto v = image.version_info();
    if (!v) return nullptr;
    auto ver = [](std::uint32_t ms, std::uint32_t ls) {
        return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    };
    Json tables = Json::array();
    for (const auto& t : v->string_tables) {
        Json strings = Json::array();
        for (const auto& [k, s] : t.strings) {
            Json entry = Json::object();
            put_text(entry, "key", k);
            put_text(entry, "value", s);
            strings.push_back(std::move(entry));
        }
        Json table = Json::object();
        put_text(table, "key", t.key);
        table["strings"] = std::move(strings);
        tables.push_back(std::move(table));
    }
    Json translations = Json::array();
    for (const auto& [lang, cp] : v->translations) translations.push_back({hex(lang, 8), hex(cp, 8)});
    return {{"file_version", ver(v->file_version_ms, v->file_version_ls)},
            {"product_version", ver(v->product_version_ms, v->product_version_ls)},
            {"flags_mask", hex(v->flags_mask, 8)}, {"flags", hex(v->flags, 8)}, {"file_os", hex(v->file_os, 8)},
            {"file_type", v->file_type}, {"file_subtype", v->file_subtype},
            {"file_date", {v->file_date_ms, v->file_date_ls}}, {"string_tables", tables},
            {"translations", translations}};
}

// Where a handler lies: its RVA in the module and the function it is in
// (with the offset when not at its entry), from the module's DWARF.
Json handler_json(std::uint32_t address, const panel::GaugeModule& module,
                  const std::vector<debuginfo::Function>& functions) {
    Json j = {{"address", hex(address, 8)}, {"rva", nullptr}, {"symbol", nullptr}};
    if (address < module.handle() || address - module.handle() >= module.module().size) return j;
    const std::uint32_t rva = address - module.handle();
    j["rva"] = hex(rva, 8);
    const debuginfo::Function* in = nullptr;
    for (const auto& f : functions)
        if (f.rva <= rva && (!in || f.rva > in->rva)) in = &f;
    if (in) {
        std::string symbol = in->name;
        if (in->rva != rva) symbol += fmt::format("+{:#x}", rva - in->rva);
        put_text(j, "symbol", symbol);
    }
    return j;
}

// The report, loading the module with `load` into a host of its own; the
// module file, when there is one, gives the handlers' symbols.
Result<Json> build(const std::string& file_name, const Options& options,
                   const std::function<Result<panel::GaugeModule*>(panel::Host&)>& load,
                   const std::optional<std::filesystem::path>& module_file) {
    // An empty library folder: the sound library stays absent, so one
    // pre-update shows the module-variable look-ups and nothing else.
    auto host = panel::Host::create({.libraries = std::make_shared<win::MemoryFolder>("no library folder"),
                                     .timeout = options.timeout});
    if (!host) return std::unexpected(host.error());
    trace::MemorySink events;
    (*host)->trace().attach(&events);
    if (options.trace) (*host)->trace().attach(options.trace);
    auto module = load(**host);
    if (!module) return std::unexpected(module.error());
    auto& m = **module;
    const auto& image = m.image();

    Json out = Json::object();
    put_text(out, "file", file_name);
    put_text(out, "export_name", image.export_module_name());
    Json exports = Json::array();
    for (const auto& e : image.exports()) {
        Json x = Json::object();
        put_text(x, "name", e.name);
        x["ordinal"] = e.ordinal;
        x["rva"] = hex(e.rva, 8);
        if (e.forwarder)
            put_text(x, "forwarder", *e.forwarder);
        else
            x["forwarder"] = nullptr;
        exports.push_back(std::move(x));
    }
    out["exports"] = exports;
    Json imports = Json::array();
    for (const auto& i : image.imports()) {
        Json x = Json::object();
        put_text(x, "dll", i.dll);
        if (i.by_ordinal)
            x["name"] = i.ordinal;
        else
            put_text(x, "name", i.name);
        imports.push_back(std::move(x));
    }
    out["imports"] = imports;

    const auto& l = m.linkage_record();
    Json gauges_list = Json::array();
    for (auto g : m.gauges()) gauges_list.push_back(hex(g, 8));
    out["linkage"] = {{"address", hex(m.linkage(), 8)}, {"module_id", hex(l.module_id, 8)},
                      {"module_init", hex(l.module_init, 8)}, {"module_deinit", hex(l.module_deinit, 8)},
                      {"flags", l.flags}, {"priority", l.priority}, {"version", hex(l.version, 8)},
                      {"gauges", gauges_list}};
    auto table = (*host)->machine().read_as<gauge::guest::ImportTable>(m.import_table());
    if (!table) return std::unexpected(table.error());
    Json entries = Json::array();
    for (const auto& e : table->entries) entries.push_back({{"id", hex(e.id, 8)}, {"ref", hex(e.ref, 8)}});
    out["import_table"] = {{"address", hex(m.import_table(), 8)}, {"entries", entries}};

    // The functions of the module, for its handlers' symbols; a module
    // without DWARF (or with a debug copy that cannot be read) names none.
    std::vector<debuginfo::Function> functions;
    if (module_file)
        if (auto found = coverage::module_functions(*module_file)) functions = std::move(*found);
    Json gauges = Json::array();
    for (auto address : m.gauges()) {
        auto view = (*host)->gauge_view(address);
        if (!view) return std::unexpected(view.error());
        auto tree = (*host)->read_tree(address);
        if (!tree) return std::unexpected(tree.error());
        const auto& h = view->header;
        Json g = {{"address", hex(address, 8)}, {"header_version", h.header_version}};
        put_text(g, "name", view->name);
        g["element_list"] = hex(h.elements, 8);
        g["callback"] = hex(h.callback, 8);
        g["user_data"] = h.user_data;
        g["mouse_rect_list"] = hex(h.mouse_rects, 8);
        g["default_size_mm"] = h.default_size_mm;
        g["flags"] = h.flags;
        g["size"] = {h.size_x, h.size_y};
        Json elements = Json::array();
        for (const auto& e : tree->elements) elements.push_back(element_json(e));
        g["elements"] = elements;
        Json rects = Json::array();
        for (const auto& r : view->mouse_rects) {
            const auto& rec = r.record;
            Json rect = {{"type", rec.type}, {"type_name", records::mouse_type_name(rec.type)},
                         {"box", {rec.box.x, rec.box.y, rec.box.width, rec.box.height}}, {"cursor", rec.cursor},
                         {"help_id", rec.help_id}, {"mouse_flags", rec.mouse_flags}, {"event_id", rec.event_id},
                         {"function", hex(rec.function, 8)}, {"data", hex(rec.data, 8)}};
            if (r.tooltip)
                put_text(rect, "tooltip", *r.tooltip);
            else
                rect["tooltip"] = nullptr;
            // An area: where it lies, what it takes, how it looks, what it calls.
            if (rec.type == gauge::kMouseParent || rec.type == gauge::kMouseChild) {
                rect["parent"] = r.parent ? Json(*r.parent) : Json(nullptr);
                rect["whole_gauge"] = r.whole_gauge;
                rect["actions"] = records::mouse_flag_names(rec.mouse_flags);
                rect["cursor_name"] = records::cursor_name(rec.cursor);
                rect["event"] = rec.event_id ? Json(hex(rec.event_id, 8)) : Json(nullptr);
                rect["handler"] = rec.function ? handler_json(rec.function, m, functions) : Json(nullptr);
            }
            rects.push_back(std::move(rect));
        }
        g["mouse_rects"] = rects;
        gauges.push_back(g);
    }
    out["gauges"] = gauges;

    // ModuleVars: no record points at them. One pre-update (after the
    // panel-services table is in place) makes the module look each one up.
    Json vars = Json::array();
    if (!m.gauges().empty()) {
        events.records.clear();
        auto& h = **host;
        auto g = h.add_instance(m);
        if (g && h.write_import_table(m) && h.send(**g, gauge::kServicePreUpdate)) {
            for (const auto& e : events.all<trace::PanelService>()) vars.push_back(e.token);
        } else {
            out["module_vars_error"] = "the pre-update did not complete";
        }
    }
    out["module_vars"] = vars;

    // Every token the gauges read, and where: an element's own source, or
    // a module variable the gauge looks up itself (token 0 is no variable).
    Json tokens = Json::array();
    const auto add_reader = [&](std::uint32_t token, Json reader) {
        if (token == 0) return;
        for (auto& t : tokens)
            if (t["token"] == token) return t["read_by"].push_back(std::move(reader));
        tokens.push_back({{"token", token}, {"read_by", Json::array({std::move(reader)})}});
    };
    for (std::size_t g = 0; g < m.gauges().size(); ++g)
        if (auto tree = (*host)->read_tree(m.gauges()[g]))
            for (const auto& e : tree->elements)
                if (e.has_source)
                    add_reader(e.source_token, fmt::format("gauge {} element {} ({}) source", g, e.index, records::element_kind_name(e.kind)));
    for (const auto& v : vars) add_reader(v.get<std::uint32_t>(), "module variable");
    out["tokens"] = tokens;
    out["bitmaps"] = bitmaps_json(image);
    out["version"] = version_json(image);
    return out;
}

}  // namespace

Result<Json> report(const std::filesystem::path& file, const Options& options) {
    return build(file.filename().string(), options, [&](panel::Host& host) { return host.load_module(file); }, file);
}

Result<Json> report(std::string name, std::vector<std::uint8_t> bytes, const Options& options) {
    const std::string file_name = name;
    return build(
        file_name, options, [&](panel::Host& host) { return host.load_module(std::move(name), std::move(bytes)); },
        std::nullopt);
}

}  // namespace panelhost::inspect
