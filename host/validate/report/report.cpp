/*
 * Derives the parts of a validation report that are computed rather than recorded: the words for
 * statuses and severities, the tallies, the exit codes and the root-cause key that lets a pass
 * report each cause once. Tallies are summed bottom up: a pass counts its tests' statuses, a
 * module sums its passes, a report sums its modules, and exit_code reads those sums.
 * group_findings keys on cause_of and rewrites a pass in place, dropping repeated errors and
 * possibly turning failed tests into blocked ones, so counts taken before and after it can differ.
 */
#include "validate/report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace panelhost::validate {

std::string_view to_string(Status status) {
    switch (status) {
    case Status::pass: return "pass";
    case Status::warn: return "warn";
    case Status::fail: return "fail";
    case Status::skip: return "skip";
    case Status::blocked: return "blocked";
    }
    // Only a value outside the five named statuses reaches this line, since the switch returns for
    // each of them.
    return "?";
}

// Any severity other than error prints as "warning".
std::string_view to_string(Severity severity) { return severity == Severity::error ? "error" : "warning"; }

// A status outside the five named ones leaves every tally unchanged.
void Counts::add(Status status) {
    switch (status) {
    case Status::pass: ++passed; break;
    case Status::warn: ++warned; break;
    case Status::fail: ++failed; break;
    case Status::skip: ++skipped; break;
    case Status::blocked: ++blocked; break;
    }
}

Counts& Counts::operator+=(const Counts& o) {
    passed += o.passed;
    failed += o.failed;
    warned += o.warned;
    skipped += o.skipped;
    blocked += o.blocked;
    return *this;
}

namespace {

// "faulty.gau+0x101c", "0x00001234 (unmapped)": a place that stays the same
// wherever the module is loaded.
std::string where(const emu::Place& p, std::uint32_t address) {
    if (!p.module.empty()) return fmt::format("{}+0x{:x}", p.module, p.rva);
    return p.text(address);
}

}  // namespace

std::string cause_of(const Finding& f) {
    // An explicit cause takes precedence over the fault's. A finding with neither yields an empty
    // string, which group_findings treats as a finding that stands alone.
    if (!f.cause.empty()) return f.cause;
    if (!f.fault) return {};
    const emu::Fault& fault = *f.fault;
    std::string cause = fmt::format("{} at {}", emu::kind_id(fault.kind), where(fault.at, fault.pc));
    // Only fault kinds that touch memory add the target's place, so two faults at one instruction
    // that hit different places stay separate causes.
    if (emu::touches_memory(fault.kind)) cause += " on " + where(fault.target, fault.address);
    // Outside any module (a jump into the host's trap, a stub's refusal),
    // the place says little: what the host called and why it stopped too.
    if (fault.at.module.empty()) cause += " in " + fault.function + ": " + fault.detail;
    return cause;
}

void PassReport::group_findings() {
    // Points at a first report: the test's index in tests and the finding's index within that
    // test's kept findings.
    struct Owner {
        std::size_t test, finding;
    };
    // Keyed by cause across the whole pass in test order, so the earliest test that reported a
    // cause owns it.
    std::map<std::string, Owner> first;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        TestResult& t = tests[i];
        std::vector<Finding> kept;
        std::optional<Owner> repeated;   // the first error of this test reported before
        std::size_t merged = 0;
        for (const Finding& f : t.findings) {
            // Warnings never get a key, so they are never merged or moved.
            const std::string cause = f.severity == Severity::error ? cause_of(f) : std::string();
            if (cause.empty()) {
                kept.push_back(f);
                continue;
            }
            // kept.size() is the position the finding is about to take in kept. It stays valid
            // because a test that records a fresh cause keeps an error of its own and so always
            // has its findings replaced by kept below.
            const auto [at, fresh] = first.try_emplace(cause, Owner{i, kept.size()});
            if (fresh) {
                kept.push_back(f);
                continue;
            }
            // Met again by the same test (in another step): counted with
            // the findings like those kept.
            if (at->second.test == i) {
                ++merged;
                continue;
            }
            // Only the first earlier owner is remembered; it becomes the blocker if this test ends
            // up without an error of its own.
            if (!repeated) repeated = at->second;
            auto& also = tests[at->second.test].findings[at->second.finding].also_in;
            // Each test id is listed once per owning finding, in test order, however many of the
            // test's findings share that cause.
            if (std::ranges::find(also, t.id) == also.end()) also.push_back(t.id);
        }
        const bool own_error = std::ranges::any_of(kept, [](const Finding& f) { return f.severity == Severity::error; });
        // Findings beyond the kept ones may be causes of their own: such a
        // test keeps what it found.
        if (!own_error && t.more_findings > 0) continue;
        // Example: a test whose kept list holds no error but whose more_findings is 2 keeps its
        // original findings and status. The owners' also_in lists still name it.
        t.findings = std::move(kept);
        t.more_findings += merged;
        // Example: test 0 reports cause X; test 2 failed only with X. Test 2 becomes blocked,
        // blocked_by is test 0's id, the reason is test 0's message, and its reproduce command is
        // cleared.
        if (t.status == Status::fail && !own_error && repeated) {
            const TestResult& owner = tests[repeated->test];
            t.status = Status::blocked;
            t.blocked_by = owner.id;
            t.reason = owner.findings[repeated->finding].message;
            t.reproduce.clear();
        }
    }
}

Counts PassReport::counts() const {
    Counts c;
    for (const TestResult& t : tests) c.add(t.status);
    return c;
}

bool PassReport::same_results(const PassReport& other) const {
    // The fault, source and cause are not compared, nor each test's level, checks, duration or
    // reproduce command.
    auto same_finding = [](const Finding& a, const Finding& b) {
        return a.severity == b.severity && a.message == b.message && a.also_in == b.also_in;
    };
    auto same_test = [&](const TestResult& a, const TestResult& b) {
        return a.id == b.id && a.status == b.status && a.more_findings == b.more_findings && a.notes == b.notes &&
               a.blocked_by == b.blocked_by && a.reason == b.reason &&
               std::ranges::equal(a.findings, b.findings, same_finding);
    };
    return std::ranges::equal(tests, other.tests, same_test);
}

Counts ModuleReport::counts() const {
    Counts c;
    for (const PassReport& p : passes) c += p.counts();
    return c;
}

Counts Report::counts() const {
    Counts c;
    for (const ModuleReport& m : modules) c += m.counts();
    return c;
}

ExitCode exit_code(const ModuleReport& module) {
    // A module that could not run is reported as such before its counts are read.
    if (module.error) return ExitCode::could_not_run;
    const Counts c = module.counts();
    // Warned and skipped tests never fail a module; blocked ones do, like failed ones.
    return c.failed > 0 || c.blocked > 0 ? ExitCode::module_failed : ExitCode::ok;
}

ExitCode exit_code(const Report& report) {
    // An empty report starts and stays at ok; worse() keeps the more severe of the two codes.
    ExitCode worst = ExitCode::ok;
    for (const ModuleReport& m : report.modules) worst = worse(worst, exit_code(m));
    return worst;
}

}  // namespace panelhost::validate
