// The pointer and failures through the panelhost command line: the example
// gauge driven by a script (the switch flips the lamp, the wheel turns the
// needle, a failure freezes it and a repair lets it follow), the warnings a
// script gets, what its trace tells, its steps' bounds (one table), --fail
// on run, sweep and panel, hostile click handlers, and what inspect lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

// The example gauge, with its tokens and events files, as the build's output folder holds them.
const fs::path kExamples = fs::path(DIST_DIR) / "examples";
const std::string kExample = (kExamples / "ExampleControls.gau").string();
const std::string kTokens = (kExamples / "tokens.toml").string();
// The events file that maps the switch's click to a change of its token.
const std::string kEvents = (kExamples / "events.toml").string();

// Each test gets its own folder under one shared parent, named by the test.
fs::path dir(const std::string& name) { return scratch("pointer-cli-tests", name); }

// The example module alone in a folder: no tokens or events file beside it
// for the commands to find.
const std::string kLoneExample = [] {
    // Runs once at static initialisation, before any test, copying the module into a folder with
    // nothing beside it.
    const fs::path lone = dir("lone") / "ExampleControls.gau";
    fs::copy_file(kExample, lone, fs::copy_options::overwrite_existing);
    return lone.string();
}();

// Text mode, and the file is truncated. The bounds test relies on the truncation, since it reuses
// s.txt for every row.
std::string write(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    return file.string();
}

// The results of each `print`, in order: element index -> "result" as printed, plus the failure words.
std::vector<std::map<int, std::string>> printed(const std::string& out) {
    // One map per print step, holding that step's lines.
    std::vector<std::map<int, std::string>> prints;
    std::istringstream in(out);
    std::string line;
    // Starts larger than any element index, so the first element line always opens a new map.
    int last = 1 << 30;
    while (std::getline(in, line)) {
        int index = 0;
        char kind[32] = {};
        // Only lines that start with "element N WORD" count. Anything else, such as cycle
        // summaries, is skipped.
        if (std::sscanf(line.c_str(), "element %d %31s", &index, kind) != 2) continue;
        // Element indices rise within one print, so an index at or below the previous one means a
        // new print has started. For example, 0 to 4 followed by 0 again starts a second map.
        if (index <= last) prints.emplace_back();
        last = index;
        const auto at = line.find("result=");
        // Takes the text from "result=" up to the next space. For "element 2 icon 0x1200 result=1
        // flags=0x00000087 ... failed=hide", this gives "1", and the loop below turns it into "1
        // failed=hide".
        std::string shown = line.substr(at + 7, line.find(' ', at) - at - 7);
        for (const char* f : {"failed=freeze", "failed=zero", "failed=hide"})
            if (line.find(f) != std::string::npos) shown += std::string(" ") + f;
        // A repeated index within one print overwrites the earlier entry.
        prints.back()[index] = shown;
    }
    return prints;
}

// Element indices as the example gauge lists them, used as keys into printed()'s maps.
constexpr int kSwitch = 1, kLamp = 2, kKnob = 3, kNeedle = 4;

const char* const kLife = "imports\nmodule-init\ninstance\nsend 4\ncycle\n";

