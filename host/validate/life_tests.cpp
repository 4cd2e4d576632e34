// Level 2: the module's life under the host. Three scenarios run once per
// pass: the entry point alone (all four reasons), the hooks, and one whole
// life under each sound-library condition. The tests read what they saw,
// each fault filed under the one test that names its kind.
#include "base/strings.h"
#include "validate/drive.h"
#include "validate/suite.h"

#include <fmt/format.h>

#include <cstring>

namespace panelhost::validate {
namespace {

constexpr int kLifeCycles = 3;

// Service codes a host may send that need no answer (pre-draw, 10, is sent
// by every update cycle).
constexpr std::uint32_t kOtherServiceCodes[] = {0, 1, 2, 3, 5, 7, 8, 9, 11, 13, 14, 15, 16, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

std::string code_name(std::uint32_t code) {
    return code > 0xFFFF ? fmt::format("service code {:#x}", code) : fmt::format("service code {}", code);
}

std::unique_ptr<Drive> open_drive(Subject& s, std::shared_ptr<const win::LibraryFolder> dir, std::string scenario, Observations& out) {
    return Drive::open(s, std::move(dir), std::move(scenario), out);
}

// Entry-point answers the trace recorded for the module itself.
void check_entry_answers(const Drive& d, const std::string& name, Observations& out) {
    for (const auto& [step, event] : d.recorder().events()) {
        const auto* e = std::get_if<trace::Library>(&event);
        if (!e || e->name.bytes != name) continue;
        using trace::LibraryAction;
        if (e->action != LibraryAction::detach && e->action != LibraryAction::thread_attach &&
            e->action != LibraryAction::thread_detach)
            continue;
        // The system ignores these answers; only process attach can refuse.
        if (e->result && *e->result && **e->result == 0)
            out.other.push_back({Severity::warning, fmt::format("{}: the entry point answered 0 (failure) to {}", step,
                                                                trace::to_string(e->action))});
    }
}

// "LoadLibraryA, GetModuleHandleA, GetProcAddress and FreeLibrary".
std::string kernel32_functions() {
    std::vector<std::string_view> names;
    for (trace::SystemCall call : win::ModuleTable::kernel32_functions()) names.push_back(trace::to_string(call));
    return join_and(names);
}

void run_entry(Subject& s, Observations& out) {
    auto d = open_drive(s, s.sounds->folder(SoundCondition::present), "entry point", out);
    if (!d) return;
    for (const pe::Import& i : s.image->imports()) {
        if (i.by_ordinal)
            out.imports.push_back({Severity::error, fmt::format("{} is imported by ordinal {}; the host binds imports by name",
                                                                i.dll, i.ordinal)});
        else if (d->host().modules().stub_address(i.dll, i.name) == 0)
            out.imports.push_back({Severity::error, fmt::format("{}!{} is imported, but the host provides only {} of "
                                                                "KERNEL32",
                                                                i.dll, i.name, kernel32_functions())});
    }
    auto& host = d->host();
    if (!d->attach()) return;
    out.attached = true;
    panel::GaugeModule* module = d->module();
    const std::string name = module->module().name;
    // The entry point answers and does nothing else: all the module's work
    // happens inside the host's calls.
    for (const auto& [name, refs] : d->library_refs())
        out.other.push_back({Severity::warning, fmt::format("process attach loaded {} ({} reference(s)); an entry point "
                                                            "that loads libraries runs under the system's loader lock",
                                                            name, refs)});
    d->step("thread attach", [&] { return host.thread_attach(); });
    d->step("thread detach", [&] { return host.thread_detach(); });
    d->step("process detach", [&] { return host.unload_module(*module); });
    for (const win::Module* m : host.modules().modules())
        out.references.push_back({Severity::error, fmt::format("entry point: after loading and unloading the module "
                                                               "without any gauge call, {} is still loaded ({} reference(s))",
                                                               m->name, m->refs)});
    check_entry_answers(*d, name, out);
}

// Load, initialise, register an instance of the gauge, unload: what every
// later scenario begins with.
void run_hooks(Subject& s, Observations& out) {
    auto d = open_drive(s, s.sounds->folder(SoundCondition::present), "hooks", out);
    if (!d || !d->load()) return;
    out.ready = d->add_instance() != nullptr;
    d->unload();
}

// One whole life under one library condition: pre-initialise, update
// cycles (pre-update, source refresh, update callbacks, pre-draw), the
// codes that need no answer, pre-kill; references compared before and after.
void run_life(Subject& s, SoundCondition condition, Observations& out) {
    auto d = open_drive(s, s.sounds->folder(condition), std::string(describe(condition)), out);
    if (!d || !d->load()) return;
    auto& host = d->host();
    if (panel::GaugeInstance* gauge = d->add_instance()) {
        const auto before = d->library_refs();
        d->step("pre-initialise", [&] { return host.send(*gauge, gauge::kServicePreInitialize); });
        for (int cycle = 1; cycle <= kLifeCycles; ++cycle) {
            const std::size_t faults = out.fault_count();
            d->step(fmt::format("update cycle {}", cycle), [&] { return host.update_cycle(*gauge); });
            if (cycle == 1)
                for (std::uint32_t code : kOtherServiceCodes)
                    d->step(code_name(code), [&] { return host.send(*gauge, code); });
            // After a fault the module's state is undefined: further cycles
            // would only repeat it.
            if (out.fault_count() != faults) break;
        }
        d->step("pre-kill", [&] { return host.send(*gauge, gauge::kServicePreKill); });
        d->compare_refs(before, "after pre-kill");
    }
    d->unload();
}

// What the host shows after each cycle: per element, the callback's result
// and the draw flags.
using Shown = std::vector<std::pair<std::optional<double>, std::uint32_t>>;

// One life at the preferred base and one away from it, with the same token
// values; a module whose references are not all relocated shows different
// outputs or faults in the second.
void run_relocated(Subject& s, Observations& out) {
    constexpr double kValues[] = {0.0, 1.0, -1.0, 0.5, 1000.0, 15001.0};
    std::vector<Shown> shown[2];
    std::uint32_t bases[2] = {};
    for (int relocate = 0; relocate < 2; ++relocate) {
        const std::string scenario = relocate ? "loaded away from its preferred base" : "loaded at its preferred base";
        auto drive = Drive::open(s, s.sounds->folder(SoundCondition::present), scenario, out, relocate == 1);
        if (!drive) return;
        Drive& d = *drive;
        if (!d.load()) return;
        bases[relocate] = d.module()->handle();
        auto& host = d.host();
        panel::GaugeInstance* gauge = d.add_instance();
        if (gauge == nullptr) return;
        d.step("pre-initialise", [&] { return host.send(*gauge, gauge::kServicePreInitialize); });
        std::vector<std::uint32_t> tokens;
        for (double v : kValues) {
            for (std::uint32_t t : tokens) host.tokens().set(t, v);
            if (!d.step(fmt::format("update cycle, tokens at {}", format_double(v)), [&] { return host.update_cycle(*gauge); }))
                return;
            if (tokens.empty()) tokens = tokens_read(d, *gauge);
            auto tree = host.elements(*gauge);
            if (!tree) return;
            Shown now;
            for (const panel::ElementView& e : tree->elements) now.push_back({e.last_result, e.draw_flags});
            shown[relocate].push_back(std::move(now));
        }
        d.step("pre-kill", [&] { return host.send(*gauge, gauge::kServicePreKill); });
        d.unload();
    }
    if (bases[0] == bases[1])
        out.other.push_back({Severity::warning, fmt::format("the host could not load the module away from its preferred "
                                                            "base {:#x}; relocation is unchecked",
                                                            bases[0])});
    auto same = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
    };
    for (std::size_t c = 0; c < shown[0].size() && c < shown[1].size(); ++c)
        for (std::size_t e = 0; e < shown[0][c].size() && e < shown[1][c].size(); ++e) {
            const auto& [r0, f0] = shown[0][c][e];
            const auto& [r1, f1] = shown[1][c][e];
            if (same(r0, r1) && f0 == f1) continue;
            out.other.push_back({Severity::error,
                                 fmt::format("cycle {}, element {}: result {} and draw flags {:#x} at the preferred base "
                                             "{:#x}, but result {} and draw flags {:#x} at {:#x}: some reference is not "
                                             "relocated",
                                             c + 1, e, r0 ? format_double(*r0) : "none", f0, bases[0], r1 ? format_double(*r1) : "none",
                                             f1, bases[1])});
        }
}

void run_lives(Subject& s, Observations& out) {
    for (SoundCondition c : kSoundConditions) run_life(s, c, out);
}

// The scenarios, each run once per pass, when a test first asks.
const Observations& entry(Subject& s) { return s.observe("entry", run_entry); }
const Observations& hooks(Subject& s) { return s.observe("hooks", run_hooks); }
const Observations& lives(Subject& s) { return s.observe("lives", run_lives); }
const Observations& relocated(Subject& s) { return s.observe("relocated", run_relocated); }

// Every test below runs a loaded, initialised module with a gauge instance.
const std::vector<std::string> kNeedsReadyModule = {"life/hooks"};

TestCase life_test(std::string name, std::string checks, std::vector<std::string> prerequisites,
                   std::function<void(Subject&, Check&)> run) {
    return TestCase{.level = 2, .group = "life", .id = "life/" + name, .checks = std::move(checks),
                    .prerequisites = std::move(prerequisites), .run = std::move(run)};
}

// A test reporting one kind of finding from every scenario.
TestCase by_kind(std::string name, std::string checks, std::vector<Finding> Observations::*bucket) {
    return life_test(std::move(name), std::move(checks), kNeedsReadyModule, [bucket](Subject& s, Check& check) {
        for (const Observations* o : {&entry(s), &hooks(s), &lives(s), &relocated(s)}) report(o->*bucket, check);
    });
}

// A test reporting what one scenario saw besides the faults filed by kind.
TestCase by_scenario(std::string name, std::string checks, const Observations& (*scenario)(Subject&)) {
    return life_test(std::move(name), std::move(checks), kNeedsReadyModule, [scenario](Subject& s, Check& check) {
        const Observations& o = scenario(s);
        report(o.steps, check);
        report(o.other, check);
    });
}

// A scenario that takes the module only as far as its own first steps:
// when the module gets no further, every fault and refusal on the way is
// this test's, and nothing after it can run.
TestCase gate(std::string name, std::string checks, std::vector<std::string> prerequisites,
              const Observations& (*scenario)(Subject&), bool Observations::*reached) {
    return life_test(std::move(name), std::move(checks), std::move(prerequisites),
                     [scenario, reached](Subject& s, Check& check) {
                         const Observations& o = scenario(s);
                         if (o.*reached) {
                             report(o.steps, check);
                         } else {
                             report_faults(o, check);
                             if (!check.failed()) check.error("the module got no further, and no fault says why");
                             check.stop();
                         }
                         report(o.other, check);
                     });
}

}  // namespace

// The module must load before anything runs in it: its imports, then its
// entry point, then its hooks and a gauge instance; a failure of any of
// these blocks the rest of the levels rather than failing each of them.
std::vector<TestCase> life_tests() {
    return {
        life_test("imports", "no import outside what the host's module table provides", {"file/pe-image"},
                  [](Subject& s, Check& check) {
                      report(entry(s).imports, check);
                      if (check.failed()) check.stop();   // the host refuses to load the module
                  }),
        gate("entry-point", "process attach, thread attach and detach, process detach answered with success",
             {"life/imports", "file/linkage", "file/import-table"}, entry, &Observations::attached),
        gate("hooks", "ImportTable written, module-initialise and module-deinitialise hooks return, a gauge instance "
                      "registered",
             {"life/entry-point", "file/element-tree"}, hooks, &Observations::ready),
        by_scenario("services", "pre-initialise, update cycles, pre-draw, other codes and pre-kill with the sound "
                                "library present, absent and lacking entries",
                    lives),
        by_scenario("relocated", "the same outputs when loaded away from the preferred base", relocated),
        by_kind("references", "library references balanced at the end of each life, nothing left after unload",
                &Observations::references),
        by_kind("panel-services", "no panel-services entry other than those the host implements", &Observations::panel),
        by_kind("call-budget", "every guest call returns within its instruction budget, time limit and system calls",
                &Observations::budget),
        by_kind("calling-convention",
                "stack popped as stdcall, callee-saved registers kept, x87 stack clean, returns only to its caller",
                &Observations::convention),
        by_kind("instructions",
                "no privileged or kernel-entry instruction, no misaligned aligned-SSE access, no interrupt",
                &Observations::instructions),
        by_kind("library-handles", "no handle of an unloaded library used, no module freeing itself",
                &Observations::handles),
        by_kind("import-table", "module code never writes ImportTable, which the host owns",
                &Observations::import_table),
        by_kind("memory-writes", "no write outside the module's writable data, the records it was given and the stack",
                &Observations::writes),
        by_kind("memory-access", "no other invalid memory access or instruction", &Observations::access),
    };
}

}  // namespace panelhost::validate
