// `panelhost replay` through the executable: the example flight on the
// shipped panel, two replays compared byte for byte, cycles at their flight
// times in the trace, a fault naming its time and row, frames and goldens
// over time, and the command lines it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using cli_test::run_panelhost;
using cli_test::slurp;

fs::path scratch(const std::string& name) { return cli_test::scratch("replay-cli", name); }

const std::string kAircraft = (fs::path(SOURCE_DIR) / "aircraft").string();
const std::string kPanel = kAircraft + "/panel.cfg";
const std::string kFlight = kAircraft + "/flight.csv";
const std::string kActions = kAircraft + "/flight.actions";
const std::string kLamp = (fs::path(DIST_DIR) / "QV_VornGenerWng.gau").string();

std::string write(const fs::path& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
}

std::vector<std::string> example(const fs::path& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"replay", kPanel,        "--module-dir", DIST_DIR,  "--library-dir",
                                     dir.string(), "--timeline", kFlight,        "--actions", kActions};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(ReplayCli, TheExampleFlight) {
    const fs::path dir = scratch("example");
    const auto r = run_panelhost(example(dir), dir);
    ASSERT_EQ(r.code, 0) << r.err;
    // The tokens file beside the panel file names the timeline's columns.
    EXPECT_EQ(r.err, "panelhost: tokens: " + (fs::path(kPanel).parent_path() / "tokens.toml").string() +
                         " (beside the panel file; --tokens FILE names another)\n");
    // 60 s at 18 per second: cycles at 0, 1/18, ..., 60.
    const std::regex summary(
        "replay: 1081 cycles at 18 per second, flight time 0\\.000 to 60\\.000 s; 0 faults; 1 actions run; "
        "tokens never read: none; took [0-9.]+ s\n");
    EXPECT_TRUE(std::regex_match(r.out, summary)) << r.out;
}

// The example flight's keyframes against their committed goldens (cold and
// dark, the starter, the generator online, the gear in transit, the
// generator failed), and the README's animation of it as a fresh replay
// writes it, byte for byte. scripts/update-goldens.sh redraws both.
TEST(ReplayCli, TheExampleFlightMatchesItsGoldensAndTheReadmeAnimation) {
    const fs::path dir = scratch("example-goldens");
    const std::string webp = (dir / "flight.webp").string();
    const auto r = run_panelhost(example(dir, {"--expect", (fs::path(SOURCE_DIR) / "tests/goldens/flight").string(),
                                              "--at", "0,11,20,31,55", "--animation", webp, "--fps", "10"}),
                                 dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("; 5 frames;"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(webp) == slurp(fs::path(SOURCE_DIR) / "docs" / "example-flight.webp"))
        << "docs/example-flight.webp is not what the example flight gives now: scripts/update-goldens.sh redraws it";
}

// The same inputs give the same trace and frames, byte for byte; every
// cycle event carries its flight time, k / rate.
TEST(ReplayCli, TwoReplaysAreTheSameByteForByte) {
    const fs::path dir = scratch("twice");
    std::vector<std::string> files[2];
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        const auto r = run_panelhost(example(dir, {"--rate", "10", "--trace", (dir / ("t" + n)).string(), "--frames",
                                                   (dir / ("f" + n)).string(), "--every", "7.5", "--animation",
                                                   (dir / ("a" + n + ".webp")).string(), "--fps", "2"}),
                                     dir);
        ASSERT_EQ(r.code, 0) << r.err;
        files[i].push_back(slurp(dir / ("t" + n)));
        files[i].push_back(slurp(dir / ("a" + n + ".webp")));
        for (const auto& e : fs::directory_iterator(dir / ("f" + n)))
            files[i].push_back(e.path().filename().string() + slurp(e.path()));
        std::sort(files[i].begin() + 2, files[i].end());
    }
    ASSERT_EQ(files[0].size(), 2u + 9u);   // the trace, the animation, frames at 0, 7.5, ..., 60
    EXPECT_TRUE(files[0][1].starts_with("RIFF")) << files[0][1].substr(0, 20);
    EXPECT_TRUE(files[0][2].starts_with("frame-000000.000.png")) << files[0][2].substr(0, 20);
    EXPECT_TRUE(files[0][10].starts_with("frame-000060.000.png")) << files[0][10].substr(0, 20);
    EXPECT_TRUE(files[0] == files[1]);

    std::istringstream lines(files[0][0]);
    std::uint64_t cycles = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto e = nlohmann::json::parse(line);
        if (e["event"] != "cycle") continue;
        // Three gauges, one cycle each per flight cycle.
        const std::uint64_t k = cycles++ / 3;
        EXPECT_DOUBLE_EQ(e["time"].get<double>(), static_cast<double>(k) / 10.0) << line;
    }
    EXPECT_EQ(cycles, 601u * 3);
}