TEST(PointerCli, TheExampleGaugeTakesClicksTheWheelAndFailures) {
    // The script prints six times: at the start, after the click, after +7 wheel notches, after
    // fail 17 and -4 notches, after repair 17, and after fail 18 and fail 19.
    const fs::path d = dir("example");
    const std::string script = write(d / "steps.txt", std::string(kLife) + R"(print
click 40 54          # the switch
cycle
print
wheel 136 134 7      # the knob
cycle
print
fail 17              # the needle freezes
wheel 136 134 -4
cycle
print
repair 17
cycle
print
fail 18              # the lamp is not drawn
fail 19              # the needle reads 0
cycle
print
)");
    // With the tokens and events files given, the click's posted event acts on the switch's token.
    const Outcome o = run_panelhost({"run", kExample, "--tokens", kTokens, "--events", kEvents, "--script", script}, d);
    ASSERT_EQ(o.code, 0) << o.err;
    // An empty stderr means no warning that a pointer step hit nothing or that an event went
    // unused.
    EXPECT_EQ(o.err, "") << "every action was taken and acted on";
    const auto p = printed(o.out);
    ASSERT_EQ(p.size(), 6u) << o.out;
    EXPECT_EQ(p[0].at(kLamp), "0");
    EXPECT_EQ(p[1].at(kLamp), "1") << "the click toggled the switch's token: the lamp shows its second picture";
    EXPECT_EQ(p[1].at(kSwitch), "1");
    EXPECT_EQ(p[1].at(kNeedle), "0");
    // +7 notches took the knob from 0 to 7.
    EXPECT_EQ(p[2].at(kKnob), "7") << "the wheel turned the knob through its handler";
    EXPECT_EQ(p[2].at(kNeedle), "7") << "and the needle follows it";
    EXPECT_EQ(p[3].at(kKnob), "3");
    // -4 notches moved the knob to 3, but failure 17 kept the needle at 7.
    EXPECT_EQ(p[3].at(kNeedle), "7 failed=freeze") << "frozen";
    EXPECT_EQ(p[4].at(kNeedle), "3") << "repaired, it follows again";
    // Failures 18 and 19 act differently: the needle reads 0 and shows failed=zero, while the lamp
    // keeps its result 1 but is marked failed=hide.
    EXPECT_EQ(p[5].at(kNeedle), "0 failed=zero");
    EXPECT_EQ(p[5].at(kLamp), "1 failed=hide");
}

// The trace of a script's pointer and failure steps: each action (a click
// is a press and a release), the handler it called, the event it posted and
// what that did, each failure switched and by whom, in order. Each row
// names some fields of one event of category input.
TEST(PointerCli, AScriptsPointerAndFailureStepsAreTracedInOrder) {
    // Steps chosen to produce each kind of trace row: a click that posts an event, two wheel
    // notches that call a handler, a click on nothing, a repeated fail, and a repair.
    const fs::path d = dir("trace");
    const std::string script = write(d / "steps.txt", std::string(kLife) + R"(click 40 54
wheel 136 134 2
click 5 5
fail 17
fail 17
repair 17
cycle
)");
    const std::string trace = (d / "trace.jsonl").string();
    // --fail 18 on the command line makes the first failure row, with source "option", before any
    // script step.
    const Outcome o = run_panelhost({"run", kExample, "--tokens", kTokens, "--events", kEvents, "--fail", "18",
                                     "--script", script, "--trace", trace},
                                    d);
    ASSERT_EQ(o.code, 0) << o.err;
    using J = nlohmann::json;
    // The row each wheel notch on the knob's area 3 produces: its handler ran and returned 1.
    const J knob = {{"event", "click_handler"}, {"instance", 0}, {"area", 3}, {"result", 1}};
    // Only the fields listed in each row are compared; other fields of the row are not checked. A
    // listed nullptr also matches a field the row lacks, since value() returns null for a missing
    // key.
    const J expected[] = {
        {{"event", "failure"}, {"key", 18}, {"on", true}, {"source", "option"}},
        {{"event", "pointer"}, {"instance", 0}, {"action", "left_press"}, {"x", 40}, {"y", 54}, {"area", 2}},
        {{"event", "event_posted"}, {"instance", 0}, {"area", 2}, {"id", "0x00011000"}, {"name", "switch_flipped"},
         {"token", 901}, {"before", 0.0}, {"after", 1.0}},
        {{"event", "pointer"}, {"action", "left_release"}, {"x", 40}, {"y", 54}, {"area", nullptr}},
        {{"event", "pointer"}, {"action", "wheel_up"}, {"x", 136}, {"y", 134}, {"area", 3}},
        knob,
        {{"event", "pointer"}, {"action", "wheel_up"}, {"x", 136}, {"y", 134}, {"area", 3}},
        knob,
        {{"event", "pointer"}, {"action", "left_press"}, {"x", 5}, {"y", 5}, {"area", nullptr}},
        {{"event", "pointer"}, {"action", "left_release"}, {"x", 5}, {"y", 5}, {"area", nullptr}},
        {{"event", "failure"}, {"key", 17}, {"on", true}, {"source", "script"}},   // once: the second changed nothing
        {{"event", "failure"}, {"key", 17}, {"on", false}, {"source", "script"}},
    };
    // Only rows with category "input" are kept, so cycle and drawing rows in the same trace do not
    // disturb the row indices.
    std::vector<J> input;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        J event = J::parse(line);
        // value() with a default means rows without a category are skipped, not rejected.
        if (event.value("category", "") == "input") input.push_back(std::move(event));
    }
    // On a count mismatch, all input rows are printed for comparison.
    ASSERT_EQ(input.size(), std::size(expected)) << J(input).dump(1);
    // Row i is checked against expected[i], so order matters as well as content.
    for (std::size_t i = 0; i < input.size(); ++i)
        for (const auto& [key, value] : expected[i].items())
            EXPECT_EQ(input[i].value(key, J()), value) << "row " << i << ", " << key << ": " << input[i].dump();
    // The knob's handler is named where it lies: its RVA, and its function
    // from the module's debug information.
    EXPECT_EQ(input[5]["rva"], input[7]["rva"]);
    // Rows 5 and 7 are the two knob handler rows, one per wheel notch. Both must name the same
    // RVA, and the symbol must contain the handler's name.
    EXPECT_NE(input[5].value("symbol", "").find("KnobTurned"), std::string::npos) << input[5].dump();
}

