// What a finding says about a fault, as an author acts on it: the source
// line from the module's debug copy in every report form and in `run`'s
// error and trace alike, one finding for one root cause, JUnit classes that
// keep same-named modules apart, and a damaged debug copy that costs the
// line and nothing else.
#include "cli/run_panelhost.h"
#include "support/damaged_debug.h"
#include "validate_support.h"
#include "xml_document.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using namespace validate_test;
using Json = nlohmann::json;
using v::Status;

// The line of the fixture's wild write in its source, and where the
// reports name it: the file relative to the fixtures' source folder.
struct WildWrite {
    std::string file = "faulty_wild_write/gauge.cpp";
    std::uint32_t line = 0;
    WildWrite() {
        std::ifstream in(fs::path(SOURCE_DIR) / "tests/fixtures" / file);
        std::string text;
        for (std::uint32_t n = 1; std::getline(in, text); ++n)
            if (text.find("0x1234") != std::string::npos) line = n;
    }
    std::string where() const { return fmt::format("in LampCallback at {}:{}", file, line); }
};

const v::Finding& only_error(const v::TestResult& t) {
    if (t.findings.size() != 1) throw std::runtime_error(fmt::format("{} has {} findings", t.id, t.findings.size()));
    return t.findings[0];
}

TEST(FindingSource, EveryReportFormNamesTheLine) {
    const WildWrite wild;
    ASSERT_NE(wild.line, 0u);
    v::Options o = options(fixture("faulty_wild_write"), 2);
    o.only = {"life/memory-writes"};
    const v::Report report = validate(o);
    const v::Finding& finding = only_error(result(first_pass(report), "life/memory-writes"));
    const panelhost::emu::SourceLine expected{"LampCallback", wild.file, wild.line};
    EXPECT_EQ(finding.source, expected);
    // The write ended in a fault, which the finding carries, line and all.
    ASSERT_TRUE(finding.fault) << finding.message;
    EXPECT_EQ(finding.fault->source, expected);
    EXPECT_NE(finding.message.find(wild.where() + " wrote 4 bytes at 0x1234"), std::string::npos) << finding.message;

    EXPECT_NE(text_of(report).find(wild.where()), std::string::npos) << text_of(report);

    const Json json = Json::parse(v::to_json(report));
    const Json& found = json["modules"][0]["passes"][0]["tests"][0]["findings"][0];
    const Json source = {{"function", "LampCallback"}, {"file", wild.file}, {"line", wild.line}};
    EXPECT_EQ(found["source"], source);
    EXPECT_EQ(found["fault"]["source"], source);
    EXPECT_NE(found["message"].get<std::string>().find(wild.where()), std::string::npos);

    const XmlDocument junit(v::to_junit(report));
    ASSERT_TRUE(junit.ok()) << junit.errors();
    const auto failures = junit.select("//testcase[@name='life/memory-writes']/failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(XmlDocument::attribute(failures[0], "message").find(wild.where()), std::string::npos);
    EXPECT_NE(XmlDocument::text(failures[0]).find(wild.where()), std::string::npos);
}

// `run` reports the fault in the very words of validate's finding, and its
// trace's fault event carries the line as a field.
TEST(FindingSource, RunNamesTheSameLine) {
    const WildWrite wild;
    v::Options o = options(fixture("faulty_wild_write"), 2);
    o.only = {"life/memory-writes"};
    const v::Finding finding = only_error(result(first_pass(validate(o)), "life/memory-writes"));
    ASSERT_TRUE(finding.fault);

    TempDir dir;
    const fs::path trace = dir.path / "trace.jsonl";
    const auto r = cli_test::run_panelhost({"run", fixture("faulty_wild_write").string(), "--trace", trace.string()},
                                           dir.path);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "panelhost: " + fixture("faulty_wild_write").string() + ": " + finding.fault->message() + "\n");
    EXPECT_NE(r.err.find(wild.where()), std::string::npos);
    std::ifstream in(trace);
    int faults = 0;
    for (std::string line; std::getline(in, line);) {
        const Json e = Json::parse(line);
        if (e["event"] != "fault") continue;
        ++faults;
        EXPECT_EQ(e["source"], (Json{{"function", "LampCallback"}, {"file", wild.file}, {"line", wild.line}}));
    }
    EXPECT_EQ(faults, 1);
}

