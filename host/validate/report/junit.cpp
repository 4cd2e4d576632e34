// The report as JUnit XML, the form CI systems collect test results in.
//
// Module text goes in through text::escape_xml, so the document stays well
// formed whatever the module holds.
#include "text/untrusted.h"
#include "validate/report/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

namespace panelhost::validate {
namespace {

// Text and attribute values: module bytes in, well-formed XML out.
std::string xml(std::string_view raw) { return text::escape_xml(raw); }

// Converts microseconds to seconds with six decimals: 1500000 us gives "1.500000".
std::string seconds(std::chrono::microseconds d) { return fmt::format("{:.6f}", static_cast<double>(d.count()) / 1e6); }

// A suite's time is the sum of its tests' durations, not a separately measured span.
std::chrono::microseconds total(const PassReport& p) {
    std::chrono::microseconds t{0};
    for (const TestResult& r : p.tests) t += r.duration;
    return t;
}

// "QV_VornVA.gau" -> "QV_VornVA": the class the module's test cases belong to.
std::string class_name(const std::string& file) {
    // With no '/', find_last_of returns npos and npos + 1 wraps to 0, so the whole file name is
    // kept.
    std::string name = file.substr(file.find_last_of('/') + 1);
    // Only an exact trailing ".gau" is removed, case-sensitively: "x.gau.bak" stays as it is.
    if (const auto dot = name.rfind(".gau"); dot != std::string::npos && dot + 4 == name.size()) name.resize(dot);
    return name;
}

// "old/MyGauge.gau" -> "old.MyGauge": the path as given, its folders as
// packages; characters other than letters, digits, '_' and '-' become '_'.
std::string path_class_name(const std::string& file) {
    std::string out;
    std::string_view rest = file;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty parts and "." are dropped, so "./a//b.gau" gives "a.b". ".." is kept and
        // sanitised: "../x.gau" gives "__.x".
        if (part.empty() || part == ".") continue;
        // Only the final component, the file itself, loses its ".gau".
        if (rest.empty()) part = class_name(std::string(part));
        if (!out.empty()) out += '.';
        // isalnum gets an unsigned char, so bytes above 0x7F are not passed to it as negative
        // values; they become '_'.
        for (char c : part) out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    }
    return out;
}

// The class of each module's test cases: its file name, without ".gau";
// where two modules of the report share it, the path as given
// (path_class_name), and where even those meet, with a hash of the path.
std::vector<std::string> class_names(const Report& report) {
    std::vector<std::string> names;
    std::map<std::string, std::set<std::string>> files_of;
    // Sets of distinct paths per short name, so the same path given twice still counts once and
    // keeps the short name.
    for (const ModuleReport& m : report.modules) files_of[class_name(m.file)].insert(m.file);
    for (const ModuleReport& m : report.modules)
        names.push_back(files_of[class_name(m.file)].size() > 1 ? path_class_name(m.file) : class_name(m.file));
    std::map<std::string, std::set<std::string>> again;
    // A second round catches paths that sanitise alike: "a-b/x.gau" and "a_b/x.gau" both become
    // "a_b.x", and both get the hash suffix.
    for (std::size_t i = 0; i < names.size(); ++i) again[names[i]].insert(report.modules[i].file);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (again[names[i]].size() > 1) {
            // FNV-1a of the path: the same on every machine and run.
            std::uint32_t h = 2166136261u;
            for (unsigned char c : report.modules[i].file) h = (h ^ c) * 16777619u;
            // The suffix is '_' plus eight lowercase hex digits. Every module in a colliding group
            // gets one, not just the later ones.
            names[i] += fmt::format("_{:08x}", h);
        }
    return names;
}

// Findings, notes and the reproduce command, one per line.
std::string details(const TestResult& t) {
    // The body of a test case's system-out or failure element; module text in it goes through
    // xml().
    std::string body;
    for (const Finding& f : t.findings) {
        body += fmt::format("{}: {}\n", to_string(f.severity), xml(f.message));
        if (f.fault && f.fault->registers) body += fmt::format("  registers: {}\n", f.fault->registers->text());
        if (!f.also_in.empty()) body += fmt::format("  also in: {}\n", xml(fmt::format("{}", fmt::join(f.also_in, ", "))));
    }
    // more_findings counts findings not kept, including repeats merged by group_findings.
    if (t.more_findings > 0) body += fmt::format("... and {} more like these\n", t.more_findings);
    for (const std::string& n : t.notes) body += fmt::format("note: {}\n", xml(n));
    if (!t.reproduce.empty()) body += fmt::format("reproduce: {}; debug: add {}\n", xml(t.reproduce), kDebugOption);
    return body;
}

// The caller escapes the result. A failed test with no error finding gets the message "failed".
std::string first_error(const TestResult& t) {
    for (const Finding& f : t.findings)
        if (f.severity == Severity::error) return f.message;
    return "failed";
}

void test_case(const TestResult& t, const std::string& classname, std::ostream& out) {
    // classname arrives already escaped by to_junit, so it is not escaped again here.
    out << fmt::format("    <testcase name=\"{}\" classname=\"{}\" time=\"{}\"", xml(t.id), classname, seconds(t.duration));
    switch (t.status) {
    case Status::pass:
        // A passing test is a self-closing element with no body.
        out << "/>\n";
        return;
    case Status::warn:
        // A warning is shown in system-out only, so tools that read JUnit count the test as
        // passed.
        out << fmt::format(">\n      <system-out>{}</system-out>\n", details(t));
        break;
    case Status::fail:
        out << fmt::format(">\n      <failure message=\"{}\" type=\"error\">{}</failure>\n", xml(first_error(t)), details(t));
        break;
    case Status::skip:
        // Skipped and blocked tests both become skipped elements, which matches the skipped totals
        // written on the suites.
        out << fmt::format(">\n      <skipped message=\"{}\"/>\n", xml(t.reason));
        break;
    case Status::blocked:
        out << fmt::format(">\n      <skipped message=\"blocked by {}: {}\"/>\n", xml(t.blocked_by), xml(t.reason));
        break;
    }
    out << "    </testcase>\n";
}

}  // namespace

