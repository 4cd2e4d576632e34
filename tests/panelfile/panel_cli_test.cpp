// `panelhost panel`, named tokens on the command line and the warning for a
// token no loaded gauge reads, through the executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using cli_test::run_panelhost;

// Routes every scratch folder of this file through cli_test::scratch under the single group name
// "panel-cli".
fs::path scratch(const std::string& name) { return cli_test::scratch("panel-cli", name); }

// The folder that every write and copy_of call fills, and that each run_panelhost call here is
// handed as its folder. It is computed once, at static initialization.
const fs::path kDir = scratch("files");
// An empty library folder for --library-dir, so gauges load with no libraries from it. It is
// created during static initialization. This works because kDir, defined earlier in this same
// file, is initialized first.
const std::string kNoLibs = [] {
    fs::create_directories(kDir / "no-libs");
    return (kDir / "no-libs").string();
}();
// The shipped panel file and its tokens.toml sit in the same folder, which is why kTokens is found
// "beside the panel file" with no --tokens.
const std::string kPanel = (fs::path(SOURCE_DIR) / "aircraft" / "panel.cfg").string();
const std::string kTokens = (fs::path(SOURCE_DIR) / "aircraft" / "tokens.toml").string();
// The path of a built gauge module in DIST_DIR, given by its file name.
std::string module(const char* name) { return (fs::path(DIST_DIR) / name).string(); }

// Writes text to kDir/name, replacing any old content, and returns the path. The temporary
// ofstream is closed at the end of its statement, so the file is complete before any run reads it.
std::string write(const std::string& name, const std::string& text) {
    std::ofstream(kDir / name) << text;
    return (kDir / name).string();
}

// Copies file into kDir under a new name. It overwrites, so a rerun into the same folder does not
// stop on an existing file.
std::string copy_of(const std::string& file, const std::string& name) {
    fs::copy_file(file, kDir / name, fs::copy_options::overwrite_existing);
    return (kDir / name).string();
}

// Takes args by value and appends more. Shared argument lists such as va, sweep and kShippedPanel
// are extended per case and never modified.
std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The base `panel` command for the shipped panel: modules come from DIST_DIR and libraries from
// the empty folder.
const std::vector<std::string> kShippedPanel = {"panel", kPanel, "--module-dir", DIST_DIR, "--library-dir", kNoLibs};

// Prints one line per gauge, in gauge-number order, with "tooltip:" only for a gauge that has one.
TEST(PanelCli, PrintsEachGaugeAndItsTooltip) {
    const auto r = run_panelhost(kShippedPanel, kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "gauge00 QV_VornVA.gau!QV_VornVA at 12,12 size 256x256 tooltip: Volts-Amperes Meter\n"
              "gauge01 QV_Vorn_GearCtrls.gau!QV_Vorn_GearCtrls at 284,50 size 180x180\n"
              "gauge02 QV_VornGenerWng.gau!QV_VornGenerWng at 480,76 size 128x128\n");
    // The whole of stderr is compared, so the tokens note must be the only thing written there: no
    // warning at all.
    EXPECT_EQ(r.err, "panelhost: tokens: " + kTokens + " (beside the panel file; --tokens FILE names another)\n");
}

