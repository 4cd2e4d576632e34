// The pointer on a gauge instance: hit-testing over the mouse-area list as
// it lies in guest memory now (records/mouse_areas.h has the rules), the
// click handler called in the guest like any callback, the event posted to
// the events table, and the failure keys switched on and off.
#include "panel/host.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "records/mouse_areas.h"
#include "records/names.h"

namespace panelhost::panel {

namespace {

// The release that ends the hold a press begins; 0 for any other action.
std::uint32_t release_of(std::uint32_t press) {
    // Only the three presses start a hold; a release, drag, wheel or move maps to 0, which
    // pointer() reads as no new hold.
    switch (press) {
    case gauge::kMouseLeftPress: return gauge::kMouseLeftRelease;
    case gauge::kMouseRightPress: return gauge::kMouseRightRelease;
    case gauge::kMouseMiddlePress: return gauge::kMouseMiddleRelease;
    }
    return 0;
}

// Tests whether an address falls in any executable section of the loaded image, each section
// spanning from the module handle plus its RVA for its extent, end excluded; e.g. handle
// 0x10000000, RVA 0x1000 and extent 0x2000 cover 0x10001000 up to 0x10002FFF.
bool in_module_code(const GaugeModule& module, std::uint32_t address) {
    for (const pe::Section& s : module.image().sections()) {
        if (!s.executable()) continue;
        const std::uint64_t lo = std::uint64_t{module.handle()} + s.rva;
        if (address >= lo && address < lo + s.extent()) return true;
    }
    return false;
}

}  // namespace

// Folds together the actions of every record whose key is switched on; with no key switched on it
// returns at once with all three effects off.
FailureState failure_state(const std::vector<gauge::FailureRecord>& list, const std::set<std::uint32_t>& failed) {
    FailureState state;
    if (failed.empty()) return state;
    for (const gauge::FailureRecord& r : list) {
        if (!failed.contains(r.key)) continue;
        state.freeze |= r.action == gauge::kFailFreeze;
        state.zero |= r.action == gauge::kFailZero;
        state.hide |= r.action == gauge::kFailHide;
    }
    // Zero overrides freeze: a slot named by one switched-on key that freezes and another that
    // zeroes ends with zero alone.
    if (state.zero) state.freeze = false;
    return state;
}

// ------------------------------------------------------------ failures

void Host::set_failure(std::uint32_t key, bool on, trace::FailureSource source) {
    // Switching on a key already on, or switching off a key already off, changes nothing, so it
    // neither bumps the generation nor traces.
    const bool changed = on ? failures_.insert(key).second : failures_.erase(key) > 0;
    if (!changed) return;
    // The generation is what apply_failures copies into a gauge, so a gauge holding an older
    // number has not been recomputed since this switch.
    ++failure_generation_;
    if (trace_.wants<trace::FailureSwitched>()) trace_.emit(trace::FailureSwitched{key, on, source});
}

// Gathers every key named by any slot's failure records across all instances; the set collapses
// duplicates.
std::set<std::uint32_t> Host::failure_keys() const {
    std::set<std::uint32_t> keys;
    for (const auto& g : instances_)
        for (const auto& slot : g->slots_)
            for (const auto& r : slot.failures) keys.insert(r.key);
    return keys;
}

// Recomputes every slot against the keys on now, marks the gauge failed when any slot has an
// effect, and rebuilds the callbacks to run as callbacks_ in its own order minus the frozen slots.
void Host::apply_failures(GaugeInstance& gauge) const {
    gauge.failure_generation_ = failure_generation_;
    gauge.failed_ = false;
    gauge.live_callbacks_.clear();
    for (auto& slot : gauge.slots_) {
        slot.failed = failure_state(slot.failures, failures_);
        gauge.failed_ |= slot.failed.any();
    }
    for (std::size_t i : gauge.callbacks_)
        if (!gauge.slots_[i].failed.freeze) gauge.live_callbacks_.push_back(i);
}

// ------------------------------------------------------------ the pointer

Result<std::vector<records::WalkedMouseRect>> Host::mouse_areas(const GaugeInstance& gauge) const {
    // The list is walked from guest memory on every call, so areas the gauge has rewritten since
    // the last pointer action are seen; only the first problem becomes the error.
    records::MouseWalk walk = records::walk_mouse_rects(records::MachineMemory(*machine_), gauge.mouse_rects_);
    if (!walk.problems.empty()) return fail(ErrorKind::malformed, walk.problems.front().what);
    return std::move(walk.rects);
}

void Host::trace_pointer(const GaugeInstance& gauge, std::uint32_t action, gauge::Point at,
                         std::optional<std::size_t> area) {
    if (trace_.wants<trace::Pointer>())
        trace_.emit(trace::Pointer{gauge.id_, static_cast<trace::PointerAction>(action), at.x, at.y, area});
}

Result<Dispatch> Host::dispatch(GaugeInstance& gauge, const records::WalkedMouseRect& area, std::size_t index,
                                std::uint32_t action, gauge::Point at) {
    trace_pointer(gauge, action, at, index);
    Dispatch d{.action = action, .at = at, .area = index};
    if (const std::uint32_t handler = area.record.function) {
        const std::string name = fmt::format("click handler of area {}", index);
        // The address is checked before the call, so the machine is not sent to an address outside
        // the module's code.
        if (!in_module_code(gauge.module(), handler))
            return fail(ErrorKind::malformed, fmt::format("{} at {} is not in the module's executable code", name,
                                                          hex(handler, 8)));
        // The handler receives the point relative to the area, the action and the area record's
        // guest address, and its eax is read as a signed int.
        const gauge::Point p = records::relative_to(area, at);
        const std::uint32_t args[] = {static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y), action,
                                      area.address};
        auto r = machine_->call({.name = name, .address = handler, .args = args, .returns = emu::Returns::int32});
        if (!r) return std::unexpected(fault(r.error()).error());
        d.handled = static_cast<std::int32_t>(r->eax);
        if (trace_.wants<trace::ClickHandler>()) {
            trace::ClickHandler e{.instance = gauge.id_, .area = index, .address = {handler},
                                  .rva = handler - gauge.module().handle(), .result = *d.handled};
            // The function the handler lies in, when the module's debug
            // information names one.
            if (auto line = source_line(handler); line && !line->function.empty())
                e.symbol = trace::Text{line->function};
            if (machine_->counting()) e.instructions = r->instructions;
            trace_.emit(std::move(e));
        }
    }
    // The event goes out when the area names one and either has no handler or its handler returned
    // 0; any nonzero return holds it back.
    if (area.record.event_id != 0 && d.handled.value_or(0) == 0) {
        d.event = area.record.event_id;
        // d.change stays empty when post_event returns nothing, which run_script turns into a
        // warning.
        d.change = post_event(events_, *d.event, tokens_);
        if (trace_.wants<trace::EventPosted>()) {
            trace::EventPosted e{.instance = gauge.id_, .area = index, .id = *d.event};
            if (d.change) {
                if (const EventAction* a = events_.find(*d.event)) e.name = a->name;
                e.token = d.change->token;
                e.before = d.change->before;
                e.after = d.change->after;
            }
            trace_.emit(std::move(e));
        }
    }
    return d;
}

