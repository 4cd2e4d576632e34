/*
 * Checks and runs a window's script against one PanelWindow. check_window_script refuses any step
 * outside the window's set, and any step that picks an instance. run_window_script calls that
 * check first, then hands each step to one std::visit over a set of lambdas. These act on the
 * host's shared tokens, the window's update cycles, each gauge's element tree, the pointer and
 * failure keys. An error ends the run, led by the step's line and word; likely slips go to `warn`
 * and the run goes on.
 */
#include "window/window_script.h"

#include <fmt/format.h>

#include "base/hex.h"
#include "records/names.h"
#include "text/untrusted.h"

namespace panelhost::window {

namespace {

// Merges several lambdas into one visitor, so each alternative of the step variant finds its own
// operator().
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide: lets Overloaded{...} be built straight from lambdas, whose types cannot be
// written out.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// True for the seven kinds a window takes: set, cycle, print, pointer, leave, fail and repair.
// Every other StepAction alternative is refused by check_window_script. This list,
// kWindowScriptSteps and the visitor in run_window_script must name the same steps.
bool window_step(const panel::StepAction& action) {
    return std::holds_alternative<panel::step::Set>(action) || std::holds_alternative<panel::step::Cycle>(action) ||
           std::holds_alternative<panel::step::Print>(action) || std::holds_alternative<panel::step::Pointer>(action) ||
           std::holds_alternative<panel::step::Leave>(action) || std::holds_alternative<panel::step::Fail>(action) ||
           std::holds_alternative<panel::step::Repair>(action);
}

// "left_press, left_release at 5,5" for a warning.
std::string actions_at(const panel::step::Pointer& p) {
    // Each action name is added once, in first-seen order, so a press then release at one point
    // reads "left_press, left_release".
    std::string out;
    for (const auto& [action, at] : p.actions) {
        const std::string name = records::mouse_action_name(action);
        if (out.find(name) == std::string::npos) out += (out.empty() ? "" : ", ") + name;
    }
    // Only the first action's point is reported, and front() needs p.actions to hold at least one
    // action.
    const gauge::Point at = p.actions.front().second;
    return fmt::format("{} at window pixel {},{}", out, at.x, at.y);
}

}  // namespace

// Stops at the first bad step, so the error names the earliest offending line. An empty script
// passes.
Result<void> check_window_script(const std::vector<panel::Step>& steps) {
    for (const panel::Step& s : steps) {
        if (!window_step(s.action))
            return fail(ErrorKind::usage,
                        fmt::format("line {}: \"{}\" is a step of a module's life (run --script); a window's script "
                                    "takes {}",
                                    s.line, panel::step_name(s.action), kWindowScriptSteps));
        // Instance 0 stands for a step written without "@N". Any other value is refused, because
        // the point picks the gauge.
        if (s.instance != 0)
            return fail(ErrorKind::usage,
                        fmt::format("line {}: @{}: a window's steps choose no instance (a point chooses the gauge)",
                                    s.line, s.instance));
    }
    return {};
}

Result<void> run_window_script(PanelWindow& window, const std::vector<panel::Step>& steps, std::ostream& out,
                               const panel::ScriptWarning& warn) {
    // Every step is checked before any runs, so a bad last line fails before a token is set or a
    // cycle runs.
    if (auto r = check_window_script(steps); !r) return r;
    panel::Host& host = window.host();
    for (const panel::Step& s : steps) {
        const std::string where = fmt::format("line {} ({}): ", s.line, panel::step_name(s.action));
        const auto warning = [&](const std::string& what) {
            if (warn) warn(where + what);
        };
        // Warns when an area posted an event but the dispatch records no change. The message says
        // why: the host has no events at all, or its events give no action for this one.
        const auto unacted = [&](const LiveGauge& g, const panel::Dispatch& d) {
            if (d.event && !d.change)
                warning(fmt::format("{}: area {} posted event {}, which {}", g.label, *d.area, hex(*d.event, 8),
                                    host.events().empty() ? "nothing acts on: no events file (--events FILE)"
                                                          : "the events file gives no action"));
        };
        Result<void> r = std::visit(
            Overloaded{
                [&](const panel::step::Set& a) -> Result<void> {
                    // The window has one token store, so a single set reaches every gauge that
                    // reads the token.
                    host.tokens().set(a.token, a.value);
                    return {};
                },
                [&](const panel::step::Cycle& a) -> Result<void> {
                    // On the first cycle whose update reports a fault, the error comes from the
                    // first gauge in drawing order with a fault set, naming its module file. The
                    // remaining cycles do not run.
                    for (std::uint32_t i = 0; i < a.count; ++i)
                        if (!window.update())
                            for (const auto& g : window.gauges())
                                if (g.fault)
                                    return std::unexpected(Error(ErrorKind::fault, g.module_file.string() + ": " + *g.fault,
                                                                 std::nullopt, g.module_file));
                    return {};
                },
                [&](const panel::step::Print&) -> Result<void> {
                    // Each gauge's label, then its element lines. An element-tree error ends the
                    // step, and gauges already printed stay written to `out`.
                    for (const auto& g : window.gauges()) {
                        auto tree = window.elements(g);
                        if (!tree) return std::unexpected(tree.error());
                        out << g.label << '\n';
                        panel::print_elements(*tree, out);
                    }
                    return {};
                },
                [&](const panel::step::Pointer& a) -> Result<void> {
                    // Notes whether any action of the step reached an area. Actions on a point no
                    // gauge covers are skipped.
                    bool taken = false;
                    for (const auto& [action, at] : a.actions) {
                        auto p = window.pointer(action, at.x, at.y);
                        if (!p) return std::unexpected(p.error());
                        if (!p->gauge) continue;
                        const auto& g = window.gauges()[*p->gauge];
                        // Both the leave dispatches and the taken dispatch are checked for events
                        // that nothing acted on.
                        for (const auto& d : p->outcome.leaves) unacted(g, d);
                        unacted(g, p->outcome.taken);
                        taken |= p->outcome.taken.area.has_value();
                    }
                    // A move step that no area takes raises no warning; every other pointer word
                    // does.
                    if (!taken && a.word != "move") warning("no area takes " + actions_at(a));
                    return {};
                },
                [&](const panel::step::Leave&) { return window.pointer_gone(); },
                [&](const panel::step::Fail& a) -> Result<void> {
                    // The key is switched on first, then checked against the keys the gauges'
                    // elements name. An unknown key stays on, with a warning.
                    host.set_failure(a.key, true, trace::FailureSource::script);
                    if (!host.failure_keys().contains(a.key))
                        warning(fmt::format("no element of the window's gauges names failure key {}", a.key));
                    return {};
                },
                [&](const panel::step::Repair& a) -> Result<void> {
                    // Checked before switching off, because once set_failure(false) runs the key
                    // is no longer in failures().
                    if (!host.failures().contains(a.key)) warning(fmt::format("failure key {} is not switched on", a.key));
                    host.set_failure(a.key, false, trace::FailureSource::script);
                    return {};
                },
                [](const auto&) -> Result<void> { return {}; },   // refused by check_window_script
            },
            s.action);
        if (!r) return fail(where, r.error());
    }
    return {};
}

}  // namespace panelhost::window
