#include "validate/report/report.h"

#include <algorithm>

namespace panelhost::validate {

std::string_view to_string(Status status) {
    switch (status) {
    case Status::pass: return "pass";
    case Status::warn: return "warn";
    case Status::fail: return "fail";
    case Status::skip: return "skip";
    case Status::blocked: return "blocked";
    }
    return "?";
}

std::string_view to_string(Severity severity) { return severity == Severity::error ? "error" : "warning"; }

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

Counts PassReport::counts() const {
    Counts c;
    for (const TestResult& t : tests) c.add(t.status);
    return c;
}

bool PassReport::same_results(const PassReport& other) const {
    auto same_finding = [](const Finding& a, const Finding& b) {
        return a.severity == b.severity && a.message == b.message;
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
    if (module.error) return ExitCode::could_not_run;
    const Counts c = module.counts();
    return c.failed > 0 || c.blocked > 0 ? ExitCode::module_failed : ExitCode::ok;
}

ExitCode exit_code(const Report& report) {
    ExitCode worst = ExitCode::ok;
    for (const ModuleReport& m : report.modules) worst = worse(worst, exit_code(m));
    return worst;
}

}  // namespace panelhost::validate
