// The report and the test list as JSON documents. Module text goes in
// through trace::put_text: escaped, with the raw bytes beside it as hex.
#include "base/hex.h"
#include "trace/trace.h"
#include "validate/report/format.h"

namespace panelhost::validate {
namespace {

using trace::Json;
using trace::put_text;

Json counts_json(const Counts& c) {
    return {{"passed", c.passed}, {"failed", c.failed}, {"warned", c.warned}, {"skipped", c.skipped},
            {"blocked", c.blocked}};
}

// The fault kind as a name a script can switch on; emu::to_string() is
// text for people and may be reworded.
std::string_view kind_name(emu::FaultKind kind) {
    using K = emu::FaultKind;
    switch (kind) {
    case K::read_unmapped: return "read_unmapped";
    case K::write_unmapped: return "write_unmapped";
    case K::fetch_unmapped: return "fetch_unmapped";
    case K::read_protected: return "read_protected";
    case K::write_protected: return "write_protected";
    case K::fetch_protected: return "fetch_protected";
    case K::invalid_instruction: return "invalid_instruction";
    case K::budget_exceeded: return "budget_exceeded";
    case K::stack_unbalanced: return "stack_unbalanced";
    case K::register_clobbered: return "register_clobbered";
    case K::fpu_stack: return "fpu_stack";
    case K::host_stop: return "host_stop";
    case K::engine: return "engine";
    case K::privileged_instruction: return "privileged_instruction";
    case K::misaligned_access: return "misaligned_access";
    case K::interrupt: return "interrupt";
    case K::timeout: return "timeout";
    case K::syscall_limit: return "syscall_limit";
    case K::bad_return: return "bad_return";
    }
    return "unknown";
}

Json fault_json(const emu::Fault& f) {
    Json j = {{"kind", std::string(kind_name(f.kind))}};
    put_text(j, "function", f.function);
    j["entry"] = hex(f.entry, 8);
    j["pc"] = hex(f.pc, 8);
    j["address"] = hex(f.address, 8);
    put_text(j, "detail", f.detail);
    put_text(j, "message", f.message());
    return j;
}

Json finding_json(const Finding& f) {
    Json j = {{"severity", std::string(to_string(f.severity))}};
    put_text(j, "message", f.message);
    if (f.fault) j["fault"] = fault_json(*f.fault);
    return j;
}

Json test_json(const TestResult& t) {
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
    if (!t.blocked_by.empty()) j["blocked_by"] = t.blocked_by;
    if (!t.reason.empty()) put_text(j, "reason", t.reason);
    if (!t.reproduce.empty()) put_text(j, "reproduce", t.reproduce);
    return j;
}

Json module_json(const ModuleReport& m) {
    Json j = Json::object();
    put_text(j, "file", m.file);
    j["level"] = m.level;
    if (m.error) put_text(j, "error", *m.error);
    Json passes = Json::array();
    for (const PassReport& p : m.passes) {
        Json tests = Json::array();
        for (const TestResult& t : p.tests) tests.push_back(test_json(t));
        passes.push_back({{"seed", p.seed}, {"tests", std::move(tests)}, {"counts", counts_json(p.counts())}});
    }
    j["passes"] = std::move(passes);
    j["counts"] = counts_json(m.counts());
    j["exit_code"] = exit_code(m);
    return j;
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
    if (name == "text") return Format::text;
    if (name == "json") return Format::json;
    if (name == "junit") return Format::junit;
    return std::nullopt;
}

std::string to_json(const Report& report, int indent) {
    Json modules = Json::array();
    for (const ModuleReport& m : report.modules) modules.push_back(module_json(m));
    const Json doc = {{"format_version", Report::kFormatVersion},
                      {"modules", std::move(modules)},
                      {"counts", counts_json(report.counts())},
                      {"exit_code", exit_code(report)}};
    return trace::dump(doc, indent) + '\n';
}

std::string list_json(const std::vector<ListedTest>& tests, int indent) {
    Json list = Json::array();
    for (const ListedTest& t : tests)
        list.push_back({{"id", t.id}, {"level", t.level}, {"checks", t.checks}, {"prerequisites", t.prerequisites}});
    const Json doc = {{"format_version", Report::kFormatVersion}, {"tests", std::move(list)}};
    return trace::dump(doc, indent) + '\n';
}

}  // namespace panelhost::validate
