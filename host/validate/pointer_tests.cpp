// Level 3, the touched half of the gauge: its mouse areas and its failure
// lists. Two scenarios run once per pass:
//   - every area with every action it accepts (leave is the host's to
//     send), at its centre and its four corners, then for each action a
//     point no area takes it at: that must run no guest code and post no
//     event;
//   - every failure key the elements name, switched on with the tokens
//     moved (so that a frozen element has something to keep), then off:
//     frozen elements keep their value, zeroed ones show 0, hidden ones are
//     not drawn.
// Every call stays clean (budget, time, containment), as in the life tests.
#include "base/strings.h"
#include "records/mouse_areas.h"
#include "records/names.h"
#include "render/module_bitmaps.h"
#include "validate/drive.h"
#include "validate/suite.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

namespace panelhost::validate {
namespace {

// Failure keys one pass switches at most (a list holds 64 records).
constexpr std::size_t kMaxKeys = 64;

Result<void> pointer_step(panel::Host& host, panel::GaugeInstance& g, std::uint32_t action, gauge::Point at) {
    auto r = host.pointer(g, action, at);
    if (!r) return std::unexpected(r.error());
    return {};
}

// A gauge ready for input: loaded, one instance, pre-initialised and
// through its first update cycle. Null when a step failed (filed).
panel::GaugeInstance* ready_gauge(Drive& d) {
    if (!d.load()) return nullptr;
    panel::GaugeInstance* g = d.add_instance();
    if (g == nullptr) return nullptr;
    auto& host = d.host();
    if (!d.step("pre-initialise", [&] { return host.send(*g, gauge::kServicePreInitialize); }) ||
        !d.step("first update cycle", [&] { return host.update_cycle(*g); }))
        return nullptr;
    return g;
}

// The steps that led to a fault, as notes: the module's state is undefined
// after one, so the scenario stops there.
void note_last_steps(Drive& d, Observations& out) {
    const auto& steps = d.steps();
    for (std::size_t i = steps.size() > 4 ? steps.size() - 4 : 0; i < steps.size(); ++i) out.notes.push_back(steps[i]);
}

// The same token values, bit for bit (a NaN is the same NaN).
bool same_values(const std::map<std::uint32_t, double>& a, const std::map<std::uint32_t, double>& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
        return x.first == y.first && std::bit_cast<std::uint64_t>(x.second) == std::bit_cast<std::uint64_t>(y.second);
    });
}

