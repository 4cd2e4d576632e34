// `panelhost validate` as a CI job runs it: the documents on stdout or in
// --output, the exit code of several modules, the options a run takes and
// the combinations it refuses (exit 2, nothing on stdout).
#include "cli/run_panelhost.h"
#include "validate_support.h"
#include "xml_document.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/resource.h>

namespace {

using namespace validate_test;
using Json = nlohmann::json;

struct Panelhost {
    TempDir scratch;
    cli_test::Outcome operator()(std::vector<std::string> args) {
        args.insert(args.begin(), "validate");
        return cli_test::run_panelhost(args, scratch.path);
    }
};

std::string counts_line(int passed, int failed) {
    return fmt::format("{} passed, {} failed, 0 warned, 0 skipped, 0 blocked", passed, failed);
}

TEST(ValidateCommand, JsonOnStdoutIsOneDocument) {
    Panelhost panelhost;
    const auto r = panelhost({fixture("faulty_leak").string(), "--level", "2", "--seed", "7", "--format", "json"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["exit_code"], 1);
    const Json& tests = doc["modules"][0]["passes"][0]["tests"];
    ASSERT_EQ(tests.size(), suite_ids([](const v::TestCase& t) { return t.level <= 2; }).size());
    for (const Json& t : tests) EXPECT_EQ(t["status"], t["id"] == "life/references" ? "fail" : "pass") << t["id"];
}

// The document goes to the file; stdout keeps the closing counts, one line
// per module, so that a CI log still shows the outcome.
TEST(ValidateCommand, JUnitToAFileWithTheCountsOnStdout) {
    Panelhost panelhost;
    const fs::path xml = panelhost.scratch.path / "report.xml";
    const auto r = panelhost({shipped("QV_VornVA").string(), fixture("faulty_leak").string(), "--level", "2", "--seed",
                              "7", "--format", "junit", "--output", xml.string()});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    const int n = static_cast<int>(suite_ids([](const v::TestCase& t) { return t.level <= 2; }).size());
    EXPECT_EQ(r.out, shipped("QV_VornVA").string() + ": " + counts_line(n, 0) + "\n" + fixture("faulty_leak").string() +
                         ": " + counts_line(n - 1, 1) + "\n" + counts_line(2 * n - 1, 1) + "\n" +
                         fmt::format("{} passed, 1 failed\n", 2 * n - 1));
    const XmlDocument doc(cli_test::slurp(xml));
    ASSERT_TRUE(doc.ok()) << doc.errors();
    EXPECT_EQ(doc.select("/testsuites/testsuite").size(), 2u);
    EXPECT_EQ(doc.select("//testcase").size(), static_cast<std::size_t>(2 * n));
    EXPECT_EQ(doc.select("//testcase[@name='life/references']/failure").size(), 1u);
}

// A module file that cannot be read is the validator's (2), and does not
// stop the others, which are reported in full.
TEST(ValidateCommand, AnUnreadableModuleAmongOthers) {
    Panelhost panelhost;
    const std::string missing = (panelhost.scratch.path / "missing.gau").string();
    const auto r = panelhost({fixture("faulty_none").string(), missing, "--level", "1", "--seed", "5"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "panelhost: " + missing + ": cannot read the module (No such file or directory)\n");
    EXPECT_NE(r.out.find("validating " + fixture("faulty_none").string() + " at level 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(missing + ": could not be validated: cannot read the module (No such file or directory)\n"),
              std::string::npos)
        << r.out;
    // No counts stand for a run that left a module out.
    EXPECT_TRUE(r.out.ends_with("\nnot validated: 1 of 2 module files could not be validated\n")) << r.out;
    EXPECT_EQ(r.out.find(" passed, 0 failed\n"), std::string::npos) << r.out;
}

// The header names what was selected: whole levels, or the patterns.
TEST(ValidateCommand, TheHeaderNamesTheSelection) {
    Panelhost panelhost;
    const std::string module = fixture("faulty_none").string();
    struct Case {
        std::vector<std::string> args;
        std::string header;
    } cases[] = {
        {{module, "--level", "1"}, "validating " + module + " at level 1\n"},
        {{module, "--only", "file/*"}, "validating " + module + ": only file/*\n"},
        {{module, "--only", "file/pe-image,file/exports", "--skip", "file/exports"},
         "validating " + module + ": only file/pe-image, file/exports, skipping file/exports\n"},
        {{module, "--skip", "life/*", "--level", "2"}, "validating " + module + ": skipping life/*, up to level 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto args = c.args;
        args.insert(args.end(), {"--seed", "1"});
        const auto r = panelhost(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.header)) << r.out;
    }
}

// The budget reaches the host, and the command that reproduces a failure
// carries it.
TEST(ValidateCommand, BudgetIsThatOfEveryGuestCall) {
    Panelhost panelhost;
    const auto r = panelhost({fixture("faulty_none").string(), "--level", "2", "--seed", "3", "--budget", "1",
                              "--format", "json"});
    EXPECT_EQ(r.code, 1) << r.err;
    const Json doc = Json::parse(r.out);
    for (const Json& t : doc["modules"][0]["passes"][0]["tests"])
        if (t["id"] == "life/entry-point") {
            EXPECT_EQ(t["status"], "fail");
            EXPECT_EQ(t["reproduce"],
                      "panelhost validate " + fixture("faulty_none").string() + " --only life/entry-point --seed 3 --budget 1");
        } else if (t["level"] == 2 && t["id"] != "life/imports") {
            EXPECT_EQ(t["status"], "blocked") << t["id"];
        }
}

TEST(ValidateCommand, TheLargestSeedRuns) {
    Panelhost panelhost;
    const auto r = panelhost({fixture("faulty_none").string(), "--level", "1", "--seed", "18446744073709551615"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("seed 18446744073709551615 (replay with --seed 18446744073709551615)\n"), std::string::npos);
}

TEST(ValidateCommand, ListShowsTheTestsAndWhatEachChecks) {
    Panelhost panelhost;
    const auto text = panelhost({"--list"});
    EXPECT_EQ(text.code, 0) << text.err;
    for (const v::TestCase& t : v::all_tests())
        EXPECT_NE(text.out.find("  " + t.id + "  " + t.checks + "\n"), std::string::npos) << t.id;

    const auto json = panelhost({"--list", "--format", "json", "--level", "2", "--skip", "file/*"});
    EXPECT_EQ(json.code, 0) << json.err;
    std::vector<std::string> listed;
    const Json doc = Json::parse(json.out);
    for (const Json& t : doc["tests"]) listed.push_back(t["id"]);
    EXPECT_EQ(listed, suite_ids([](const v::TestCase& t) { return t.level == 2; }));
}

// --timeline adds the flight tests: the example flight replayed into each
// shipped module passes (the columns of the other gauges are warnings of
// flight/tokens); a flight that drives a gauge into a fault fails
// flight/replay, naming the flight time and the timeline row in the JUnit
// failure and in the command that reproduces it.
TEST(ValidateCommand, AFlightReplayedIntoEachModule) {
    Panelhost panelhost;
    const std::string aircraft = (fs::path(SOURCE_DIR) / "aircraft").string();
    const std::string lamp = shipped("QV_VornGenerWng").string();
    auto r = panelhost({shipped("QV_VornVA").string(), shipped("QV_Vorn_GearCtrls").string(), lamp, "--timeline",
                        aircraft + "/flight.csv", "--actions", aircraft + "/flight.actions", "--only", "flight/*",
                        "--seed", "1", "--format", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc["modules"].size(), 3u);
    for (const Json& m : doc["modules"]) {
        const Json& tests = m["passes"][0]["tests"];
        ASSERT_EQ(tests.size(), 2u) << m["file"];
        EXPECT_EQ(tests[0]["id"], "flight/replay");
        EXPECT_EQ(tests[0]["status"], "pass") << tests[0].dump();
        EXPECT_EQ(tests[1]["id"], "flight/tokens");
        // Each gauge reads only its own tokens of the panel's flight.
        EXPECT_EQ(tests[1]["status"], "warn") << tests[1].dump();
        if (m["file"] == lamp) {
            std::vector<std::string> unread;
            for (const Json& f : tests[1]["findings"]) unread.push_back(f["message"]);
            EXPECT_EQ(unread.size(), 5u) << tests[1].dump();   // all but the generator
            EXPECT_NE(unread[0].find("flight.csv: column \"volts:linear\": the gauge never read volts (752)"),
                      std::string::npos)
                << unread[0];
        }
    }

    const fs::path dir = panelhost.scratch.path;
    std::ofstream(dir / "f.csv") << "time,566\n0,1\n# the value that makes it fault\n2.5,2\n10,1\n";
    const fs::path xml = dir / "flight.xml";
    const std::string gauge = fixture("flight_fault").string();
    r = panelhost({gauge, "--timeline", (dir / "f.csv").string(), "--tokens", aircraft + "/tokens.toml", "--only",
                   "flight/*", "--seed", "1", "--format", "junit", "--output", xml.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const XmlDocument junit(cli_test::slurp(xml));
    ASSERT_TRUE(junit.ok()) << junit.errors();
    const auto failures = junit.select("//testcase[@name='flight/replay']/failure");
    ASSERT_EQ(failures.size(), 1u) << cli_test::slurp(xml);
    const std::string message = XmlDocument::attribute(failures[0], "message");
    EXPECT_TRUE(message.starts_with("flight " + (dir / "f.csv").string() +
                                    ", at flight time 2.500 s (timeline row 4): update cycle: "))
        << message;
    const std::string details = XmlDocument::text(failures[0]);
    EXPECT_NE(details.find("reproduce: panelhost validate " + gauge + " --only flight/replay --seed 1 --timeline " +
                           (dir / "f.csv").string() + " --tokens " + aircraft + "/tokens.toml"),
              std::string::npos)
        << details;
    // What led there: the cycles before it, each at its time.
    EXPECT_NE(details.find("note: led there: at flight time 2.444 s (timeline row 2): update cycle"), std::string::npos)
        << details;
    EXPECT_EQ(junit.select("//testcase[@name='flight/tokens']/skipped").size(), 1u);
}

// A long flight is as light as a short one: what validate keeps of the
// cycles it ran (the steps that led to a fault) stays a few, not one per
// cycle. The largest child's peak resident size, before and after a flight
// fifteen times as long.
TEST(ValidateCommand, ALongFlightTakesNoMoreMemoryThanAShortOne) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory aside and never gives it
    // back, so the child's peak is the sanitizer's figure, not panelhost's.
    GTEST_SKIP() << "peak memory is measured in the build without sanitizers";
#endif
    Panelhost panelhost;
    const fs::path dir = panelhost.scratch.path;
    const auto peak_kb = [] {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return usage.ru_maxrss;
    };
    long peaks[2] = {};
    const int seconds[2] = {2'000, 30'000};   // 36,001 and 540,001 update cycles
    for (int i = 0; i < 2; ++i) {
        const fs::path flight = dir / fmt::format("f{}.csv", i);
        std::ofstream(flight) << "time,566\n0,0\n" << seconds[i] << ",1\n";
        const auto r = panelhost({shipped("QV_VornGenerWng").string(), "--timeline", flight.string(), "--only",
                                  "flight/replay", "--format", "json"});
        ASSERT_EQ(r.code, 0) << r.err;
        peaks[i] = peak_kb();
    }
    EXPECT_LT(peaks[1] - peaks[0], 16 * 1024) << "peak " << peaks[0] << " KB, then " << peaks[1] << " KB";
}

TEST(ValidateCommand, RefusedCombinationsAndValues) {
    Panelhost panelhost;
    const std::string module = fixture("faulty_none").string();
    const fs::path copy = panelhost.scratch.path / "copy.gau";
    fs::copy_file(module, copy);
    const std::string before = cli_test::slurp(copy);
    const auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(panelhost.scratch.path / name) << text;
        return (panelhost.scratch.path / name).string();
    };
    const std::string flight = put("f.csv", "time,566\n0,1\n10,0\n");
    const std::string bad_flight = put("bad.csv", "time,566\n0,1\n1,on\n");
    const std::string far = put("far.actions", "1 click 5 5 @1\n");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{module, "--seed", "-1"}, "--seed: \"-1\" is not a whole number from 0 to 18446744073709551615"},
        {{module, "--seed", "18446744073709551616"}, "--seed: 18446744073709551616 is out of range"},
        {{module, "--seed", "1x"}, "--seed: \"1x\" is not a whole number"},
        {{module, "--repeat", "2", "--seed", "18446744073709551615"}, "runs past the largest seed"},
        {{module, "--budget", "0"}, "--budget: 0 is out of range: expected a whole number from 1 to 10000000000"},
        {{module, "--budget", "-5"}, "--budget: \"-5\" is not a whole number"},
        {{module, "--repeat", "0"}, "--repeat"},
        {{module, "--level", "6"}, "--level"},
        {{module, "--format", "xml"}, "--format: \"xml\" is not one of text, json, junit"},
        {{module, "--only", "life/refs"}, "--only life/refs: matches no test (--list shows them)"},
        {{}, "validate: no module file given"},
        {{"--list", module}, "--list takes no module file"},
        {{"--list", "--seed", "1"}, "--list and --seed do not go together"},
        {{"--list", "--format", "junit"}, "--list has no JUnit form"},
        {{module, "--library-dir", module}, "--library-dir: \"" + module + "\": not a folder"},
        {{copy.string(), "--output", copy.string()}, "the same file as the module"},
        {{module, "--actions", flight}, "--actions: only with --timeline"},
        {{module, "--timeline", bad_flight}, "bad.csv: row 3, column 2 (566): \"on\" is not a value"},
        {{module, "--timeline", flight, "--actions", far}, "far.actions: line 1 (click): there is no gauge @1"},
        {{module, "--timeline", flight, "--output", flight}, "the same file as the timeline"},
        {{module, "--timeline", flight, "--rate", "0.1"}, "--rate: 0.1 is out of range"},
        {{"--timeline", flight}, "validate: no module file given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = panelhost(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(cli_test::slurp(copy), before);
}

}  // namespace