// A fault names the cycle's flight time, the timeline row in force and
// the action that ran last; exit 1.
TEST(ReplayCli, AFaultNamesItsFlightTimeAndRow) {
    const fs::path dir = scratch("fault");
    const std::string gauge = (fs::path(FIXTURE_DIR) / "flight_fault.gau").string();
    const auto timeline = write(dir, "f.csv",
                                "time,566\n"
                                "0,1\n"
                                "# the token that makes it fault\n"
                                "2.5,2\n"
                                "10,1\n");
    const auto actions = write(dir, "f.actions", "1 set 364=1\n2 set 752=3\n");
    const auto r = run_panelhost({"replay", gauge, "--timeline", timeline, "--actions", actions}, dir);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("f.csv: at flight time 2.500 s (timeline row 4, after the actions file's line 2): "
                         "flight_fault.gau: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("replay: 46 cycles at 18 per second, flight time 0.000 to 2.500 s; 1 faults; 2 actions run"),
              std::string::npos)
        << r.out;
}

// The output of a command run through the shell, and how it ended.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, {}};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    return {::pclose(p), out};
}

// The animation as libwebp's own tools read it: a valid file, one frame per
// distinct picture, each lasting until the next one differs, lossless.
TEST(ReplayCli, TheAnimationAsWebpToolsReadIt) {
    const fs::path dir = scratch("animation");
    // The lamp lit until 2 s, dark from then on: 21 frames at 5 per second
    // over 0 to 4 s, two distinct pictures.
    const auto timeline = write(dir, "f.csv", "time,566\n0,0\n2,1\n4,1\n");
    const std::string webp = (dir / "lamp.webp").string();
    const auto r = run_panelhost({"replay", kLamp, "--library-dir", dir.string(), "--timeline", timeline,
                                  "--animation", webp, "--fps", "5"},
                                 dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("an animation of 21 frames at 5 per second (2 distinct)"), std::string::npos) << r.out;

    const auto [info_status, info] = shell("webpinfo '" + webp + "'");
    EXPECT_EQ(info_status, 0) << info;
    EXPECT_NE(info.find("No error detected."), std::string::npos) << info;

    const auto [mux_status, mux] = shell("webpmux -info '" + webp + "'");
    ASSERT_EQ(mux_status, 0) << mux;
    EXPECT_NE(mux.find("Canvas size: 128 x 128"), std::string::npos) << mux;
    EXPECT_NE(mux.find("Number of frames: 2"), std::string::npos) << mux;
    // The frames' lines: "  1:   128   128  yes  0  0  2000  none  no  ...  lossless".
    std::vector<int> durations;
    std::istringstream lines(mux);
    const std::regex frame_line(R"(\s*\d+:\s+\d+\s+\d+\s+\w+\s+\d+\s+\d+\s+(\d+)\s+.*lossless\s*)");
    for (std::string line; std::getline(lines, line);)
        if (std::smatch m; std::regex_match(line, m, frame_line)) durations.push_back(std::stoi(m[1]));
    EXPECT_EQ(durations, (std::vector<int>{2000, 2200})) << mux;
}

