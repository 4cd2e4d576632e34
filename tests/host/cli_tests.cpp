// The panelhost executable: exit codes, the life it prints, the trace,
// inspect's JSON and scripts.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/exit_code.h"
#include "fixtures.h"
#include "support/command.h"
#include "trace/events.h"

namespace {

using Output = support::CommandOutput;

// stderr goes to `err` (a file name), or nowhere.
Output panelhost(const std::string& args, const std::string& err = "/dev/null") {
    // The arguments are joined into one shell command line without quoting, so they must not
    // contain spaces or shell characters; stderr is redirected to `err`.
    return support::run_command(std::string(PANELHOST_EXE) + " " + args + " 2>" + err);
}

std::string gauge() { return fixtures::test_gauge().string(); }
// The leading space lets this be appended directly after the gauge path.
std::string sound() { return " --library-dir " + fixtures::sound_dir().string(); }

TEST(Cli, ExitCodes) {
    struct Case {
        std::string args;
        int code;
    } cases[] = {
        {"--help", 0},
        {"run --help", 0},
        {"inspect --help", 0},
        {"", 2},
        {"frobnicate", 2},
        {"run " + gauge() + sound(), 0},
        {"run " + gauge() + " --set 566", 2},
        {"run " + gauge() + " --set x=1", 2},
        {"run " + gauge() + " --set 566=1.0.0", 2},
        {"run " + gauge() + " --cycles -1", 2},
        {"run /nonexistent/X.gau", 2},
        {"inspect /nonexistent/X.gau", 2},
        {"run " + fixtures::host_probe().string(), 1},   // a DLL but not a gauge
    };
    // These cases cover help (0), unknown or missing commands, malformed --set and --cycles values
    // and missing files (2), and a DLL that loads but is no gauge (1).
    for (const auto& c : cases) EXPECT_EQ(panelhost(c.args).code, c.code) << c.args;
}

// The one rule from an error's kind to the exit code: the command's own
// trouble is 2, panelhost's own failure 3, everything else the module's 1.
TEST(Cli, EachErrorKindEndsWithItsExitCode) {
    using panelhost::ErrorKind;
    using panelhost::ExitCode;
    const struct {
        ErrorKind kind;
        ExitCode code;
    } rows[] = {
        {ErrorKind::input, ExitCode::could_not_run},     {ErrorKind::usage, ExitCode::could_not_run},
        {ErrorKind::output, ExitCode::could_not_run},    {ErrorKind::malformed, ExitCode::module_failed},
        {ErrorKind::unsupported, ExitCode::module_failed}, {ErrorKind::limit, ExitCode::module_failed},
        {ErrorKind::refused, ExitCode::module_failed},   {ErrorKind::fault, ExitCode::module_failed},
        {ErrorKind::state, ExitCode::module_failed},     {ErrorKind::mismatch, ExitCode::module_failed},
        {ErrorKind::internal, ExitCode::host_failed},
    };
    for (const auto& row : rows) EXPECT_EQ(panelhost::exit_code(row.kind), row.code) << panelhost::to_string(row.kind);
    // The numeric value is checked as well, because scripts see 3, not the enumerator.
    EXPECT_EQ(static_cast<int>(ExitCode::host_failed), 3);
    // Of two outcomes, panelhost's own failure is never hidden behind a verdict.
    EXPECT_EQ(panelhost::worse(ExitCode::module_failed, ExitCode::host_failed), ExitCode::host_failed);
    // Only these two pairings are fixed here: host_failed wins over module_failed, and
    // could_not_run wins over module_failed.
    EXPECT_EQ(panelhost::worse(ExitCode::could_not_run, ExitCode::module_failed), ExitCode::could_not_run);
}

TEST(Cli, RunPrintsEachElementAfterTheLife) {
    // The --set values cover a plain decimal, exponent notation and negative infinity, all of
    // which must parse; the report is compared in full.
    auto r = panelhost("run " + gauge() + sound() + " --set 100=2.5 --set 300=1e1 --set 101=-inf --cycles 2");
    ASSERT_EQ(r.code, 0);
    // The flag words follow the bits: 0x83 prints "transparent erase bilinear", 0x87 adds 0x04 and
    // with it "lit", and 0x40000087 adds "hidden".
    EXPECT_EQ(r.out,
              "element 0 static_image 0x100 result=- flags=0x00000083 transparent erase bilinear\n"
              "element 1 needle 0x1100 result=12.5 flags=0x00000087 transparent erase lit bilinear\n"
              "element 2 static_image 0x1300 result=- flags=0x00000083 transparent erase bilinear\n"
              "element 3 icon 0x1200 result=0 flags=0x40000087 transparent erase lit bilinear hidden\n"
              "tooltip: Test Gauge\n");
}

// Draw flags are named as the served page names them; bits the host does
// not know, together.
TEST(Cli, RunNamesTheDrawFlags) {
    auto r = panelhost("run " + fixtures::dir("faulty_drawflag.gau").string() + sound());
    ASSERT_EQ(r.code, 0);
    // 0x187 is the known 0x87 plus 0x100; the host names the known bits and reports the leftover
    // 0x100 as "unknown 0x00000100".
    EXPECT_NE(r.out.find("element 1 icon 0x1100 result=1 flags=0x00000187 transparent erase lit bilinear unknown "
                         "0x00000100\n"),
              std::string::npos)
        << r.out;
}

// `--trace -`: stdout holds the trace alone, every line a JSON object; the
// report goes to stderr.
TEST(Cli, TraceIsJsonLinesWithExactValues) {
    const auto dir = fixtures::scratch("cli-trace");
    const std::string report = (dir / "report.txt").string();
    // With the trace on stdout the report moves to stderr, which is sent to report.txt so it can
    // be checked separately.
    auto r = panelhost("run " + gauge() + sound() + " --trace - --set 100=nan --set 101=-0 --set 300=inf", report);
    ASSERT_EQ(r.code, 0);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<nlohmann::json> events;
    while (std::getline(lines, line)) {
        // Parsing without exceptions returns a discarded value on bad input; that value is not an
        // object, so the assertion names the bad line.
        auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        events.push_back(event);
    }
    ASSERT_FALSE(events.empty());
    std::map<int, nlohmann::json> refreshed;
    for (const auto& e : events)
        if (e["event"] == std::string(panelhost::trace::Refresh::kName)) refreshed[e["token"]] = e["value"];
    // JSON has no NaN, so the trace writes it as the string "nan"; -0 stays a number whose dump
    // keeps its sign as "-0.0".
    EXPECT_EQ(refreshed[100], "nan");
    EXPECT_EQ(refreshed[101].dump(), "-0.0");
    bool saw_inf = false;
    for (const auto& e : events)
        if (e["event"] == std::string(panelhost::trace::PanelService::kName) && e["token"] == 300) saw_inf = e["value"] == "inf";
    EXPECT_TRUE(saw_inf);

    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // rfind at position 0 returning 0 means the report starts with element 0's line.
    EXPECT_EQ(text.rfind("element 0 static_image 0x100 result=- flags=0x00000083 transparent erase bilinear\n", 0), 0u) << text;
    EXPECT_NE(text.find("tooltip: Test Gauge\n"), std::string::npos) << text;
}

// `--trace FILE`: the same events in the file, the report on stdout as
// without a trace; a script's `print` goes where the report goes.
TEST(Cli, TraceFileHoldsTheTraceAlone) {
    const auto dir = fixtures::scratch("cli-trace-file");
    const std::string trace = (dir / "trace.jsonl").string();
    auto to_stdout = panelhost("run " + gauge() + sound() + " --trace - --set 100=2.5");
    // Both runs use identical settings, so the trace in the file must match, byte for byte, what
    // the first run wrote to stdout.
    auto to_file = panelhost("run " + gauge() + sound() + " --trace " + trace + " --set 100=2.5");
    ASSERT_EQ(to_file.code, 0);
    // Writing the trace to a file must not change stdout at all.
    EXPECT_EQ(to_file.out, panelhost("run " + gauge() + sound() + " --set 100=2.5").out);
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, to_stdout.out);

