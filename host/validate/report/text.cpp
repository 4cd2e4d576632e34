// The report for a person at a terminal. Durations stay out, so that the
// same seed prints the same bytes.
#include "text/untrusted.h"
#include "validate/options.h"
#include "validate/report/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace panelhost::validate {
namespace {

constexpr std::string_view kIndent = "           ";   // under the test id

std::string_view status_word(Status s) {
    switch (s) {
    case Status::pass: return "pass";
    case Status::warn: return "warn";
    case Status::fail: return "FAIL";
    case Status::skip: return "skip";
    case Status::blocked: return "blocked";
    }
    return "?";
}

// "life/references" -> "life"
std::string_view group_of(std::string_view id) { return id.substr(0, id.find('/')); }

// `blocker_shown`: the blocking test is in the report above, with its findings.
void print_test(const TestResult& t, bool blocker_shown, std::ostream& out) {
    out << fmt::format("  {:<7}  {}  {}\n", status_word(t.status), t.id, t.checks);
    // Findings, notes and reasons quote the module's own bytes: escaped.
    for (const Finding& f : t.findings) {
        out << fmt::format("{}{}: {}\n", kIndent, to_string(f.severity), text::escape(f.message));
        // A guest fault's registers, for a person to act on it.
        if (f.fault && f.fault->registers) out << fmt::format("{}  registers: {}\n", kIndent, f.fault->registers->text());
        if (!f.also_in.empty()) out << fmt::format("{}  also in: {}\n", kIndent, fmt::join(f.also_in, ", "));
    }
    if (t.more_findings > 0) out << fmt::format("{}... and {} more like these\n", kIndent, t.more_findings);
    for (const std::string& note : t.notes) out << fmt::format("{}note: {}\n", kIndent, text::escape(note));
    if (t.status == Status::blocked) {
        if (blocker_shown)
            out << fmt::format("{}blocked by {}\n", kIndent, t.blocked_by);
        else
            out << fmt::format("{}blocked by {}: {}\n", kIndent, t.blocked_by, text::escape(t.reason));
    }
    if (t.status == Status::skip) out << fmt::format("{}skipped: {}\n", kIndent, text::escape(t.reason));
    if (!t.reproduce.empty())
        out << fmt::format("{}reproduce: {}; debug: add {}\n", kIndent, text::escape(t.reproduce), kDebugOption);
}

void print_pass(const PassReport& pass, std::ostream& out) {
    int level = 0;
    std::string group;
    for (const TestResult& t : pass.tests) {
        if (t.level != level || group_of(t.id) != group) {
            level = t.level;
            group = group_of(t.id);
            out << fmt::format("level {}: {}\n", level, group);
        }
        const bool shown = std::ranges::any_of(pass.tests, [&](const TestResult& o) { return o.id == t.blocked_by; });
        print_test(t, shown, out);
    }
}

std::string counts_line(const Counts& c) {
    return fmt::format("{} passed, {} failed, {} warned, {} skipped, {} blocked", c.passed, c.failed, c.warned, c.skipped,
                       c.blocked);
}

// What was selected: "at level 3" for whole levels; with --only or --skip
// the patterns, "only life/*, skipping */references", and the level when
// it is not every level.
std::string selection(const ModuleReport& m) {
    if (m.only.empty() && m.skip.empty()) return fmt::format(" at level {}", m.level);
    std::vector<std::string> parts;
    if (!m.only.empty()) parts.push_back("only " + text::escape(fmt::format("{}", fmt::join(m.only, ", "))));
    if (!m.skip.empty()) parts.push_back("skipping " + text::escape(fmt::format("{}", fmt::join(m.skip, ", "))));
    if (m.level != kMaxLevel) parts.push_back(fmt::format("up to level {}", m.level));
    return fmt::format(": {}", fmt::join(parts, ", "));
}

}  // namespace

void print_text(const ModuleReport& m, std::ostream& out) {
    out << fmt::format("validating {}{}\n", text::escape(m.file), selection(m));
    if (m.error) {
        out << fmt::format("cannot validate it: {}\n", text::escape(*m.error));
        return;
    }
    const std::size_t n = m.passes.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PassReport& pass = m.passes[i];
        if (n > 1) out << fmt::format("pass {} of {}\n", i + 1, n);
        const std::string seed = fmt::format("seed {} (replay with --seed {})", pass.seed, pass.seed);
        if (i > 0 && pass.same_results(m.passes[0])) {
            out << seed << ": the same results as pass 1\n";
            continue;
        }
        out << seed << '\n';
        print_pass(pass, out);
    }
}

void print_summary(const Report& report, std::ostream& out) {
    if (report.modules.size() > 1)
        for (const ModuleReport& m : report.modules)
            out << fmt::format("{}: {}\n", text::escape(m.file),
                               m.error ? "could not be validated: " + text::escape(*m.error) : counts_line(m.counts()));
    // A module that could not be validated leaves no counts to stand for the
    // run: the last line says so instead of "N passed, M failed".
    if (exit_code(report) == ExitCode::could_not_run) {
        const auto unread = std::ranges::count_if(report.modules, [](const ModuleReport& m) { return m.error.has_value(); });
        out << fmt::format("not validated: {} of {} module file{} could not be validated\n", unread,
                           report.modules.size(), report.modules.size() == 1 ? "" : "s");
        return;
    }
    const Counts c = report.counts();
    out << counts_line(c) << '\n';
    out << fmt::format("{} passed, {} failed\n", c.passed + c.warned, c.failed);
}

void print_text(const Report& report, std::ostream& out) {
    for (const ModuleReport& m : report.modules) print_text(m, out);
    print_summary(report, out);
}

void print_list_text(const std::vector<ListedTest>& tests, std::ostream& out) {
    int level = 0;
    std::string group;
    for (const ListedTest& t : tests) {
        if (t.level != level || group_of(t.id) != group) {
            level = t.level;
            group = group_of(t.id);
            out << fmt::format("level {}: {}\n", level, group);
        }
        out << fmt::format("  {}  {}\n", t.id, t.checks);
        if (!t.prerequisites.empty())
            out << fmt::format("      after {}\n", fmt::join(t.prerequisites, ", "));
    }
}

}  // namespace panelhost::validate