TEST(PointerCli, AScriptIsWarnedOfClicksNothingTakesAndEventsNothingActsOn) {
    const fs::path d = dir("warnings");
    const std::string script = write(d / "s.txt", std::string(kLife) + R"(click 5 5
move 5 5
wheel 40 54 2
drag 1 1 2 2
click 40 54
fail 99
repair 17
)");
    const Outcome o = run_panelhost({"run", kLoneExample, "--script", script}, d);
    ASSERT_EQ(o.code, 0) << o.err;
    for (const std::string& warning : std::vector<std::string>{
             "panelhost: warning: " + script + ": line 6 (click): no area takes left_press, left_release at 5,5\n",
             "panelhost: warning: " + script + ": line 8 (wheel): no area takes wheel_up at 40,54\n",
             "panelhost: warning: " + script + ": line 9 (drag): no area takes left_press, drag, left_release at 1,1 and 2,2\n",
             "panelhost: warning: " + script + ": line 10 (click): area 2 posted event 0x00011000, which nothing acts on: no events file (--events FILE)\n",
             "panelhost: warning: " + script + ": line 11 (fail): no element of the gauge names failure key 99\n",
             "panelhost: warning: " + script + ": line 12 (repair): failure key 17 is not switched on\n",
         })
        EXPECT_NE(o.err.find(warning), std::string::npos) << warning << "in:\n" << o.err;
    EXPECT_EQ(o.err.find("line 7"), std::string::npos) << "a move over nothing is no slip";
    // Beside its tokens and events files, the module's click acts: the files
    // are found and named.
    const Outcome beside = run_panelhost({"run", kExample, "--script", script}, d);
    ASSERT_EQ(beside.code, 0) << beside.err;
    EXPECT_EQ(beside.err.find("which nothing acts on"), std::string::npos) << beside.err;
    EXPECT_NE(beside.err.find("panelhost: events: " + kEvents + " (beside the module; --events FILE names another)\n"),
              std::string::npos)
        << beside.err;
}

