// The flight tests (validate --timeline FILE [--actions FILE]): a recorded
// flight replayed into the module alone as `panelhost replay` plays it,
// update cycles at the flight's rate at their flight times, the timeline's
// tokens and the actions in force before each, with every check of the
// other tests on: faults, budget and time per call, stray writes,
// containment. Each step is labelled with its flight time and the timeline
// row in force, so that a finding names where in the flight it came.
// The timeline's token columns the gauge never read are warnings: a panel's
// flight has columns for its other gauges.
#include "panelfile/token_reads.h"
#include "timeline/flight.h"
#include "validate/drive.h"
#include "validate/suite.h"

#include <fmt/format.h>

#include <algorithm>

namespace panelhost::validate {
namespace {

// The steps before a fault, as notes of the test that reports it.
constexpr std::size_t kStepsNoted = 4;

void run_flight(Subject& s, Observations& out) {
    const Flight& flight = *s.options.flight;
    const timeline::Timeline& tl = *flight.timeline;
    // Outlives the drive, whose host writes to it until it goes.
    panelfile::TokenReads reads;
    auto drive = Drive::open(s, s.sounds->folder(SoundCondition::present), "flight " + flight.timeline_file, out);
    if (!drive) return;
    Drive& d = *drive;
    auto& host = d.host();
    host.trace().attach(&reads);
    host.events() = *flight.events;
    const auto noted = [&] {
        const auto& steps = d.steps();
        for (std::size_t i = steps.size() > kStepsNoted ? steps.size() - kStepsNoted : 0; i < steps.size(); ++i)
            out.notes.push_back(steps[i]);
    };
    const auto end = [&] {
        host.trace().detach(&reads);
        out.tokens.assign(reads.tokens().begin(), reads.tokens().end());
    };
    if (!d.load()) return end();
    panel::GaugeInstance* g = d.add_instance();
    if (g == nullptr) return end();
    reads.add_module(host, *d.module());
    if (!d.step("pre-initialise", [&] { return host.send(*g, gauge::kServicePreInitialize); })) return end();

    const timeline::FlightPlan plan{.rate = flight.rate};
    auto cycles = timeline::flight_cycles(tl, plan);
    if (!cycles) {
        out.steps.push_back({Severity::error, fmt::format("{}: {}", d.scenario(), cycles.error().message)});
        return end();
    }
    timeline::Player player(tl);
    const std::vector<timeline::Action>& actions = *flight.actions;
    std::size_t next_action = 0;
    const std::string label = "gauge @0";
    for (std::uint64_t k = 0; k < *cycles; ++k) {
        const double t = timeline::cycle_time(tl, plan, k);
        player.apply(t, host.tokens());
        const std::string when = fmt::format("at flight time {} s (timeline row {})", timeline::format_time(t),
                                             tl.row_numbers()[player.row()]);
        while (next_action < actions.size() && timeline::action_cycle(tl, plan, actions[next_action].time) <= k) {
            const timeline::Action& a = actions[next_action++];
            const std::string step = fmt::format("{}, {} line {} ({})", when, flight.actions_file, a.step.line,
                                                 panel::step_name(a.step.action));
            if (!d.step(step, [&] { return timeline::act(host, *g, label, a); })) {
                noted();
                return end();
            }
        }
        host.set_flight_time(t);
        const bool clean = d.step(when + ": update cycle", [&] { return host.update_cycle(*g); });
        host.set_flight_time(std::nullopt);
        if (!clean || out.faulted()) {
            noted();
            return end();
        }
    }
    d.step("pre-kill", [&] { return host.send(*g, gauge::kServicePreKill); });
    end();
    d.unload();
}

const Observations& observe_flight(Subject& s) { return s.observe("flight", run_flight); }

TestCase flight_test(std::string name, std::string checks, std::function<void(Subject&, Check&)> run) {
    return TestCase{.level = 3, .group = "flight", .id = "flight/" + name, .checks = std::move(checks),
                    .prerequisites = {"life/hooks"}, .run = std::move(run)};
}

}  // namespace

std::vector<TestCase> flight_tests() {
    return {
        flight_test("replay",
                    "the flight (--timeline, --actions) replayed into the gauge at its update cycles' flight times: "
                    "every cycle and action returns within budget and time, contained, with no stray write",
                    [](Subject& s, Check& c) {
                        const Observations& o = observe_flight(s);
                        report_faults(o, c);
                        for (const std::string& n : o.notes) c.note("led there: " + n);
                    }),
        flight_test("tokens", "every token column of the timeline is read by the gauge (a warning for each it is not)",
                    [](Subject& s, Check& c) {
                        const Observations& o = observe_flight(s);
                        if (o.faulted()) return c.skip("flight/replay met a fault before the flight's end");
                        const Flight& f = *s.options.flight;
                        for (const timeline::Column& column : f.timeline->columns())
                            if (std::find(o.tokens.begin(), o.tokens.end(), column.token) == o.tokens.end())
                                c.warn(fmt::format("{}: column \"{}\": the gauge never read {}", f.timeline_file,
                                                   column.heading, f.names->describe(column.token)));
                    }),
    };
}

}  // namespace panelhost::validate
