/*
 * Turns the runner's State into the JSON object the page reads, with one helper for each nested
 * struct. Boxes become [x, y, width, height] arrays, ids and flags become eight-digit hex strings,
 * and doubles the page parses as text go through format_double. The gauge name, tooltips, faults
 * and several messages pass through text::escape. Values that are absent become JSON null rather
 * than empty or zero.
 */
#include "serve/state.h"

#include "base/hex.h"
#include "base/strings.h"
#include "records/names.h"
#include "text/untrusted.h"

namespace panelhost::serve {

namespace {

using json::Json;

Json box(const window::Box& b) { return Json::array({b.x, b.y, b.width, b.height}); }

// Module text, or null.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(text::escape(*s)) : Json(nullptr); }
// The two overloads differ on the empty string. The optional one gives null only when no value is
// held, so a present empty string becomes "". This one treats empty as none, which suits fields
// such as a token's unit.
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(text::escape(s)); }

// The result is a string in format_double's form, not a JSON number, and is null when the element
// has none.
Json element(const ElementState& e) {
    return {{"index", e.index},
            {"kind", records::element_kind_name(e.kind)},
            {"id", hex(e.resource_id, 8)},
            {"token", e.token ? Json(*e.token) : Json(nullptr)},
            {"result", e.result ? Json(format_double(*e.result)) : Json(nullptr)},
            {"flags", hex(e.draw_flags, 8)},
            {"flag_names", Json(records::draw_flag_names(e.draw_flags))}};
}

Json area(const AreaState& a) {
    return {{"index", a.index},
            {"box", box(a.box)},
            {"cursor", a.cursor},
            {"cursor_name", records::cursor_name(a.cursor)},
            {"actions", Json(records::mouse_flag_names(a.actions))},
            {"tooltip", text_or_null(a.tooltip)}};
}

Json gauge(const GaugeState& g) {
    Json elements = Json::array();
    for (const auto& e : g.elements) elements.push_back(element(e));
    Json areas = Json::array();
    for (const auto& a : g.areas) areas.push_back(area(a));
    return {{"label", g.label},
            {"module", g.module},
            {"gauge", text::escape(g.gauge)},
            {"box", box(g.box)},
            {"tooltip", text_or_null(g.tooltip)},
            {"tooltip_area", box(g.tooltip_area)},
            {"fault", text_or_null(g.fault)},
            {"elements", std::move(elements)},
            {"areas", std::move(areas)}};
}

// step is written only when range is set too, so the JSON keeps the two together: a step without a
// range becomes null.
Json token(const TokenState& t) {
    return {{"token", t.token},
            {"name", t.name ? Json(*t.name) : Json(nullptr)},
            {"unit", text_or_null(t.unit)},
            {"description", text_or_null(t.description)},
            {"range", t.range ? Json::array({t.range->low, t.range->high}) : Json(nullptr)},
            {"step", t.range && t.step ? Json(*t.step) : Json(nullptr)},
            {"value", format_double(t.value)}};
}

}  // namespace

// Every list keeps its vector's order, so the page sees gauges, tokens and failures in the order
// the runner filled them.
Json to_json(const State& state) {
    Json gauges = Json::array();
    for (const auto& g : state.gauges) gauges.push_back(gauge(g));
    Json tokens = Json::array();
    for (const auto& t : state.tokens) tokens.push_back(token(t));
    // Each failure becomes an object: the key number, whether it is switched on, and the texts
    // that name it.
    Json failures = Json::array();
    for (const auto& f : state.failures)
        failures.push_back({{"key", f.key}, {"on", f.on}, {"named_by", Json(f.named_by)}});
    const PointerState& p = state.pointer;
    Json pointer = {{"request", p.request},
                    {"outcome", text::escape(p.outcome)},
                    {"failed", p.failed},
                    {"error", text_or_null(p.error)}};
    const RecordingState& r = state.recording;
    Json recording = {{"on", r.on},
                      {"from_cycle", r.from_cycle},
                      {"ready", r.ready},
                      {"stopped", text_or_null(r.stopped)},
                      {"file", text_or_null(r.file)},
                      {"file_error", text_or_null(r.file_error)}};
    // Stays JSON null unless the state holds a PlaybackState, so this field alone marks a
    // --timeline session.
    Json playback = nullptr;
    if (const auto& p = state.playback)
        playback = {{"start", p->start},         {"end", p->end},     {"position", p->position},
                    {"playing", p->playing},     {"speed", p->speed}, {"actions_run", p->actions_run},
                    {"actions", p->actions}};
    // One buffer serves every record; it is cleared before each encode so each pushed string holds
    // only that record's line, kept as a JSON string and not parsed into an object.
    Json trace = Json::array();
    std::string line;
    for (const auto& record : state.trace) {
        line.clear();
        trace::encode(record, line);
        trace.push_back(line);
    }
    return {{"title", state.title},
            {"rate", state.rate},
            {"frame", state.frame},
            {"cycle", state.cycle},
            {"applied", state.applied},
            {"width", state.width},
            {"height", state.height},
            {"reloads", state.reloads},
            {"paused", state.paused},
            {"reload_error", text_or_null(state.reload_error)},
            {"error", text_or_null(state.error)},
            {"gauges", std::move(gauges)},
            {"tokens", std::move(tokens)},
            {"failures", std::move(failures)},
            {"pointer", std::move(pointer)},
            {"recording", std::move(recording)},
            {"playback", std::move(playback)},
            {"trace", std::move(trace)}};
}

}  // namespace panelhost::serve