// A token nothing reads is a warning on every verb that sets or sweeps one;
// tokens read only as module variables (566, 364) or element sources (752)
// are not.
TEST(PanelCli, WarnsAboutTokensNoGaugeReads) {
    // The shared ending of the warning. Several cases match only on a suffix of the full message.
    const std::string warning = "token 999999 is read by no loaded gauge";
    // `run` on the volts-amperes module alone, with no libraries.
    const std::vector<std::string> va = {"run", module("QV_VornVA.gau"), "--library-dir", kNoLibs};
    // A two-step sweep from 0 to 1 that writes its sheet into kDir.
    const std::vector<std::string> sweep = {"sweep", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--from",
                                            "0", "--to", "1", "--steps", "2", "--png",
                                            (kDir / "sheet.png").string()};
    // Each case is a full command line plus the text its stderr must hold. A case's tokens 566,
    // 364 and 752 are read as module variables or an element source, so setting or sweeping them
    // raises no warning; 999999 and 9999 are read by nothing.
    struct Case {
        std::vector<std::string> args;
        std::string warns;   // empty: no warning at all
    } cases[] = {
        {with(va, {"--set", "999999=1"}), "panelhost: warning: --set 999999=1: " + warning + "\n"},
        {with(va, {"--set", "566=1", "--set", "364=1", "--set", "752=3", "--set", "762=2"}), ""},
        {with(sweep, {"--token", "9999"}), "panelhost: warning: --token 9999: token 9999 is read by no loaded gauge\n"},
        {with(sweep, {"--token", "364"}), ""},
        {with(kShippedPanel, {"--set", "999999=1", "--set", "333=1"}), "--set 999999=1: " + warning},
        {with(va, {"--tokens", kTokens, "--set", "left_gear=1"}),
         "--set left_gear=1: token left_gear (333) is read by no loaded gauge"},
        // No update cycle, no look-up of a variable: nothing to warn about.
        {with(va, {"--cycles", "0", "--set", "566=1", "--set", "999999=1"}), ""},
        {with(kShippedPanel, {"--cycles", "0", "--set", "566=1"}), ""},
        {with(va, {"--script", write("init.txt", "imports\nmodule-init\ninstance\nsend 4\n"), "--set", "566=1"}), ""},
        {with(va, {"--script", write("cycle.txt", "imports\nmodule-init\ninstance\nsend 4\ncycle\n"), "--set",
                   "999999=1", "--set", "566=1"}),
         "panelhost: warning: --set 999999=1: " + warning + "\n"},
    };
    // Every case must still exit 0, because a warning never changes the exit code.
    for (const Case& c : cases) {
        const auto r = run_panelhost(c.args, kDir);
        EXPECT_EQ(r.code, 0) << c.args[0] << " " << r.err;
        // An empty warns asks that "warning" appear nowhere in stderr. Otherwise warns must appear
        // as a substring, so a case may give only the tail of the message. c.args.back() tells
        // which case failed.
        if (c.warns.empty())
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << c.args.back() << "\n" << r.err;
        else
            EXPECT_NE(r.err.find(c.warns), std::string::npos) << r.err;
    }
}