// The wild write trips every test that drives the lamp: it is one finding,
// under the test that names its kind, listing the others, which are
// blocked by it. The verdict and the exit code are those of the faults.
TEST(FindingGroups, OneWildWriteIsOneFinding) {
    const v::Report report = validate(options(fixture("faulty_wild_write")));
    EXPECT_EQ(v::exit_code(report), panelhost::ExitCode::module_failed);
    const v::PassReport& pass = first_pass(report);
    EXPECT_EQ(ids_with(pass, Status::fail), std::vector<std::string>{"life/memory-writes"}) << text_of(report);
    const v::Finding& finding = only_error(result(pass, "life/memory-writes"));
    const std::vector<std::string> blocked = ids_with(pass, Status::blocked);
    EXPECT_GE(blocked.size(), 3u) << text_of(report);   // at least one test of each later level
    EXPECT_EQ(finding.also_in, blocked);
    for (const std::string& id : blocked) {
        const v::TestResult& t = result(pass, id);
        EXPECT_EQ(t.blocked_by, "life/memory-writes");
        EXPECT_EQ(t.reason, finding.message);
        EXPECT_TRUE(t.findings.empty()) << id;
        EXPECT_EQ(t.reproduce, "") << id;
    }
    EXPECT_NE(text_of(report).find(fmt::format("also in: {}", fmt::join(blocked, ", "))), std::string::npos);

    const XmlDocument junit(v::to_junit(report));
    ASSERT_TRUE(junit.ok()) << junit.errors();
    EXPECT_EQ(junit.select("//failure").size(), 1u);
    EXPECT_EQ(junit.select("//skipped[starts-with(@message, 'blocked by life/memory-writes')]").size(), blocked.size());
    const Json json = Json::parse(v::to_json(report));
    for (const Json& t : json["modules"][0]["passes"][0]["tests"])
        if (t["id"] == "life/memory-writes") EXPECT_EQ(t["findings"][0]["also_in"], blocked);
}