void run_mouse(Subject& s, Observations& out) {
    auto drive = Drive::open(s, s.sounds->folder(SoundCondition::present), "mouse areas", out);
    if (!drive) return;
    Drive& d = *drive;
    panel::GaugeInstance* g = ready_gauge(d);
    if (g == nullptr) return;
    auto& host = d.host();
    // The list as it lies in memory now (the module may have changed it).
    auto view = host.gauge_view(g->header());
    if (!view) {
        out.steps.push_back({Severity::error, fmt::format("{}, after the first update cycle: {}", d.scenario(),
                                                          view.error().message)});
        return;
    }
    const records::MouseWalk walk =
        records::walk_mouse_rects(records::MachineMemory(host.machine()), view->header.mouse_rects);
    const gauge::Point size = gauge_size(d, *g);
    for (std::size_t i = 0; i < walk.rects.size() && !out.faulted(); ++i) {
        const auto& area = walk.rects[i];
        if (area.record.type != gauge::kMouseParent && area.record.type != gauge::kMouseChild) continue;
        ++out.areas;
        const gauge::Box box = area.whole_gauge ? gauge::Box{0, 0, size.x, size.y} : area.record.box;
        if (box.width <= 0 || box.height <= 0) continue;   // holds no point
        const gauge::Point points[] = {{box.x + box.width / 2, box.y + box.height / 2},
                                       {box.x, box.y},
                                       {box.x + box.width - 1, box.y},
                                       {box.x, box.y + box.height - 1},
                                       {box.x + box.width - 1, box.y + box.height - 1}};
        const std::uint32_t actions = area.record.mouse_flags & gauge::kKnownMouseFlags & ~gauge::kMouseLeave;
        for (std::uint32_t action = 1; action <= actions && !out.faulted(); action <<= 1) {
            if (!(actions & action)) continue;
            for (const gauge::Point& p : points) {
                d.step(fmt::format("area {}: {} at {},{}", i, records::mouse_action_name(action), p.x, p.y),
                       [&] { return pointer_step(host, *g, action, p); });
                if (out.faulted()) break;
            }
        }
        if (!out.faulted()) d.step(fmt::format("area {}: the pointer leaves the gauge", i), [&]() -> Result<void> {
            auto r = host.pointer_gone(*g);
            if (!r) return std::unexpected(r.error());
            return {};
        });
    }
    if (out.faulted()) return note_last_steps(d, out);

    // For each action, a point no area takes it at: the far corners first.
    const gauge::Point candidates[] = {{-1, -1}, {size.x, size.y}, {-gauge::kMaxMouseCoordinate, -gauge::kMaxMouseCoordinate},
                                       {gauge::kMaxMouseCoordinate, gauge::kMaxMouseCoordinate}};
    for (std::uint32_t action = 1; action < gauge::kMouseLeave && !out.faulted(); action <<= 1) {
        const gauge::Point* empty = nullptr;
        for (const auto& p : candidates)
            if (!records::area_taking(walk.rects, action, p)) {
                empty = &p;
                break;
            }
        if (!empty) continue;
        // The pointer starts afresh there: no area was left, none is told.
        (void)host.pointer_gone(*g);
        const std::uint64_t ran = host.machine().instructions();
        const auto tokens = host.tokens().values();
        const std::string label = fmt::format("{} at {},{}, where no area takes it", records::mouse_action_name(action),
                                              empty->x, empty->y);
        if (!d.step(label, [&] { return pointer_step(host, *g, action, *empty); })) break;
        if (const std::uint64_t n = host.machine().instructions() - ran)
            out.other.push_back({Severity::error, fmt::format("{}, {}: {} guest instructions ran", d.scenario(), label, n)});
        if (!same_values(host.tokens().values(), tokens))
            out.other.push_back({Severity::error, fmt::format("{}, {}: a token changed", d.scenario(), label)});
    }
    if (out.faulted()) return note_last_steps(d, out);
    d.step("pre-kill", [&] { return host.send(*g, gauge::kServicePreKill); });
    d.unload();
}

std::string show_reading(const std::optional<double>& v) { return v ? format_double(*v) : "none"; }