    std::ofstream(dir / "steps.txt") << "imports\nmodule-init\ninstance\nsend 4\ncycle\nprint\n";
    const std::string printed = (dir / "printed.txt").string();
    // Because the trace takes stdout, the script's print output must appear in the stderr file
    // instead.
    auto script = panelhost("run " + gauge() + sound() + " --script " + (dir / "steps.txt").string() + " --trace -",
                            printed);
    ASSERT_EQ(script.code, 0);
    EXPECT_EQ(script.out.find("element "), std::string::npos) << "a report line among the trace:\n" << script.out;
    std::ifstream printed_in(printed);
    const std::string print_text((std::istreambuf_iterator<char>(printed_in)), {});
    // Nothing sets token 100 in this script, so the needle reads 0.
    EXPECT_NE(print_text.find("element 1 needle 0x1100 result=0 "), std::string::npos) << print_text;
}

TEST(Cli, InspectJson) {
    auto r = panelhost("inspect " + gauge() + " --format json");
    ASSERT_EQ(r.code, 0);
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["export_name"], "TestGauge.gau");
    EXPECT_EQ(j["exports"][0]["name"], "Linkage");
    EXPECT_EQ(j["exports"][0]["ordinal"], 1);
    // The module variables are the tokens 300 and 301, listed in this order.
    EXPECT_EQ(j["module_vars"], nlohmann::json::parse("[300, 301]"));
    EXPECT_EQ(j["linkage"]["version"], "0x00000800");
    const auto& g = j["gauges"][0];
    EXPECT_EQ(g["name"], "TestGauge");
    EXPECT_EQ(g["header_version"], 800);
    ASSERT_EQ(g["elements"].size(), 4u);
    EXPECT_EQ(g["elements"][1]["table"][1]["value"], 100.0);
    EXPECT_EQ(g["elements"][3]["picture_count"], 2);
    EXPECT_EQ(g["mouse_rects"][1]["tooltip"], "Test Gauge");
    EXPECT_EQ(j["bitmaps"].size(), 5u);
    EXPECT_EQ(j["bitmaps"][0]["bits_per_pixel"], 24);
    EXPECT_EQ(j["version"]["file_version"], "1.0.0.0");
    EXPECT_EQ(j["version"]["file_type"], 1);
}