// Frame times taken to the millisecond can fall a hair outside the cycles
// run: before a start between two milliseconds (drawn at the first cycle),
// after a --to between two (drawn at the last). No frame is lost, and an
// animation is always written.
TEST(ReplayCli, AnimationFramesAHairOutsideTheCyclesRun) {
    const fs::path dir = scratch("animation-sub-ms");
    const struct Case {
        std::string timeline;
        std::vector<std::string> args;
        std::string summary;
        std::string frames;
    } cases[] = {
        {"time,566\n0.0004,0\n2,1\n4,1\n", {"--fps", "5"}, "an animation of 20 frames at 5 per second (2 distinct)",
         "Number of frames: 2"},
        // The one frame at 1.000 s, after the last cycle (0.944 s) before --to.
        {"time,566\n0,0\n2,1\n4,1\n", {"--from", "0.9996", "--to", "0.9996"},
         "an animation of 1 frames at 10 per second (1 distinct)", "Number of frames: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeline + testing::PrintToString(c.args));
        const auto timeline = write(dir, "f.csv", c.timeline);
        const std::string webp = (dir / "lamp.webp").string();
        fs::remove(webp);
        std::vector<std::string> args = {"replay", kLamp, "--library-dir", dir.string(), "--timeline", timeline,
                                         "--animation", webp};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_panelhost(args, dir);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
        const auto [mux_status, mux] = shell("webpmux -info '" + webp + "'");
        EXPECT_EQ(mux_status, 0) << mux;
        EXPECT_NE(mux.find(c.frames), std::string::npos) << mux;
    }
}

// Goldens over time: --update writes them, the same flight matches, another
// flight differs at the times it differs, each named.
TEST(ReplayCli, GoldensOverTime) {
    const fs::path dir = scratch("goldens");
    const auto base = [&](const std::string& timeline, std::vector<std::string> more) {
        std::vector<std::string> args = {"replay", kLamp, "--library-dir", dir.string(), "--timeline", timeline,
                                         "--at", "1,3"};
        args.insert(args.end(), more.begin(), more.end());
        return run_panelhost(args, dir);
    };
    const auto lit_then_dark = write(dir, "a.csv", "time,566\n0,0\n2,1\n4,1\n");
    const auto always_lit = write(dir, "b.csv", "time,566\n0,0\n4,0\n");
    const std::string goldens = (dir / "goldens").string();
    auto r = base(lit_then_dark, {"--expect", goldens, "--update"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "goldens" / "frame-000001.000.png"));
    EXPECT_TRUE(fs::exists(dir / "goldens" / "frame-000003.000.png"));
    r = base(lit_then_dark, {"--expect", goldens});
    EXPECT_EQ(r.code, 0) << r.err;
    r = base(always_lit, {"--expect", goldens, "--diff", (dir / "diffs").string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.find("frame-000001.000.png"), std::string::npos) << r.err;   // lit at 1 s in both
    EXPECT_NE(r.err.find("frame-000003.000.png: at 3.000 s: does not match the golden"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "diffs" / "frame-000003.000.png"));
    EXPECT_NE(r.out.find("2 frames (1 differ from their goldens)"), std::string::npos) << r.out;
}

// What replay refuses, before anything runs (exit 2), each naming the cause.
TEST(ReplayCli, CommandLinesItRefuses) {
    const fs::path dir = scratch("refused");
    const auto flight = write(dir, "f.csv", "time,566\n0,1\n10,0\n");
    const auto bad = write(dir, "bad.csv", "time,566\n0,1\n1,on\n");
    const auto far = write(dir, "far.actions", "1 click 5 5 @3\n");
    const auto life = write(dir, "life.actions", "1 cycle\n");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--timeline", bad}, "bad.csv: row 3, column 2 (566): \"on\" is not a value"},
        {{"--timeline", (dir / "none.csv").string()}, "none.csv: cannot read the timeline (No such file or directory)"},
        {{"--timeline", flight, "--actions", far}, "far.actions: line 1 (click): there is no gauge @3 (the window has 1"},
        {{"--timeline", flight, "--actions", life}, "life.actions: line 1: \"cycle\" is not an action of a flight"},
        {{"--timeline", flight, "--at", "1"}, "--at and --every choose the times of frames"},
        {{"--timeline", flight, "--frames", dir.string()}, "--frames: no times given"},
        {{"--timeline", flight, "--frames", dir.string(), "--at", "11"}, "--at 11.000: outside the flight replayed, 0.000 to 10.000 s"},
        {{"--timeline", flight, "--frames", dir.string(), "--at", "1,x"}, "\"x\" is not a time"},
        {{"--timeline", flight, "--to", "12"}, "--to 12.000: outside the flight"},
        {{"--timeline", flight, "--from", "5", "--to", "4"}, "--from 5.000 comes after --to 4.000"},
        {{"--timeline", flight, "--rate", "0"}, "--rate: 0 is out of range"},
        {{"--timeline", flight, "--expect", dir.string(), "--at", "1"}, "frame-000001.000.png: no such golden"},
        {{"--timeline", flight, "--frames", dir.string(), "--at", "0", "--trace", (dir / "frame-000000.000.png").string()},
         "frame-000000.000.png"},
        {{"--timeline", flight, "--trace", flight}, "f.csv"},
        {{}, "replay: no --timeline given"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"replay", kLamp};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const auto r = run_panelhost(args, dir);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