TEST(PointerCli, PointerAndFailureStepsAreBounded) {
    struct Case {
        const char* step;
        const char* says;
    };
    // The coordinate range is -16384 to 16384. Wheel notches of 0 or 1001 are out of range, while
    // -1000 is accepted (see ok.txt). A failure key may be written in hex and must be non-zero and
    // fit in 32 bits: 4294967296 is one past 0xFFFFFFFF.
    const Case cases[] = {
        {"click 16385 0", "line 1: \"16385\" is not a coordinate: expected a whole number from -16384 to 16384"},
        {"click 1 x", "line 1: \"x\" is not a coordinate"},
        {"click 1 1 leave", "line 1: unknown click action \"leave\""},
        {"click 1 1 double", "line 1: unknown click action \"double\""},
        {"click 1", "line 1: wrong number of arguments for \"click\""},
        {"wheel 1 1 0", "line 1: wheel notches \"0\" out of range"},
        {"wheel 1 1 1001", "line 1: wheel notches \"1001\" out of range"},
        {"drag 1 1 2", "line 1: wrong number of arguments for \"drag\""},
        {"move 1 -16385", "\"-16385\" is not a coordinate"},
        {"fail 0", "line 1: \"0\" is not a failure key"},
        {"fail -1", "line 1: \"-1\" is not a failure key"},
        {"repair 0x", "line 1: \"0x\" is not a failure key"},
        {"fail 4294967296", "\"4294967296\" is not a failure key"},
    };
    // All rows share one folder, and each row's script replaces the previous s.txt.
    const fs::path d = dir("bounds");
    for (const Case& c : cases) {
        // Rejected rows fail with exit 2 before kLife would matter, so the script is just the step
        // alone.
        const std::string script = write(d / "s.txt", std::string(c.step) + "\n");
        const Outcome o = run_panelhost({"run", kExample, "--script", script}, d);
        EXPECT_EQ(o.code, 2) << c.step;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.step << ": " << o.err;
    }
    // What the bounds let through runs.
    const std::string script =
        write(d / "ok.txt", std::string(kLife) + "click -16384 16384 double_click\nwheel 0 0 -1000\nfail 0xFFFFFFFF\n");
    const Outcome ok = run_panelhost({"run", kExample, "--script", script}, d);
    EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST(PointerCli, FailIsTakenByRunSweepAndPanel) {
    const fs::path d = dir("fail");
    // 901 is the switch's token, set to 1 so the lamp is lit. Failure 18 then hides it, and the
    // unknown key 99 only draws a warning.
    const Outcome run = run_panelhost({"run", kExample, "--fail", "18", "--fail", "99", "--set", "901=1"}, d);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("element 2 icon 0x1200 result=1 flags=0x00000087 transparent erase lit bilinear failed=hide"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("panelhost: warning: --fail 99: no loaded gauge names failure key 99"), std::string::npos)
        << run.err;
    // Key 0 is refused on the command line just as it is in a script.
    EXPECT_EQ(run_panelhost({"run", kExample, "--fail", "0"}, d).code, 2);

    // All three sweeps write to this one path; only their stderr is compared.
    const std::string sheet = (d / "sheet.png").string();
    const Outcome sweep = run_panelhost(
        {"sweep", kExample, "--token", "901", "--from", "0", "--to", "1", "--steps", "2", "--fail", "18", "--png", sheet}, d);
    EXPECT_EQ(sweep.code, 0) << sweep.err;
    // A sweep takes no pointer actions: an events file is checked, and said
    // to do nothing, whether found beside the module or named.
    EXPECT_NE(sweep.err.find("panelhost: warning: " + kEvents +
                             ": a sweep posts no events (no pointer actions); the file was only checked\n"),
              std::string::npos)
        << sweep.err;
    // The lone copy has no events file, found or named, so there is nothing to warn about.
    const Outcome lone = run_panelhost(
        {"sweep", kLoneExample, "--token", "901", "--from", "0", "--to", "1", "--steps", "2", "--png", sheet}, d);
    EXPECT_EQ(lone.code, 0) << lone.err;
    EXPECT_EQ(lone.err.find("posts no events"), std::string::npos) << "no events file, nothing to say: " << lone.err;
    // When --events names the file, the warning says "--events " before the path, and it is the
    // only thing on stderr. That also shows that a named tokens file produces no message.
    const Outcome swept = run_panelhost({"sweep", kExample, "--token", "901", "--from", "0", "--to", "1", "--steps", "2",
                                         "--tokens", kTokens, "--events", kEvents, "--png", sheet},
                                        d);
    EXPECT_EQ(swept.code, 0) << swept.err;
    EXPECT_EQ(swept.err, "panelhost: warning: --events " + kEvents +
                             ": a sweep posts no events (no pointer actions); the file was only checked\n");

    // The lamp lit, then the same with the lamp failed: the pictures differ.
    const std::string panel = write(d / "panel.cfg", "[Window00]\nsize_mm=200,160\ngauge00=ExampleControls!ExampleControls, 0, 0\n");
    // Both pictures come from one panel file, with modules looked up in the examples folder via
    // --module-dir. The only difference between the runs is --fail 18.
    const std::string lit = (d / "lit.png").string(), failed = (d / "failed.png").string();
    const Outcome a = run_panelhost({"panel", panel, "--module-dir", kExamples.string(), "--set", "901=1", "--png", lit}, d);
    ASSERT_EQ(a.code, 0) << a.err;
    const Outcome b = run_panelhost(
        {"panel", panel, "--module-dir", kExamples.string(), "--set", "901=1", "--fail", "18", "--png", failed}, d);
    ASSERT_EQ(b.code, 0) << b.err;
    // The lamp hidden by failure 18 must change the rendered window.
    EXPECT_NE(slurp(lit), slurp(failed));
}

TEST(PointerCli, AHostileClickHandlerEndsTheScriptWithItsFaultNamed) {
    struct Case {
        const char* act;
        const char* says;
        int code;
    };
    // The expected messages name the fault and the address for the fault, stack and outside
    // fixtures, and the budget for the loop fixture.
    const Case cases[] = {
        {"loop", "click handler of area 1: instruction budget exceeded", 1},
        {"fault", "click handler of area 1: write to unmapped memory 0x00001234", 1},
        {"stack", "click handler of area 1: execution of unmapped memory 0x41414141", 1},
        {"outside", "click handler of area 1 at 0x00010ff8 is not in the module's executable code", 1},
    };
    const fs::path d = dir("hostile");
    const std::string script = write(d / "s.txt", std::string(kLife) + "click 5 5\ncycle\n");
    for (const Case& c : cases) {
        // The module is chosen by the case's act: hostile_click_<act>.gau in the fixture folder.
        const std::string module = (fs::path(FIXTURE_DIR) / ("hostile_click_" + std::string(c.act) + ".gau")).string();
        // --budget caps the instructions a handler may run, so the loop fixture ends instead of
        // hanging. --library-dir points at the fixture's gauge_sound folder.
        const Outcome o = run_panelhost({"run", module, "--script", script, "--library-dir",
                                         (fs::path(FIXTURE_DIR) / "gauge_sound").string(), "--budget", "100000"}, d);
        // The child has to exit normally, not just stop, as exited reports.
        EXPECT_TRUE(o.exited) << c.act;
        EXPECT_EQ(o.code, c.code) << c.act << ": " << o.err;
        EXPECT_NE(o.err.find("line 6 (click): "), std::string::npos) << c.act << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.act << ": " << o.err;
    }
}

// Checks the JSON report field by field, then that the text format shows the same facts.
TEST(PointerCli, InspectListsEachAreaAndEachElementsFailureKeys) {
    const fs::path d = dir("inspect");
    const Outcome json = run_panelhost({"inspect", kExample, "--format", "json"}, d);
    ASSERT_EQ(json.code, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    const auto& gauge = report["gauges"][0];
    const auto& rects = gauge["mouse_rects"];
    // Six mouse areas, the first covering the whole gauge.
    ASSERT_EQ(rects.size(), 6u);
    EXPECT_EQ(rects[0]["whole_gauge"], true);
    // Area 2 is the switch's child area: it takes only a left press and posts an event, with no
    // handler.
    const auto& flip = rects[2];
    EXPECT_EQ(flip["type_name"], "child");
    EXPECT_EQ(flip["box"], nlohmann::json({24, 26, 32, 56}));
    EXPECT_EQ(flip["actions"], nlohmann::json({"left_press"}));
    EXPECT_EQ(flip["cursor_name"], "hand");
    EXPECT_EQ(flip["event"], "0x00011000");
    EXPECT_EQ(flip["handler"], nullptr);
    EXPECT_EQ(flip["parent"], 0);
    // The knob's area 3 takes the wheel both ways and calls a handler instead of posting an event.
    const auto& knob = rects[3];
    EXPECT_EQ(knob["actions"], nlohmann::json({"wheel_up", "wheel_down"}));
    EXPECT_EQ(knob["cursor_name"], "grab");
    EXPECT_EQ(knob["event"], nullptr);
    ASSERT_TRUE(knob["handler"].is_object());
    EXPECT_EQ(knob["handler"]["symbol"], "(anonymous namespace)::KnobTurned")
        << "from the debug copy beside the module";
    EXPECT_TRUE(knob["handler"]["rva"].get<std::string>().starts_with("0x0000"));
    // Element 4 is the needle. Its failure records match the script above: 17 freezes it and 19
    // zeroes it.
    const auto& needle = gauge["elements"][4];
    EXPECT_EQ(needle["failure_records"],
              nlohmann::json::parse(R"([{"key":17,"action":1,"action_name":"freeze"},{"key":19,"action":2,"action_name":"zero"}])"));
    // An element with no failure records lists an empty array, not null.
    EXPECT_EQ(gauge["elements"][0]["failure_records"], nlohmann::json::array());

    // The text format must carry the same fields as the JSON.
    const Outcome text = run_panelhost({"inspect", kExample}, d);
    ASSERT_EQ(text.code, 0) << text.err;
    for (const char* line : {"actions: [wheel_up, wheel_down]", "cursor_name: grab",
                             "symbol: (anonymous namespace)::KnobTurned",
                             "action_name: freeze"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line;
}

// Three ways an events file stops a run with exit 2: a bad value, a token name with no tokens
// file, and an output on it.
TEST(PointerCli, AnEventsFileThatCannotBeUsedStopsTheCommandNamingIt) {
    const fs::path d = dir("events");
    // event = 0 sits on the file's second line, so the error names :2 and the key flip.event.
    const std::string bad = write(d / "events.toml", "[flip]\nevent = 0\ntoken = 901\ntoggle = [0, 1]\n");
    const Outcome o = run_panelhost({"run", kExample, "--events", bad}, d);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(bad + ":2: flip.event: expected an event id"), std::string::npos) << o.err;
    // The token is given by name, which can only be resolved through a tokens file. The lone
    // module has none beside it.
    const std::string named = write(d / "named.toml", "[flip]\nevent = 1\ntoken = \"switch\"\ntoggle = [0, 1]\n");
    const Outcome unnamed = run_panelhost({"run", kLoneExample, "--events", named}, d);
    EXPECT_EQ(unnamed.code, 2);
    EXPECT_NE(unnamed.err.find("names need a tokens file"), std::string::npos) << unnamed.err;
    // --trace names the events file itself, so it is refused as an output landing on an input.
    const Outcome same = run_panelhost({"run", kExample, "--events", kEvents, "--tokens", kTokens, "--trace", kEvents}, d);
    EXPECT_EQ(same.code, 2) << "no output lands on the events file";
}

}  // namespace