// The rule itself, on findings made up: a cause repeated by a later test
// moves to the first (one test counts its other steps that met it), a test
// with an error of its own keeps failing, a test whose dropped findings
// might hold other causes keeps them, and findings without a cause (or
// warnings) are never merged.
TEST(FindingGroups, OnlyTheSameCauseMerges) {
    const auto error = [](std::string message, std::string cause) {
        return v::Finding{.message = std::move(message), .cause = std::move(cause)};
    };
    v::PassReport pass;
    pass.tests = {
        {.id = "a", .status = Status::fail, .findings = {error("a: x", "X"), error("a: x again", "X")}},
        {.id = "b", .status = Status::fail, .findings = {error("b: x", "X"), error("b: y", "Y")}},
        {.id = "c", .status = Status::fail, .findings = {error("c: x", "X")}, .reproduce = "again"},
        {.id = "d", .status = Status::fail, .findings = {error("d: x", "X")}, .more_findings = 3},
        {.id = "e", .status = Status::fail, .findings = {error("e: no cause", ""), error("e: no cause", "")}},
        {.id = "f", .status = Status::warn, .findings = {{.severity = v::Severity::warning, .message = "w", .cause = "X"}}},
    };
    pass.group_findings();
    EXPECT_EQ(messages(pass.tests[0]), std::vector<std::string>{"a: x"});
    EXPECT_EQ(pass.tests[0].more_findings, 1u);   // its other step that met it
    EXPECT_EQ(pass.tests[0].findings[0].also_in, (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(messages(pass.tests[1]), std::vector<std::string>{"b: y"});
    EXPECT_EQ(pass.tests[1].status, Status::fail);
    EXPECT_EQ(pass.tests[2].status, Status::blocked);
    EXPECT_EQ(pass.tests[2].blocked_by, "a");
    EXPECT_EQ(pass.tests[2].reason, "a: x");
    EXPECT_EQ(pass.tests[2].reproduce, "");
    EXPECT_EQ(pass.tests[3].status, Status::fail);
    EXPECT_EQ(messages(pass.tests[3]), std::vector<std::string>{"d: x"});
    EXPECT_EQ(messages(pass.tests[4]).size(), 2u);
    EXPECT_EQ(pass.tests[5].status, Status::warn);
    EXPECT_EQ(messages(pass.tests[5]), std::vector<std::string>{"w"});
}

// Two modules of one name in two folders are two JUnit classes; one alone
// keeps its plain name.
TEST(FindingJUnit, SameNamedModulesAreTwoClasses) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> classes;   // empty: only distinct
    };
    const Case cases[] = {
        {{"build/MyGauge.gau"}, {"MyGauge"}},
        {{"old/MyGauge.gau", "new/MyGauge.gau"}, {"old.MyGauge", "new.MyGauge"}},
        {{"/abs/a.b/MyGauge.gau", "MyGauge.gau"}, {"abs.a_b.MyGauge", "MyGauge"}},
        {{"x y/MyGauge.gau", "x_y/MyGauge.gau"}, {}},   // made safe alike: told apart by a hash
        {{"MyGauge.gau", "./MyGauge.gau"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files[0]);
        v::Report report;
        for (const auto& file : c.files)
            report.modules.push_back({.file = file, .level = 1,
                                      .passes = {{.seed = 1, .tests = {{.id = "file/pe-image", .level = 1}}}}});
        const XmlDocument doc(v::to_junit(report));
        ASSERT_TRUE(doc.ok()) << doc.errors();
        std::vector<std::string> classes;
        for (xmlNodePtr n : doc.select("//testcase")) classes.push_back(XmlDocument::attribute(n, "classname"));
        ASSERT_EQ(classes.size(), c.files.size());
        EXPECT_EQ(std::set<std::string>(classes.begin(), classes.end()).size(), classes.size());
        if (!c.classes.empty()) {
            EXPECT_EQ(classes, c.classes);
        }
    }
}

// A debug copy that cannot be used (no image at all; DWARF over the
// reader's limits) leaves the finding without its line, the same tests
// failing, and a note saying why; `run` warns.
TEST(FindingSource, BrokenDebugCopyCostsOnlyTheLine) {
    const pe_bytes::Bytes intact = pe_bytes::read_file(fs::path(fixture("faulty_wild_write").string() + ".debug"));
    pe_bytes::Bytes huge_lines;
    for (auto& copy : damaged_debug::damaged_copies(intact, true))
        if (copy.name == "line_rows_5mib") huge_lines = std::move(copy.bytes);
    ASSERT_FALSE(huge_lines.empty());
    const std::pair<const char*, pe_bytes::Bytes> damages[] = {
        {"is no PE", pe_bytes::Bytes{'j', 'u', 'n', 'k'}},
        {"line tables span", huge_lines},
    };
    v::Options o = options(fixture("faulty_wild_write"), 2);
    const v::PassReport good = first_pass(validate(o));
    for (const auto& [says, bytes] : damages) {
        SCOPED_TRACE(says);
        TempDir dir;
        const fs::path module = dir.path / "faulty_wild_write.gau";
        fs::copy_file(fixture("faulty_wild_write"), module);
        std::ofstream(dir.path / "faulty_wild_write.gau.debug", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        o.modules = {module};
        const v::Report report = validate(o);
        const v::PassReport& pass = first_pass(report);
        EXPECT_EQ(ids_with(pass, Status::fail), ids_with(good, Status::fail));
        EXPECT_EQ(ids_with(pass, Status::blocked), ids_with(good, Status::blocked));
        const v::TestResult& t = result(pass, "life/memory-writes");
        const v::Finding& finding = only_error(t);
        EXPECT_FALSE(finding.source);
        ASSERT_TRUE(finding.fault);
        EXPECT_FALSE(finding.fault->source);
        EXPECT_EQ(finding.message.find(" in LampCallback"), std::string::npos) << finding.message;
        ASSERT_EQ(t.notes.size(), 1u);
        EXPECT_NE(t.notes[0].find("faulty_wild_write.gau.debug"), std::string::npos) << t.notes[0];
        EXPECT_NE(t.notes[0].find("no source lines"), std::string::npos) << t.notes[0];

        const auto r = cli_test::run_panelhost({"run", module.string()}, dir.path);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("panelhost: warning: faulty_wild_write.gau.debug"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" in LampCallback"), std::string::npos) << r.err;
    }
}

}  // namespace