Result<PointerOutcome> Host::pointer(GaugeInstance& gauge, std::uint32_t action, gauge::Point at) {
    if (auto r = check_instance(gauge); !r) return std::unexpected(r.error());
    // Accepts exactly one bit among the known flags: the first test rejects several bits (0x3 &
    // 0x2 is nonzero), the second rejects 0 and unknown bits, and leave is refused because only
    // the host dispatches it.
    if ((action & (action - 1)) != 0 || (action & gauge::kKnownMouseFlags) == 0 || action == gauge::kMouseLeave)
        return fail(ErrorKind::usage, fmt::format("{} is not a pointer action the host takes (one action bit, not leave)",
                                                  hex(action, 8)));
    if (at.x < -kMaxPointerCoordinate || at.x > kMaxPointerCoordinate || at.y < -kMaxPointerCoordinate ||
        at.y > kMaxPointerCoordinate)
        return fail(ErrorKind::usage, fmt::format("the point {},{} lies beyond {} pixels from the gauge", at.x, at.y,
                                                  kMaxPointerCoordinate));
    auto rects = mouse_areas(gauge);
    if (!rects) return std::unexpected(rects.error());
    PointerOutcome out;
    // The areas the pointer leaves are told first, the last-listed first.
    if (gauge.pointer_)
        for (std::size_t i = rects->size(); i-- > 0;) {
            const auto& area = (*rects)[i];
            if ((area.record.mouse_flags & gauge::kMouseLeave) && records::holds(area, *gauge.pointer_) &&
                !records::holds(area, at)) {
                auto d = dispatch(gauge, area, i, gauge::kMouseLeave, at);
                if (!d) return std::unexpected(d.error());
                out.leaves.push_back(*d);
            }
        }
    // The point is stored before the action is dispatched, so a failing handler still leaves the
    // new point recorded.
    gauge.pointer_ = at;
    // An area that holds the pointer takes its drags and its release
    // wherever they happen (when it accepts them); any other action goes to
    // the area under the point.
    std::optional<std::size_t> area;
    // The index is checked against the list as walked now, since the guest may have shortened it;
    // after a hold ends held_release_ is 0, which no accepted action equals.
    const bool held = gauge.held_ && *gauge.held_ < rects->size() &&
                      (action == gauge::kMouseDrag || action == gauge.held_release_);
    if (held) {
        // A held area that lacks the flag for this drag or release takes nothing, and the area
        // under the point is not tried instead.
        if ((*rects)[*gauge.held_].record.mouse_flags & action) area = gauge.held_;
    } else {
        area = records::area_taking(*rects, action, at);
    }
    out.taken = Dispatch{.action = action, .at = at};
    if (!area) trace_pointer(gauge, action, at, std::nullopt);
    if (area) {
        auto d = dispatch(gauge, (*rects)[*area], *area, action, at);
        if (!d) return std::unexpected(d.error());
        out.taken = *d;
    }
    // The hold ends on its release whether or not any area took it, and this happens before a new
    // press can start another.
    if (action == gauge.held_release_) {
        gauge.held_.reset();
        gauge.held_release_ = 0;
    }
    // A press that no area takes leaves any earlier hold as it was.
    if (area && release_of(action)) {
        gauge.held_ = area;
        gauge.held_release_ = release_of(action);
    }
    return out;
}