// Same reading: NaN equals NaN, and -0 equals 0 (a value the zero failure
// takes as 0 may come back as -0), unlike the value tests' exact sameness.
bool same_reading(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

void run_failures(Subject& s, Observations& out) {
    auto drive = Drive::open(s, s.sounds->folder(SoundCondition::present), "failures", out);
    if (!drive) return;
    Drive& d = *drive;
    panel::GaugeInstance* g = ready_gauge(d);
    if (g == nullptr) return;
    auto& host = d.host();
    const std::vector<std::uint32_t> tokens = tokens_read(d, *g);
    std::size_t switched = 0;
    for (std::uint32_t key : host.failure_keys()) {
        if (switched++ == kMaxKeys) break;
        ++out.keys;
        auto before = host.elements(*g);
        if (!before) {
            out.steps.push_back({Severity::error, fmt::format("{}: the element tree cannot be read: {}", d.scenario(),
                                                              before.error().message)});
            return;
        }
        // Every token moves while the key is on: a frozen element must not follow.
        const auto values = host.tokens().values();
        host.set_failure(key, true, trace::FailureSource::validate);
        for (std::uint32_t t : tokens) host.tokens().set(t, host.tokens().get(t) + 1.0);
        const std::string on = fmt::format("key {} on", key);
        if (!d.step(on + ", tokens moved by 1: update cycle", [&] { return host.update_cycle(*g); })) break;
        d.check_draw_flags(*g, on);
        auto after = host.elements(*g);
        if (after && after->elements.size() == before->elements.size())
            for (const panel::ElementView& e : after->elements) {
                const panel::FailureState state = panel::failure_state(e.failure_list, {key});
                if (!state.any()) continue;
                const panel::ElementView& was = before->elements[e.index];
                const auto finding = [&](const char* action, const std::string& what) {
                    out.other.push_back({Severity::error, fmt::format("{}, {}: element {} ({}) {}", d.scenario(), on,
                                                                      e.index, action, what)});
                };
                if (state.freeze && e.has_source && !same_reading(e.source_value, was.source_value))
                    finding("freeze", fmt::format("changed its source value from {} to {}", format_double(was.source_value),
                                                  format_double(e.source_value)));
                if (state.freeze && e.update && !same_reading(e.last_result, was.last_result))
                    finding("freeze", fmt::format("changed its value from {} to {}", show_reading(was.last_result), show_reading(e.last_result)));
                if (state.zero && e.update && !same_reading(e.last_result, 0.0))
                    finding("zero", fmt::format("has the value {}, not 0", show_reading(e.last_result)));
                if (state.hide && !e.hidden()) finding("hide", "is drawn");
            }
        host.set_failure(key, false, trace::FailureSource::validate);
        for (const auto& [t, v] : values) host.tokens().set(t, v);
        if (!d.step(fmt::format("key {} off: update cycle", key), [&] { return host.update_cycle(*g); })) break;
        if (auto repaired = host.elements(*g))
            for (const panel::ElementView& e : repaired->elements)
                if (e.failed.any())
                    out.other.push_back({Severity::error, fmt::format("{}, key {} off: element {} is still failed",
                                                                      d.scenario(), key, e.index)});
    }
    if (out.faulted()) return note_last_steps(d, out);
    d.step("pre-kill", [&] { return host.send(*g, gauge::kServicePreKill); });
    d.unload();
}

const Observations& observe_mouse(Subject& s) { return s.observe("mouse", run_mouse); }
const Observations& observe_failures(Subject& s) { return s.observe("failures", run_failures); }

TestCase pointer_test(std::string group, std::string name, std::string checks,
                      std::function<void(Subject&, Check&)> run) {
    return TestCase{.level = 3, .group = group, .id = group + "/" + name, .checks = std::move(checks),
                    .prerequisites = {"life/hooks"}, .run = std::move(run)};
}

void faults_with_notes(const Observations& o, Check& c) {
    report_faults(o, c);
    for (const std::string& n : o.notes) c.note("led there: " + n);
}

}  // namespace

std::vector<TestCase> mouse_tests() {
    return {
        pointer_test("mouse", "areas",
                     "every mouse area with every action it accepts, at its centre and corners: each click handler "
                     "returns within budget and time, contained",
                     [](Subject& s, Check& c) {
                         const Observations& o = observe_mouse(s);
                         if (o.areas == 0 && !o.faulted()) return c.skip("the gauge has no mouse area");
                         faults_with_notes(o, c);
                     }),
        pointer_test("mouse", "no-area",
                     "an action at a point no area takes runs no guest code and changes no token",
                     [](Subject& s, Check& c) {
                         const Observations& o = observe_mouse(s);
                         if (o.faulted()) return c.skip("mouse/areas met a fault first");
                         report(o.other, c);
                     }),
    };
}

std::vector<TestCase> failure_tests() {
    return {
        pointer_test("failures", "switch",
                     fmt::format("each failure key the elements name (up to {}) switched on and off: every call clean",
                                 kMaxKeys),
                     [](Subject& s, Check& c) {
                         const Observations& o = observe_failures(s);
                         if (o.keys == 0 && !o.faulted()) return c.skip("no element names a failure key");
                         faults_with_notes(o, c);
                         report(o.draw_flags, c);
                     }),
        pointer_test("failures", "actions",
                     "while a key is on, frozen elements keep their value, zeroed ones show 0, hidden ones are not "
                     "drawn; once it is off, none is failed",
                     [](Subject& s, Check& c) {
                         const Observations& o = observe_failures(s);
                         if (o.keys == 0 && !o.faulted()) return c.skip("no element names a failure key");
                         report(o.other, c);
                     }),
    };
}

}  // namespace panelhost::validate
