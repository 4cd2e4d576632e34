// The report and the test list as JSON documents. Module text goes in
// through json::put_text: escaped, with the raw bytes beside it as hex.
#include "base/hex.h"
#include "text/untrusted.h"
#include "json/json.h"
#include "validate/report/format.h"

namespace panelhost::validate {
namespace {

using json::Json;
using json::put_text;

// Five integer members whose keys match the Counts fields, in a fixed set.
Json counts_json(const Counts& c) {
    return {{"passed", c.passed}, {"failed", c.failed}, {"warned", c.warned}, {"skipped", c.skipped},
            {"blocked", c.blocked}};
}

Json finding_json(const Finding& f) {
    // The severity is written as its word from to_string, not as a number.
    Json j = {{"severity", std::string(to_string(f.severity))}};
    put_text(j, "message", f.message);
    // Source and fault are left out when absent rather than written as null.
    if (f.source) j["source"] = json::source_json(*f.source);
    if (f.fault) j["fault"] = json::fault_json(*f.fault);
    // also_in is always present and is an empty array when no later test met the cause.
    j["also_in"] = f.also_in;
    return j;
}

Json test_json(const TestResult& t) {
    // Unlike the terminal report, the JSON form includes durations, as whole microseconds.
    Json j = {{"id", t.id}, {"level", t.level}, {"checks", t.checks}, {"status", std::string(to_string(t.status))},
              {"duration_us", t.duration.count()}};
    Json findings = Json::array();
    for (const Finding& f : t.findings) findings.push_back(finding_json(f));
    j["findings"] = std::move(findings);
    j["more_findings"] = t.more_findings;
    Json notes = Json::array();
    for (const std::string& n : t.notes) {
        Json note = Json::object();
        put_text(note, "text", n);
        notes.push_back(std::move(note));
    }
    j["notes"] = std::move(notes);
    // blocked_by and reason appear only when set, while findings and notes are always arrays.
    if (!t.blocked_by.empty()) j["blocked_by"] = t.blocked_by;
    if (!t.reason.empty()) put_text(j, "reason", t.reason);
    if (!t.reproduce.empty()) {
        put_text(j, "reproduce", t.reproduce);
        // The debug command is the reproduce command with kDebugOption appended after a space:
        // reproduce R gives "R --gdb 0".
        put_text(j, "debug", t.reproduce + " " + std::string(kDebugOption));
    }
    return j;
}

Json module_json(const ModuleReport& m) {
    Json j = Json::object();
    put_text(j, "file", m.file);
    j["level"] = m.level;
    // The selection, as the command line gave its patterns (escaped).
    const auto patterns = [](const std::vector<std::string>& globs) {
        Json list = Json::array();
        for (const auto& g : globs) list.push_back(text::escape(g));
        return list;
    };
    if (!m.only.empty()) j["only"] = patterns(m.only);
    if (!m.skip.empty()) j["skip"] = patterns(m.skip);
    if (m.error) put_text(j, "error", *m.error);
    Json passes = Json::array();
    for (const PassReport& p : m.passes) {
        Json tests = Json::array();
        for (const TestResult& t : p.tests) tests.push_back(test_json(t));
        // Each pass carries its own counts, recomputed from its tests, next to the module totals
        // below.
        passes.push_back({{"seed", p.seed}, {"tests", std::move(tests)}, {"counts", counts_json(p.counts())}});
    }
    j["passes"] = std::move(passes);
    j["counts"] = counts_json(m.counts());
    // The exit code is written as the integer value of ExitCode.
    j["exit_code"] = static_cast<int>(exit_code(m));
    return j;
}

}  // namespace

std::string to_json(const Report& report, int indent) {
    Json modules = Json::array();
    for (const ModuleReport& m : report.modules) modules.push_back(module_json(m));
    const Json doc = {{"format_version", Report::kFormatVersion},
                      {"modules", std::move(modules)},
                      {"counts", counts_json(report.counts())},
                      {"exit_code", static_cast<int>(exit_code(report))}};
    // The indent is passed straight to json::dump. The trailing newline makes the output end with
    // a line break.
    return json::dump(doc, indent) + '\n';
}

std::string list_json(const std::vector<ListedTest>& tests, int indent) {
    Json list = Json::array();
    // Prerequisites are written as an array of test ids, empty when a test has none.
    for (const ListedTest& t : tests)
        list.push_back({{"id", t.id}, {"level", t.level}, {"checks", t.checks}, {"prerequisites", t.prerequisites}});
    const Json doc = {{"format_version", Report::kFormatVersion}, {"tests", std::move(list)}};
    return json::dump(doc, indent) + '\n';
}

}  // namespace panelhost::validate