Result<std::vector<Dispatch>> Host::pointer_gone(GaugeInstance& gauge) {
    if (auto r = check_instance(gauge); !r) return std::unexpected(r.error());
    std::vector<Dispatch> leaves;
    // The point and the hold are cleared before the walk, so they stay cleared even if reading the
    // areas fails.
    const std::optional<gauge::Point> last = gauge.pointer_;
    gauge.pointer_.reset();
    gauge.held_.reset();
    gauge.held_release_ = 0;
    if (!last) return leaves;
    auto rects = mouse_areas(gauge);
    if (!rects) return std::unexpected(rects.error());
    // Every leave-accepting area still holding the last point is told, last-listed first, at that
    // point.
    for (std::size_t i = rects->size(); i-- > 0;) {
        const auto& area = (*rects)[i];
        if ((area.record.mouse_flags & gauge::kMouseLeave) && records::holds(area, *last)) {
            auto d = dispatch(gauge, area, i, gauge::kMouseLeave, *last);
            if (!d) return std::unexpected(d.error());
            leaves.push_back(*d);
        }
    }
    return leaves;
}

Result<std::int32_t> Host::cursor_at(const GaugeInstance& gauge, gauge::Point at) const {
    if (auto r = check_instance(gauge); !r) return std::unexpected(r.error());
    auto rects = mouse_areas(gauge);
    if (!rects) return std::unexpected(rects.error());
    return records::cursor_at(*rects, at);
}

}  // namespace panelhost::panel