std::string to_junit(const Report& report) {
    std::ostringstream out;
    const Counts all = report.counts();
    // Counts modules that could not run. Each adds one test case with an error, so errors is added
    // to the tests total as well.
    int errors = 0;
    std::chrono::microseconds time{0};
    for (const ModuleReport& m : report.modules) {
        errors += m.error ? 1 : 0;
        for (const PassReport& p : m.passes) time += total(p);
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << fmt::format("<testsuites name=\"panelhost validate\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
                       "skipped=\"{}\" time=\"{}\">\n",
                       all.passed + all.failed + all.warned + all.skipped + all.blocked + errors, all.failed, errors,
                       all.skipped + all.blocked, seconds(time));
    const std::vector<std::string> classes = class_names(report);
    for (std::size_t k = 0; k < report.modules.size(); ++k) {
        const ModuleReport& m = report.modules[k];
        const std::string file = xml(m.file), classname = xml(classes[k]);
        // A module that could not run gets one suite holding one test case named "validate" whose
        // error element carries the reason.
        if (m.error) {
            out << fmt::format("  <testsuite name=\"{}\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n"
                               "    <testcase name=\"validate\" classname=\"{}\" time=\"0\">\n"
                               "      <error message=\"{}\"/>\n"
                               "    </testcase>\n"
                               "  </testsuite>\n",
                               file, classname, xml(*m.error));
            continue;
        }
        for (std::size_t i = 0; i < m.passes.size(); ++i) {
            const PassReport& p = m.passes[i];
            const Counts c = p.counts();
            // A single pass is named after the file. With several passes, each suite name adds the
            // pass number and seed, so the names stay distinct.
            const std::string name = m.passes.size() == 1 ? file : fmt::format("{} pass {} seed {}", file, i + 1, p.seed);
            out << fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" "
                               "time=\"{}\">\n",
                               name, p.tests.size(), c.failed, c.skipped + c.blocked, seconds(total(p)));
            out << fmt::format("    <properties>\n"
                               "      <property name=\"seed\" value=\"{}\"/>\n"
                               "      <property name=\"level\" value=\"{}\"/>\n"
                               "    </properties>\n",
                               p.seed, m.level);
            for (const TestResult& t : p.tests) test_case(t, classname, out);
            out << "  </testsuite>\n";
        }
    }
    out << "</testsuites>\n";
    return out.str();
}

}  // namespace panelhost::validate