TEST(Cli, ScriptRunsStepsInOrder) {
    auto dir = fixtures::scratch("cli");
    {
        std::ofstream s(dir / "steps.txt");
        // The steps create two instances, address one of them with the "@1" suffix, load and free
        // GaugeSound around the sends, and end with module-deinit and unload.
        s << "# two instances, a second holder of the library, a re-initialisation\n"
             "imports\nmodule-init\ninstance\ninstance\n"
             "load GaugeSound\n"
             "send 4\nsend 4 @1\nset 100=1\nrefresh 1\ncallback 1 @1\nsend 12\n"
             "send 4\nset 100=3\ncycle 2 @1\nprint @1\nfree GaugeSound\nsend 12 @1\nmodule-deinit\nunload\n";
    }
    auto r = panelhost("run " + gauge() + sound() + " --script " + (dir / "steps.txt").string());
    // The output goes into the assertion message so a failing step can be seen.
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("element 1 needle 0x1100 result=3 flags=0x00000087 transparent erase lit bilinear\n"),
              std::string::npos)
        << r.out;

    std::ofstream(dir / "bad.txt") << "imports\nsned 4\n";
    // A misspelled step name is a usage error (2) even though it comes after a valid step.
    EXPECT_EQ(panelhost("run " + gauge() + " --script " + (dir / "bad.txt").string()).code, 2);
    // A count beyond what --cycles allows is refused before anything runs.
    std::ofstream(dir / "many.txt") << "imports\nmodule-init\ninstance\ncycle 4294967295\n";
    const std::string err = (dir / "many.err").string();
    // 4294967295 is above the 1000000 cap that --cycles uses, so the script is rejected while it
    // is being read and exits 2.
    EXPECT_EQ(panelhost("run " + gauge() + " --script " + (dir / "many.txt").string(), err).code, 2);
    std::ifstream err_in(err);
    const std::string said((std::istreambuf_iterator<char>(err_in)), {});
    EXPECT_NE(said.find("many.txt: line 4: cycle count 4294967295 is out of range: expected 0 to 1000000"),
              std::string::npos)
        << said;
    std::ofstream(dir / "fails.txt") << "send 4\n";   // no instance
    // A well-formed script whose send has no instance to go to fails while running, which counts
    // as the module's failure (1), not as usage (2).
    EXPECT_EQ(panelhost("run " + gauge() + " --script " + (dir / "fails.txt").string()).code, 1);
}

}  // namespace