// Named tokens come from tokens.toml: --set, --token and a script's `set` all map a name to its
// number. The sweep also labels each step with the file's unit.
TEST(PanelCli, NamedTokensSetValuesAndLabelSheets) {
    // Setting amps=-3 shows that negative values pass. In the checks below, the trailing space in
    // "result=-3 " keeps it from matching a longer number such as -30.
    auto r = run_panelhost({"run", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--tokens", kTokens, "--set",
                            "generator=1", "--set", "volts=27.5", "--set", "amps=-3"}, kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("element 1 needle 0x1100 result=-3 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("element 2 needle 0x1200 result=27.5 "), std::string::npos) << r.out;
    // Three steps from 0 to 40 land on 0, 20 and 40. Each is printed with the token's name and the
    // unit the tokens file gives volts.
    r = run_panelhost({"sweep", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--tokens", kTokens, "--token",
                       "volts", "--from", "0", "--to", "40", "--steps", "3", "--set", "generator=1", "--png",
                       (kDir / "volts.png").string()}, kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    // The whole of stdout is compared: one line per step and nothing else.
    EXPECT_EQ(r.out, "volts = 0 V\nvolts = 20 V\nvolts = 40 V\n");
    // A script's `set` names a token as --set does.
    const std::string script = write("named.txt", "imports\nmodule-init\ninstance\nsend 4\nset generator=1\n"
                                                  "set volts=12\ncycle\nprint\n");
    // The script sets generator and volts by name, runs one cycle and prints. Element 2's needle
    // must then show 12.
    r = run_panelhost({"run", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--tokens", kTokens, "--script",
                       script}, kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("element 2 needle 0x1200 result=12 "), std::string::npos) << r.out;
    r = run_panelhost({"run", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--tokens", kTokens, "--script",
                       write("misnamed.txt", "set vlots=12\n")}, kDir);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("misnamed.txt: line 1: bad token \"vlots\": no such name in the tokens file"),
              std::string::npos) << r.err;
}

// inspect lists each token a gauge reads and where it reads it.
TEST(PanelCli, InspectListsTheTokensAGaugeReads) {
    // Runs `inspect --format json` on one module and maps each token number to its "read_by" list.
    // nlohmann::json::parse throws on output that is not JSON, which fails the test.
    const auto tokens = [](const char* file) {
        const auto r = run_panelhost({"inspect", module(file), "--format", "json"}, kDir);
        EXPECT_EQ(r.code, 0) << r.err;
        std::map<std::uint32_t, std::vector<std::string>> out;
        const auto doc = nlohmann::json::parse(r.out);
        for (const auto& t : doc.at("tokens"))
            out[t.at("token").get<std::uint32_t>()] = t.at("read_by").get<std::vector<std::string>>();
        return out;
    };
    const auto va = tokens("QV_VornVA.gau");
    // The size is asserted before at() is used. A token missing from the map makes at() throw
    // std::out_of_range, which also fails the test.
    ASSERT_EQ(va.size(), 4u);
    EXPECT_EQ(va.at(752), std::vector<std::string>{"gauge 0 element 2 (needle) source"});
    EXPECT_EQ(va.at(566), std::vector<std::string>{"module variable"});
    EXPECT_EQ(va.at(364), std::vector<std::string>{"module variable"});
    const auto gear = tokens("QV_Vorn_GearCtrls.gau");
    ASSERT_EQ(gear.size(), 2u);
    // One token read by two elements is listed once, with both places in element order.
    EXPECT_EQ(gear.at(334), (std::vector<std::string>{"gauge 0 element 1 (icon) source", "gauge 0 element 3 (icon) source"}));
    const auto lamp = tokens("QV_VornGenerWng.gau");
    ASSERT_EQ(lamp.size(), 1u) << "the lamp's own source is token 0, no variable";
    EXPECT_EQ(lamp.at(566), std::vector<std::string>{"module variable"});
}

// Exit codes: 0 for success, 2 when the command line or an input file is wrong, and 1 when a
// module fails while it runs.
TEST(PanelCli, ExitCodes) {
    // The lamp comes from --module-dir, while faulty_loop is found beside the panel file, so both
    // places are searched in one panel.
    const auto loop_panel = write("loop.cfg", "[Window00]\nsize_mm=300,300\n"
                                              "gauge00=QV_VornGenerWng!QV_VornGenerWng, 0, 0\n"
                                              "gauge01=faulty_loop!faulty_loop, 150, 0\n");
    // The loop gauge lies beside the panel file, the lamp in the module folder.
    fs::copy_file(fs::path(FIXTURE_DIR) / "faulty_loop.gau", kDir / "faulty_loop.gau",
                  fs::copy_options::overwrite_existing);
    // A file with the .gau suffix that is not a gauge module. serve answers it with code 1, not 2.
    fs::copy_file(fs::path(FIXTURE_DIR) / "PeSample.dll", kDir / "NotAGauge.gau", fs::copy_options::overwrite_existing);
    const auto bad_number = write("bad.cfg", "[Window00]\nsize_mm=300,x\n");
    const auto unknown = write("unknown.cfg", "[Window00]\nsize_mm=300,300\ngauge00=Nothing!Nothing, 0, 0\n");
    // Module names in any letter case, as Windows finds files.
    const auto lower_case = write("lower.cfg", "[Window00]\nsize_mm=300,300\ngauge00=qv_vorngenerwng!QV_VornGenerWng, 0, 0\n");
    const auto bad_tokens = write("bad.toml", "[volts]\ntoken = 752\nunits = \"V\"\n");
    // Each case gives a command line, its exit code and a substring of stderr. An empty says
    // checks only the code, since std::string::find("") returns 0, never npos.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"panel", "--help"}, 0, ""},
        {{"panel", (kDir / "missing.cfg").string()}, 2, "missing.cfg: cannot read the panel file"},
        {{"panel", bad_number}, 2, "bad.cfg:2: bad number in size_mm=300,x"},
        {{"panel", unknown, "--module-dir", DIST_DIR}, 2,
         "unknown.cfg:3: unknown module \"Nothing\": no Nothing.gau in " DIST_DIR " (--module-dir) or beside the panel file"},
        {{"panel", unknown}, 2, "no Nothing.gau beside the panel file; give the modules' folder with --module-dir DIR"},
        {{"panel", lower_case, "--module-dir", DIST_DIR, "--library-dir", kNoLibs}, 0, ""},
        {with(kShippedPanel, {"--window", "07"}), 2, "no [Window07] (it has 00; choose one with --window NN)"},
        // A module is told by its content, whatever it is called.
        {{"panel", copy_of(module("QV_VornVA.gau"), "module.cfg")}, 2, "module.cfg: a gauge module, not a panel file"},
        {with(kShippedPanel, {"--window", "7"}), 2, "bad window \"7\""},
        {{"panel", lower_case, "--module-dir", DIST_DIR, "--set", "volts=1"}, 2,
         "bad token \"volts\": not a number, and names need a tokens file (--tokens FILE)"},
        {with(kShippedPanel, {"--tokens", kTokens, "--set", "vlots=1"}), 2, "bad token \"vlots\": no such name in the tokens file"},
        {with(kShippedPanel, {"--tokens", bad_tokens}), 2, "bad.toml:3: volts.units: unknown key"},
        {with(kShippedPanel, {"--png", "/nonexistent/dir/p.png"}), 2, "/nonexistent/dir/p.png"},
        // One gauge's update callback never returns: the module failed.
        {{"panel", loop_panel, "--module-dir", DIST_DIR, "--library-dir", kNoLibs}, 1, "faulty_loop.gau: "},
        {{"run", module("QV_VornVA.gau"), "--set", "x-y=1"}, 2, "bad token \"x-y\""},
        // serve: what keeps it from serving ends it at once, by the same codes.
        {{"serve", (kDir / "missing.gau").string(), "--port", "0"}, 2, "missing.gau: cannot read the module"},
        {{"serve", unknown, "--module-dir", DIST_DIR, "--port", "0"}, 2, "unknown.cfg:3: unknown module"},
        {{"serve", module("QV_VornVA.gau"), "--window", "01", "--port", "0"}, 2, "go with a panel file"},
        {{"serve", module("QV_VornVA.gau"), "--rate", "0"}, 2, "--rate"},
        {{"serve", (kDir / "NotAGauge.gau").string(), "--port", "0"}, 1, "NotAGauge.gau: "},
        // (A copy of the module with no tokens file beside it.)
        {{"sweep", copy_of(module("QV_VornVA.gau"), "Lone.gau"), "--token", "volts", "--from", "0", "--to", "1", "--png",
          "s.png"},
         2, "--token volts: bad token \"volts\""},
    };
    // Each case runs in kDir. Its arguments are joined with spaces so a failure shows the command
    // it ran.
    for (const Case& c : cases) {
        const auto r = run_panelhost(c.args, kDir);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
    }
    // A file's error names it once, with its line.
    for (const auto& file : {bad_number, bad_tokens}) {
        // For both bad files, the error must name the file exactly once: find equal to rfind means
        // at most one occurrence, and the second check requires at least one, as "panelhost:
        // FILE:".
        const auto r = run_panelhost(file == bad_number ? std::vector<std::string>{"panel", file}
                                                        : with(kShippedPanel, {"--tokens", file}),
                                     kDir);
        EXPECT_EQ(r.err.find(file), r.err.rfind(file)) << r.err;
        EXPECT_NE(r.err.find("panelhost: " + file + ":"), std::string::npos) << r.err;
    }
    // The file-level module fault still names each gauge's line on stdout.
    const auto r = run_panelhost({"panel", loop_panel, "--module-dir", DIST_DIR, "--library-dir", kNoLibs}, kDir);
    // Even when the run ends with code 1, stdout still lists the failing gauge's placement line.
    EXPECT_NE(r.out.find("gauge01 faulty_loop.gau!faulty_loop at 150,0"), std::string::npos) << r.out;
}

// The pointer and failures in a panel run, in window pixels: the example
// gauge drawn twice its size at 10,20, its switch at 91,129 and its knob at
// 280,270 of the window. --click acts before the cycles; a script steps
// through clicks, wheels, failures and cycles, printing each gauge.
TEST(PanelCli, ClicksAndScriptsActInWindowPixels) {
    // The example gauge, its tokens.toml and its events.toml are copied into their own folder
    // beside the panel.cfg written below.
    fs::create_directories(kDir / "controls");
    const fs::path examples = fs::path(DIST_DIR) / "examples";
    for (const char* f : {"ExampleControls.gau", "tokens.toml", "events.toml"})
        fs::copy_file(examples / f, kDir / "controls" / f, fs::copy_options::overwrite_existing);
    const std::string cfg = (kDir / "controls" / "panel.cfg").string();
    // The fourth number, 400, is the gauge's width in the window: at 10,20 the gauge is drawn at
    // twice its size.
    std::ofstream(cfg) << "[Window00]\nsize_mm=420,360\ngauge00=ExampleControls!ExampleControls, 10, 20, 400\n";
    // Tokens and events files are named explicitly, so no "tokens:" note goes to stderr and the
    // --click run below can require an empty stderr.
    const std::vector<std::string> panel = {"panel", cfg, "--library-dir", kNoLibs,
                                            "--tokens", (kDir / "controls" / "tokens.toml").string(),
                                            "--events", (kDir / "controls" / "events.toml").string()};
    const std::string script = write("controls-steps.txt",
                                     "cycle\nprint\nclick 91 129     # the switch\nwheel 280 270 3  # the knob\n"
                                     "fail 17\nwheel 280 270 2\ncycle\nprint\nclick 5 5\nrepair 17\ncycle\nprint\n");
    // Returns the line of the (print+1)th "element 2 icon" in stdout. print 0 is the first `print`
    // step; the result is an empty string when there are fewer prints.
    const auto lamp = [](const std::string& out, std::size_t print) {
        // The lamp is element 2 of each print's lines.
        std::size_t at = 0;
        // Each search starts one past the previous match, so the loop finds the next print's line
        // and not the same one again.
        for (std::size_t i = 0; i <= print; ++i) at = out.find("element 2 icon", at + 1);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    // Same as lamp, for the dial needle, element 4.
    const auto needle = [](const std::string& out, std::size_t print) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= print; ++i) at = out.find("element 4 needle", at + 1);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };

    // Three prints come out. The first is before any input. The second follows the click, three
    // wheel notches, failure 17, two more notches and a cycle. The third follows repair 17 and a
    // cycle.
    auto r = run_panelhost(with(panel, {"--script", script}), kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(lamp(r.out, 0).find("result=0 "), std::string::npos) << r.out;
    EXPECT_NE(lamp(r.out, 1).find("result=1 "), std::string::npos) << "the click flipped the switch\n" << r.out;
    EXPECT_NE(needle(r.out, 1).find("result=0 "), std::string::npos) << "frozen before the knob was turned\n" << r.out;
    EXPECT_NE(needle(r.out, 1).find("failed=freeze"), std::string::npos) << r.out;
    // 3 + 2 = 5 notches: the two turned while failure 17 was active still count once it is
    // repaired.
    EXPECT_NE(needle(r.out, 2).find("result=5 "), std::string::npos) << "repaired, it shows all five notches\n" << r.out;
    // The only stderr line is the warning for the click at 5,5, which lands on no gauge. It names
    // both the press and the release it tried.
    EXPECT_EQ(r.err, "panelhost: warning: " + script +
                         ": line 9 (click): no area takes left_press, left_release at window pixel 5,5\n");

    // A bare X,Y is a click. X,Y,ACTION names the action. Both points hit an area, so nothing is
    // warned.
    r = run_panelhost(with(panel, {"--click", "91,129", "--click", "280,270,wheel_up"}), kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // A window script refuses steps that belong to one module's life, such as `instance`, and any
    // @N instance choice.
    const std::string life = write("life-steps.txt", "cycle\ninstance\n");
    const std::string at_instance = write("at-steps.txt", "click 1 1 @1\n");
    // Every refused case exits 2, with the message naming the option or the script file and line.
    struct Case {
        std::vector<std::string> more;
        std::string says;
    } refused[] = {
        {{"--click", "91"}, "--click 91: wrong number of arguments for \"click\""},
        {{"--click", "91,129,lft"}, "--click 91,129,lft: unknown click action \"lft\""},
        {{"--click", "91,99999"}, "--click 91,99999: \"99999\" is not a coordinate"},
        {{"--click", "1,1#x"}, "--click 1,1#x: expected X,Y or X,Y,ACTION"},
        {{"--script", life}, "life-steps.txt: line 2: \"instance\" is a step of a module's life (run --script)"},
        {{"--script", at_instance}, "at-steps.txt: line 1: @1: a window's steps choose no instance"},
        {{"--script", script, "--cycles", "2"}, "do not go together"},
    };
    // Each refusal is added to the same base panel command.
    for (const Case& c : refused) {
        r = run_panelhost(with(panel, c.more), kDir);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Every verb that runs gauges reads the tokens.toml beside the module (or
// panel file) it is given when --tokens is not, and says so on stderr;
// --tokens names another; one that is there but cannot be used stops it,
// naming the file.
TEST(PanelCli, EveryVerbReadsTheTokensFileBesideItsFile) {
    // Makes a folder under kDir holding a copy of the volts-amperes module, and a tokens.toml with
    // the given text only when that text is not empty. Returns the module's path.
    const auto folder = [](const std::string& name, const std::string& tokens) {
        const fs::path dir = kDir / name;
        fs::create_directories(dir);
        fs::copy_file(module("QV_VornVA.gau"), dir / "QV_VornVA.gau", fs::copy_options::overwrite_existing);
        if (!tokens.empty()) std::ofstream(dir / "tokens.toml") << tokens;
        return (dir / "QV_VornVA.gau").string();
    };
    // A good tokens file naming token 752 "volts".
    const auto named = folder("beside-named", "[volts]\ntoken = 752\nunit = \"V\"\n");
    const std::string named_panel = (kDir / "beside-named" / "panel.cfg").string();
    std::ofstream(named_panel) << "[Window00]\nsize_mm=300,300\ngauge00=QV_VornVA!QV_VornVA, 0, 0\n";
    const auto broken = folder("beside-broken", "[volts]\ntoken = 752\nunits = \"V\"\n");
    // The folder gets no file here; the next line puts a directory named tokens.toml in it.
    const auto not_a_file = folder("beside-folder", "");
    fs::create_directories(kDir / "beside-folder" / "tokens.toml");
    const auto none = folder("beside-none", "");
    // A link out of the folder is not followed (the file it leads to is a
    // good tokens file).
    const auto linked = folder("beside-link", "");
    // create_symlink fails when the name already exists, so anything left from an earlier run is
    // removed first.
    fs::remove(kDir / "beside-link" / "tokens.toml");
    fs::create_symlink(kTokens, kDir / "beside-link" / "tokens.toml");
    // A bad file given with --tokens. It must be read in place of the good file beside the module.
    const auto bad_tokens = write("bad.toml", "[volts]\ntoken = 752\nunits = \"V\"\n");

    // The note is cut before its role, "module" or "panel file", which each check appends.
    const std::string note = "panelhost: tokens: " + (kDir / "beside-named" / "tokens.toml").string() + " (beside the ";
    const std::vector<std::string> port = {"--port", "0", "--library-dir", kNoLibs};
    // Served: the names of the file beside work in --set.
    const auto served = run_panelhost(with({"serve", named, "--set", "volts=28"}, port), kDir, "serving ");
    EXPECT_EQ(served.code, 0) << served.err;
    EXPECT_NE(served.err.find(note + "module; --tokens FILE names another)\n"), std::string::npos) << served.err;
    EXPECT_NE(served.out.find("serving QV_VornVA.gau at"), std::string::npos) << served.out;
    // So do run, sweep and panel; a trace on stdout stays a trace alone.
    const std::string png = (kDir / "beside.png").string();
    // Each verb run here also uses the file beside it, and each gives its own role in the note.
    const struct {
        std::vector<std::string> args;
        std::string role;
    } verbs[] = {
        {{"run", named, "--set", "volts=28", "--trace", "-"}, "module"},
        {{"sweep", named, "--token", "volts", "--from", "0", "--to", "28", "--steps", "2", "--png", png}, "module"},
        {{"panel", named_panel, "--module-dir", (kDir / "beside-named").string(), "--set", "volts=28", "--png", png},
         "panel file"},
    };
    // The note goes only to stderr: with --trace -, stdout must carry the trace and no "panelhost:
    // tokens:" line.
    for (const auto& v : verbs) {
        const auto r = run_panelhost(with(v.args, {"--library-dir", kNoLibs}), kDir);
        EXPECT_EQ(r.code, 0) << v.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(note + v.role + "; --tokens FILE names another)\n"), std::string::npos)
            << v.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out.find("panelhost: tokens:"), std::string::npos) << v.args[0] << "\n" << r.out;
    }

    // Each case is stated for serve. The loop below reruns it as run, and both must refuse with
    // code 2 and the same text.
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"serve", named, "--set", "vlots=1"}, "bad token \"vlots\": no such name in the tokens file (it names volts)"},
        {{"serve", broken}, "beside-broken/tokens.toml:3: volts.units: unknown key"},
        {{"serve", not_a_file}, "beside-folder/tokens.toml: it is a folder (--tokens FILE names another tokens file)"},
        {{"serve", none, "--set", "volts=1"}, "names need a tokens file (--tokens FILE)"},
        {{"serve", linked}, "beside-link/tokens.toml: it is a symbolic link out of the folder"},
        // --tokens is read instead of the file beside.
        {{"serve", named, "--tokens", bad_tokens}, "bad.toml:3: volts.units: unknown key"},
    };
    // args[0] is swapped for the verb. serve gets the port arguments, while run gets only the
    // library folder.
    for (const Case& c : cases) {
        // The same refusals from serve and from run.
        for (const std::string verb : {"serve", "run"}) {
            auto args = c.args;
            args[0] = verb;
            const auto r = verb == "serve" ? run_panelhost(with(args, port), kDir, "serving ")
                                           : run_panelhost(with(args, {"--library-dir", kNoLibs}), kDir);
            std::string line;
            for (const auto& a : args) line += a + " ";
            EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
        }
    }
}

}  // namespace
