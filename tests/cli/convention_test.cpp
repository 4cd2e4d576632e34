// One convention for every verb of the command line: exit 0 on success; 1
// when the module failed (it faulted, was refused by a limit, did not match
// its golden, failed validation); 2 when the command could not run (a usage
// error, an input file that is missing or cannot be read). Each failure is
// one line on stderr naming the input or option and the cause.
//
// The verbs are read from `panelhost --help`, so a verb added later without
// rows for each of the four outcomes fails this table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_panelhost.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

enum class Kind { success, missing_input, usage, module_failed };
constexpr Kind kKinds[] = {Kind::success, Kind::missing_input, Kind::usage, Kind::module_failed};

int exit_code(Kind k) {
    switch (k) {
        case Kind::success: return 0;
        case Kind::module_failed: return 1;
        default: return 2;
    }
}
const char* to_string(Kind k) {
    switch (k) {
        case Kind::success: return "success";
        case Kind::missing_input: return "missing input";
        case Kind::usage: return "usage error";
        default: return "module failed";
    }
}

fs::path fixture(const char* name) { return fs::path(FIXTURE_DIR) / name; }
std::string shipped(const char* name) { return (fs::path(DIST_DIR) / name).string(); }
const std::string kLamp = shipped("QV_VornGenerWng.gau");
// What a command says of the tokens file it finds beside the shipped modules
// (and beside the shipped panel file).
const std::string kTokensNote =
    "panelhost: tokens: " + shipped("tokens.toml") + " (beside the module; --tokens FILE names another)\n";
const std::string kPanel = (fs::path(SOURCE_DIR) / "aircraft" / "panel.cfg").string();

// The files a row needs, in a scratch folder of its own.
struct Files {
    fs::path dir;
    std::string at(const std::string& name) const { return (dir / name).string(); }
    std::string no_libs() const {
        fs::create_directories(dir / "no-libs");
        return at("no-libs");
    }
    std::string not_a_module() const {
        std::ofstream(dir / "NotAModule.gau") << std::string(200, 'x');
        return at("NotAModule.gau");
    }
    // The lamp module grown one byte past the 64 MiB a module file may have
    // (sparse: the growth is never written).
    std::string oversized() const {
        fs::copy_file(kLamp, dir / "Huge.gau");
        fs::resize_file(dir / "Huge.gau", (std::uintmax_t{64} << 20) + 1);
        return at("Huge.gau");
    }
    // A timeline of a second's flight that moves token 566.
    std::string flight() const {
        std::ofstream(dir / "flight.csv") << "time,566\n0,1\n1,0\n";
        return at("flight.csv");
    }
    // A panel file placing one gauge module of the fixtures.
    std::string panel_of(const std::string& module) const {
        std::ofstream(dir / "one.cfg") << "[Window00]\nsize_mm=300,300\ngauge00=" << module << '!' << module
                                       << ", 0, 0\n";
        return at("one.cfg");
    }
};

struct Row {
    const char* verb;
    Kind kind;
    const char* name;
    std::function<std::vector<std::string>(const Files&)> args;   // after the verb
    // Success: the whole of stderr. Otherwise: a part of its one line; empty
    // when the verb reports the failure on stdout instead (`out_ends`).
    std::string err;
    std::string out_ends = {};
};

using Args = std::vector<std::string>;

std::vector<Row> rows() {
    return {
        // ---- inspect
        {"inspect", Kind::success, "shipped_module", [](const Files&) { return Args{kLamp}; }, ""},
        {"inspect", Kind::missing_input, "missing_module",
         [](const Files& f) { return Args{f.at("Nothing.gau")}; },
         "Nothing.gau: cannot read the module (No such file or directory)"},
        {"inspect", Kind::missing_input, "folder_as_module", [](const Files& f) { return Args{f.dir.string()}; },
         "cannot read the module (it is a folder)"},
        {"inspect", Kind::usage, "timeout_zero", [](const Files&) { return Args{kLamp, "--timeout", "0"}; },
         "--timeout: 0 is out of range"},
        {"inspect", Kind::usage, "no_file", [](const Files&) { return Args{}; },
         "inspect: no FILE given (the gauge module (.gau)); 'panelhost help inspect' shows its usage"},
        {"inspect", Kind::usage, "json_is_now_format_json", [](const Files&) { return Args{kLamp, "--json"}; },
         "--json: unknown option of inspect; did you mean '--format json'?"},
        {"inspect", Kind::usage, "format_mistyped", [](const Files&) { return Args{kLamp, "--format", "jsno"}; },
         "--format: \"jsno\" is not one of text, json; did you mean 'json'?"},
        {"inspect", Kind::usage, "an_argument_too_many", [](const Files&) { return Args{kLamp, kLamp}; },
         ": an argument too many; inspect takes FILE"},
        {"inspect", Kind::module_failed, "not_a_module", [](const Files& f) { return Args{f.not_a_module()}; },
         "NotAModule.gau: not a PE file"},

        // ---- run
        {"run", Kind::success, "shipped_module", [](const Files& f) { return Args{kLamp, "--library-dir", f.no_libs()}; },
         kTokensNote},
        {"run", Kind::missing_input, "missing_module", [](const Files& f) { return Args{f.at("Nothing.gau")}; },
         "Nothing.gau: cannot read the module (No such file or directory)"},
        {"run", Kind::missing_input, "module_over_64_mib", [](const Files& f) { return Args{f.oversized()}; },
         "Huge.gau: cannot read the module (it is larger than 64 MiB)"},
        {"run", Kind::missing_input, "missing_script",
         [](const Files& f) { return Args{kLamp, "--script", f.at("none.txt")}; },
         "none.txt: cannot read the script (No such file or directory)"},
        {"run", Kind::missing_input, "missing_golden",
         [](const Files& f) { return Args{kLamp, "--expect", f.at("none.png")}; },
         "none.png: no such golden (--update writes it)"},
        {"run", Kind::missing_input, "missing_tokens_file",
         [](const Files& f) { return Args{kLamp, "--tokens", f.at("none.toml")}; },
         "none.toml: cannot read the tokens file"},
        {"run", Kind::missing_input, "missing_library_folder",
         [](const Files& f) { return Args{kLamp, "--library-dir", f.at("none")}; }, "--library-dir"},
        {"run", Kind::usage, "png_with_a_script",
         [](const Files& f) { return Args{kLamp, "--script", f.at("s.txt"), "--png", f.at("x.png")}; },
         "--script and --png do not go together; leave one of them out"},
        {"run", Kind::usage, "option_mistyped", [](const Files&) { return Args{kLamp, "--sett", "566=1"}; },
         "--sett: unknown option of run; did you mean '--set'? ('panelhost help run' lists them)"},
        {"run", Kind::usage, "option_abbreviated", [](const Files&) { return Args{kLamp, "--relo"}; },
         "--relo: unknown option of run; did you mean '--relocate'?"},
        {"run", Kind::usage, "a_value_for_a_flag", [](const Files&) { return Args{kLamp, "--relocate=maybe"}; },
         "--relocate: \"maybe\" is not a value it takes ('panelhost help run' shows what it takes)"},
        {"run", Kind::usage, "diff_without_a_golden", [](const Files& f) { return Args{kLamp, "--diff", f.at("d.png")}; },
         "--diff: only with --expect; give --expect too"},
        {"run", Kind::module_failed, "guest_fault",
         [](const Files&) { return Args{fixture("faulty_wild_write.gau").string()}; },
         "faulty_wild_write.gau: update callback of element 1"},
        {"run", Kind::module_failed, "golden_mismatch",
         [](const Files& f) {
             // The golden has the lamp lit (566=0); the frame has it dark.
             run_panelhost({"run", kLamp, "--set", "566=0", "--expect", f.at("lit.png"), "--update"}, f.dir);
             return Args{kLamp, "--set", "566=1", "--expect", f.at("lit.png")};
         },
         "lit.png: does not match the golden"},

        // ---- sweep
        {"sweep", Kind::success, "shipped_module",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "0", "--to", "1", "--steps", "2", "--png", f.at("s.png")};
         },
         kTokensNote},
        {"sweep", Kind::missing_input, "missing_module",
         [](const Files& f) {
             return Args{f.at("Nothing.gau"), "--token", "566", "--from", "0", "--to", "1", "--png", f.at("s.png")};
         },
         "Nothing.gau: cannot read the module (No such file or directory)"},
        {"sweep", Kind::missing_input, "missing_library_folder",
         [](const Files& f) {
             return Args{kLamp,  "--token", "566",           "--from", "0", "--to", "1", "--png", f.at("s.png"),
                         "--library-dir", f.at("none")};
         },
         "--library-dir"},
        {"sweep", Kind::usage, "infinite_bounds",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "-inf", "--to", "inf", "--png", f.at("s.png")};
         },
         "--from: \"-inf\" is not a finite number"},
        {"sweep", Kind::usage, "nan_bound",
         [](const Files& f) { return Args{kLamp, "--token", "566", "--from", "0", "--to", "nan", "--png", f.at("s.png")}; },
         "--to: \"nan\" is not a finite number"},
        {"sweep", Kind::usage, "range_too_wide_for_its_steps",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "-1e308", "--to", "1e308", "--png", f.at("s.png")};
         },
         "the range is too wide to divide into 9 steps"},
        {"sweep", Kind::usage, "out_is_now_png",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "0", "--to", "1", "--out", f.at("s.png")};
         },
         "--out: unknown option of sweep; did you mean '--png'?"},
        {"sweep", Kind::usage, "sheet_going_nowhere",
         [](const Files&) { return Args{kLamp, "--token", "566", "--from", "0", "--to", "1"}; },
         "sweep: neither --png nor --expect given"},
        {"sweep", Kind::usage, "octal_looking_steps",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "0", "--to", "1", "--steps", "0x10", "--png", f.at("s.png")};
         },
         "--steps: \"0x10\" is not a whole number from 1 to 1000"},
        {"sweep", Kind::module_failed, "guest_fault",
         [](const Files& f) {
             return Args{fixture("faulty_wild_write.gau").string(), "--token", "566", "--from", "0", "--to", "1",
                         "--png", f.at("s.png")};
         },
         "faulty_wild_write.gau: update callback of element 1"},

        // ---- panel
        {"panel", Kind::success, "shipped_panel",
         [](const Files& f) { return Args{kPanel, "--module-dir", DIST_DIR, "--library-dir", f.no_libs()}; },
         "panelhost: tokens: " + (fs::path(SOURCE_DIR) / "aircraft" / "tokens.toml").string() +
             " (beside the panel file; --tokens FILE names another)\n"},
        {"panel", Kind::missing_input, "missing_panel_file", [](const Files& f) { return Args{f.at("none.cfg")}; },
         "none.cfg: cannot read the panel file (No such file or directory)"},
        {"panel", Kind::missing_input, "missing_module",
         [](const Files& f) { return Args{f.panel_of("Nothing")}; },
         "one.cfg:3: unknown module \"Nothing\": no Nothing.gau beside the panel file; give the modules' folder with "
         "--module-dir DIR"},
        {"panel", Kind::usage, "a_module_given", [](const Files&) { return Args{kLamp}; },
         "QV_VornGenerWng.gau: a gauge module, not a panel file; run, sweep or serve take a module"},
        {"panel", Kind::usage, "negative_cycles", [](const Files&) { return Args{kPanel, "--cycles", "-1"}; },
         "--cycles: \"-1\" is not a whole number from 0 to 1000000"},
        {"panel", Kind::module_failed, "guest_fault",
         [](const Files& f) {
             return Args{f.panel_of("faulty_wild_write"), "--module-dir", FIXTURE_DIR, "--library-dir", f.no_libs()};
         },
         "faulty_wild_write.gau: update callback of element 1"},

        // ---- replay
        {"replay", Kind::success, "shipped_module",
         [](const Files& f) { return Args{kLamp, "--library-dir", f.no_libs(), "--timeline", f.flight()}; }, kTokensNote},
        {"replay", Kind::missing_input, "missing_timeline",
         [](const Files& f) { return Args{kLamp, "--timeline", f.at("none.csv")}; },
         "none.csv: cannot read the timeline (No such file or directory)"},
        {"replay", Kind::missing_input, "missing_panel_file",
         [](const Files& f) { return Args{f.at("none.cfg"), "--timeline", f.flight()}; },
         "none.cfg: cannot read the panel file (No such file or directory)"},
        {"replay", Kind::usage, "zero_rate", [](const Files& f) { return Args{kLamp, "--timeline", f.flight(), "--rate", "0"}; },
         "--rate: 0 is out of range: expected a number from 0.5 to 60"},
        {"replay", Kind::usage, "fps_without_an_animation",
         [](const Files& f) { return Args{kLamp, "--timeline", f.flight(), "--fps", "5"}; },
         "--fps: only with --animation; give --animation too"},
        {"replay", Kind::module_failed, "guest_fault",
         [](const Files& f) {
             return Args{fixture("faulty_wild_write.gau").string(), "--library-dir", f.no_libs(), "--timeline",
                         f.flight()};
         },
         "flight.csv: at flight time 0.000 s (timeline row 2): faulty_wild_write.gau: update callback of element 1"},

        // ---- serve (success: stopped by SIGTERM once it serves)
        {"serve", Kind::success, "shipped_module", [](const Files&) { return Args{kLamp, "--port", "0"}; },
         kTokensNote + "panelhost: stopped serving\n"},
        {"serve", Kind::missing_input, "missing_module",
         [](const Files& f) { return Args{f.at("Nothing.gau"), "--port", "0"}; },
         "Nothing.gau: cannot read the module (No such file or directory)"},
        {"serve", Kind::missing_input, "missing_panel_file",
         [](const Files& f) { return Args{f.at("none.cfg"), "--port", "0"}; },
         "none.cfg: cannot read the panel file (No such file or directory)"},
        {"serve", Kind::usage, "nan_rate", [](const Files&) { return Args{kLamp, "--rate", "nan"}; },
         "--rate: \"nan\" is not a finite number from 0.5 to 60"},
        {"serve", Kind::usage, "port_out_of_range", [](const Files&) { return Args{kLamp, "--port", "65536"}; },
         "--port: 65536 is out of range"},
        {"serve", Kind::module_failed, "not_a_module",
         [](const Files& f) { return Args{f.not_a_module(), "--port", "0"}; }, "NotAModule.gau: not a PE file"},

        // ---- validate (its report, the failures included, is on stdout)
        {"validate", Kind::success, "shipped_module", [](const Files&) { return Args{kLamp, "--level", "2"}; }, ""},
        {"validate", Kind::missing_input, "missing_module", [](const Files& f) { return Args{f.at("Nothing.gau")}; },
         "Nothing.gau"},
        {"validate", Kind::missing_input, "module_over_64_mib", [](const Files& f) { return Args{f.oversized()}; },
         "Huge.gau: cannot read the module (it is larger than 64 MiB)"},
        {"validate", Kind::missing_input, "folder_as_module", [](const Files& f) { return Args{f.dir.string()}; },
         "cannot read the module (it is a folder)"},
        {"validate", Kind::usage, "json_is_now_format_json", [](const Files&) { return Args{kLamp, "--json"}; },
         "--json: unknown option of validate; did you mean '--format json'?"},
        {"validate", Kind::usage, "budget_beyond_that_of_run",
         [](const Files&) { return Args{kLamp, "--budget", "10000000001"}; },
         "--budget: 10000000001 is out of range: expected a whole number from 1 to 10000000000"},
        {"validate", Kind::missing_input, "missing_library_folder",
         [](const Files& f) { return Args{kLamp, "--library-dir", f.at("none")}; }, "--library-dir"},
        {"validate", Kind::usage, "level_out_of_range", [](const Files&) { return Args{kLamp, "--level", "9"}; },
         "--level"},
        {"validate", Kind::module_failed, "reference_leak",
         [](const Files&) { return Args{fixture("faulty_leak.gau").string(), "--level", "2", "--seed", "7"}; }, "",
         " 1 failed\n"},
    };
}

// The verbs `panelhost --help` lists, with their descriptions.
std::map<std::string, std::string> verbs_in_help() {
    const fs::path dir = fs::temp_directory_path() / ("panelhost-convention-help-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Outcome r = run_panelhost({"--help"}, dir);
    fs::remove_all(dir);
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> verbs;
    std::istringstream lines(r.out);
    std::string line;
    bool inside = false;
    const std::regex verb_line("  ([a-z][a-z0-9-]*) +(.*)");
    while (std::getline(lines, line)) {
        if (line == "Subcommands:") inside = true;
        else if (inside && line.empty()) break;
        else if (std::smatch m; inside && std::regex_match(line, m, verb_line)) verbs[m[1]] = m[2];
    }
    return verbs;
}

TEST(CliConvention, EveryVerbHasARowForEachOutcome) {
    const auto verbs = verbs_in_help();
    ASSERT_FALSE(verbs.empty());
    std::map<std::string, std::set<Kind>> covered;
    for (const Row& row : rows()) {
        EXPECT_TRUE(verbs.contains(row.verb)) << row.verb << " has rows but is not in panelhost --help";
        covered[row.verb].insert(row.kind);
    }
    for (const auto& [verb, description] : verbs)
        for (Kind k : kKinds)
            EXPECT_TRUE(covered[verb].contains(k)) << "no row for " << verb << ": " << to_string(k);
}

// `panelhost` alone lists the verbs as --help does, one line each, and
// points to --help; on stderr, exit 2.
TEST(CliConvention, NoVerbListsTheVerbs) {
    const auto verbs = verbs_in_help();
    const fs::path dir = fs::temp_directory_path() / ("panelhost-convention-none-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const Outcome r = run_panelhost({}, dir);
    fs::remove_all(dir);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    std::map<std::string, std::string> listed;
    std::istringstream lines(r.err);
    std::string line;
    const std::regex verb_line("  ([a-z][a-z0-9-]*) +(.*)");
    while (std::getline(lines, line))
        if (std::smatch m; std::regex_match(line, m, verb_line)) listed[m[1]] = m[2];
    EXPECT_EQ(listed, verbs) << r.err;
    EXPECT_NE(r.err.find("'panelhost help'"), std::string::npos) << r.err;
}

// The command line before any verb: `help`, and words that are no verb or
// no option, each answered with the one meant.
TEST(CliConvention, TheCommandLineItself) {
    const fs::path dir = scratch("convention", "line");
    const auto stdout_of = [&](const Args& args) { return run_panelhost(args, dir).out; };
    struct Case {
        Args args;
        int code;
        std::string says;   // exit 0: the whole of stdout; otherwise a part of the one line on stderr
    };
    const Case cases[] = {
        {{"help"}, 0, stdout_of({"--help"})},
        {{"help", "help"}, 0, stdout_of({"--help"})},
        {{"help", "run"}, 0, stdout_of({"run", "--help"})},
        {{"help", "validate"}, 0, stdout_of({"validate", "--help"})},
        {{"rnu"}, 2, "rnu: unknown command; did you mean 'run'? ('panelhost help' lists the commands)"},
        {{"valdiate", kLamp}, 2, "valdiate: unknown command; did you mean 'validate'?"},
        {{"hlep"}, 2, "did you mean 'help'?"},
        {{"help", "rnu"}, 2, "rnu: unknown command; did you mean 'run'?"},
        {{"frobnicate"}, 2, "frobnicate: unknown command ('panelhost help' lists the commands)"},
        {{"--verison"}, 2, "--verison: unknown option; did you mean '--version'?"},
        {{"--library-dir", "x", "run", kLamp}, 2, "--library-dir: an option of run, validate, sweep, panel, serve, replay; "
                                                  "give it after the command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = run_panelhost(c.args, dir);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.says);
            EXPECT_FALSE(r.out.empty());
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line:\n" << r.err;
            EXPECT_EQ(r.err.rfind("panelhost: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
    fs::remove_all(dir);
}

// An option several verbs take is declared once: it shows the same type
// and range, and the same default, in every verb's help. (The formats a
// verb writes and the folder a verb's libraries come from are the verb's
// own; so are replay's --from and --to, seconds of flight where sweep's are
// token values, its --expect and --diff, folders of frames where the
// other verbs' are one picture, and its --timeline, which replay needs and
// serve may play.)
TEST(CliConvention, ASharedOptionIsTheSameInEveryVerb) {
    const fs::path dir = scratch("convention", "shared");
    struct Seen {
        std::string verb, type, default_value;
    };
    std::map<std::string, std::vector<Seen>> options;
    const std::regex option_line("  (--[a-z][a-z0-9-]*)(.*)");
    const std::regex default_value("\\(default:? ([^);]*)");
    for (const auto& [verb, description] : verbs_in_help()) {
        const Outcome r = run_panelhost({verb, "--help"}, dir);
        ASSERT_EQ(r.code, 0) << verb;
        // An option's first line, and its description when that continues
        // on the next line.
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The help's first column is 30 wide: the name, the type and what
        // the option excludes or needs; the description follows in the
        // column after it, or on the next line, indented by 30, when the
        // first is longer.
        constexpr std::size_t kColumn = 30;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            if (!std::regex_match(lines[i], m, option_line) || m[1] == "--help") continue;
            const bool beside = !(i + 1 < lines.size() && lines[i + 1].starts_with(std::string(kColumn, ' ')));
            const std::string first = beside ? lines[i].substr(0, kColumn) : lines[i];
            const std::string description =
                beside ? lines[i].substr(kColumn) : (i + 1 < lines.size() ? lines[i + 1] : std::string());
            std::string type = first.substr(2 + m[1].length());
            type = type.substr(0, std::min(type.find(" Excludes:"), type.find(" Needs:")));
            type.erase(type.find_last_not_of(' ') + 1);
            std::smatch d;
            const std::string value = std::regex_search(description, d, default_value) ? std::string(d[1]) : "";
            options[m[1]].push_back({verb, type, value});
        }
    }
    ASSERT_FALSE(options.empty());
    // replay's own forms of these: its --timeline is required (validate's
    // adds tests when given).
    const std::set<std::string> replays_own = {"--from", "--to", "--expect", "--diff", "--timeline"};
    for (const auto& [option, seen] : options)
        for (const Seen& s : seen) {
            if (replays_own.contains(option) && (s.verb == "replay" || seen.front().verb == "replay")) continue;
            if (option != "--format") {
                EXPECT_EQ(s.type, seen.front().type) << option << " in " << s.verb << " and " << seen.front().verb;
            }
            if (option != "--library-dir") {
                EXPECT_EQ(s.default_value, seen.front().default_value)
                    << option << " in " << s.verb << " and " << seen.front().verb;
            }
        }
    // The help was read: the options shared most widely are there.
    EXPECT_GE(options["--timeout"].size(), 6u);
    EXPECT_GE(options["--budget"].size(), 2u);
    EXPECT_GE(options["--window"].size(), 2u);
    fs::remove_all(dir);
}

// An empty path names no file: on every option and argument that takes a
// file or a folder, '' is a usage error naming it, before anything runs or
// is written (`run --expect ''` from an unset CI variable would otherwise
// pass without comparing anything). The table holds every such option; the
// help of each verb may show no other whose type is a file or a folder.
TEST(CliConvention, AnEmptyPathIsAUsageErrorOnEveryOptionThatTakesOne) {
    struct Case {
        const char* verb;
        const char* option;   // "FILE": the verb's file argument
        const char* names;    // "file" or "folder"
    };
    const Case cases[] = {
        {"inspect", "FILE", "file"},        {"inspect", "--output", "file"},
        {"run", "FILE", "file"},            {"run", "--tokens", "file"},      {"run", "--library-dir", "folder"},
        {"run", "--events", "file"},        {"sweep", "--events", "file"},    {"panel", "--events", "file"},
        {"serve", "--events", "file"},    {"panel", "--script", "file"},
        {"run", "--script", "file"},        {"run", "--trace", "file"},       {"run", "--png", "file"},
        {"run", "--expect", "file"},        {"run", "--diff", "file"},        {"run", "--coverage", "file"},
        {"run", "--source-root", "folder"},
        {"validate", "FILE", "file"},       {"validate", "--library-dir", "folder"},
        {"validate", "--output", "file"},   {"validate", "--coverage", "file"},
        {"validate", "--source-root", "folder"}, {"validate", "--timeline", "file"}, {"validate", "--actions", "file"},
        {"validate", "--tokens", "file"},   {"validate", "--events", "file"},
        {"sweep", "FILE", "file"},          {"sweep", "--tokens", "file"},    {"sweep", "--library-dir", "folder"},
        {"sweep", "--png", "file"},         {"sweep", "--expect", "file"},    {"sweep", "--diff", "file"},
        {"panel", "FILE", "file"},          {"panel", "--module-dir", "folder"}, {"panel", "--library-dir", "folder"},
        {"panel", "--tokens", "file"},      {"panel", "--png", "file"},       {"panel", "--expect", "file"},
        {"panel", "--diff", "file"},
        {"serve", "FILE", "file"},          {"serve", "--tokens", "file"},    {"serve", "--module-dir", "folder"},
        {"serve", "--library-dir", "folder"}, {"serve", "--record", "file"}, {"serve", "--timeline", "file"},
        {"serve", "--actions", "file"},
        {"replay", "FILE", "file"},         {"replay", "--timeline", "file"}, {"replay", "--actions", "file"},
        {"replay", "--module-dir", "folder"}, {"replay", "--library-dir", "folder"},
        {"replay", "--tokens", "file"},     {"replay", "--events", "file"},   {"replay", "--trace", "file"},
        {"replay", "--frames", "folder"},   {"replay", "--expect", "folder"}, {"replay", "--diff", "folder"},
        {"replay", "--animation", "file"},
    };
    const fs::path dir = scratch("convention", "empty");

    // What the help shows: the options whose type (or a part of it after
    // ':') is a file or a folder, and each verb's file argument.
    std::set<std::pair<std::string, std::string>> in_help, in_table;
    for (const Case& c : cases) in_table.insert({c.verb, c.option});
    const std::regex option_line("  (--[a-z][a-z0-9-]*) (\\S+).*");
    const std::regex argument_line("  (FILE) .*");
    const std::set<std::string> path_types = {"FILE", "FILE|-", "GOLDEN", "DIR"};
    for (const auto& [verb, description] : verbs_in_help()) {
        const Outcome r = run_panelhost({verb, "--help"}, dir);
        ASSERT_EQ(r.code, 0) << verb;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_match(line, m, argument_line)) {
                in_help.insert({verb, m[1]});
            } else if (std::regex_match(line, m, option_line)) {
                std::istringstream parts(m[2]);
                for (std::string part; std::getline(parts, part, ':');)
                    if (path_types.contains(part)) in_help.insert({verb, m[1]});
            }
        }
    }
    EXPECT_EQ(in_help, in_table);

    // Each verb's other arguments: enough for it to run.
    const std::map<std::string, Args> rest = {
        {"inspect", {}},
        {"run", {}},
        {"validate", {}},
        {"sweep", {"--token", "566", "--from", "0", "--to", "1"}},
        {"panel", {}},
        {"serve", {"--port", "0"}},
        {"replay", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.option);
        const fs::path row = dir / (std::string(c.verb) + c.option);
        fs::create_directories(row);
        const std::string file = c.verb == std::string("panel") ? kPanel : kLamp;
        Args args = {c.verb};
        if (c.option == std::string("FILE")) {
            // validate takes several: one empty among them is refused too.
            if (c.verb == std::string("validate")) args.push_back(file);
            args.push_back("");
        } else {
            args.insert(args.end(), {file, c.option, ""});
            if (c.option == std::string("--diff")) args.insert(args.end(), {"--expect", (row / "g.png").string()});
            if (c.option == std::string("--source-root")) args.insert(args.end(), {"--coverage", (row / "c.info").string()});
        }
        const Args& more = rest.at(c.verb);
        args.insert(args.end(), more.begin(), more.end());
        // replay needs its timeline, and validate's flight options go with
        // one (never read: the empty path is refused first).
        const std::set<std::string> with_a_flight = {"--actions", "--tokens", "--events"};
        if ((c.verb == std::string("replay") && c.option != std::string("--timeline")) ||
            (c.verb == std::string("validate") && with_a_flight.contains(c.option)))
            args.insert(args.end(), {"--timeline", (row / "flight.csv").string()});
        // A serve that took the option would serve until stopped.
        const Outcome r = run_panelhost(args, row, c.verb == std::string("serve") ? "serving " : "");
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("panelhost: ") + c.option + ": an empty path names no " + c.names + "\n");
        // Nothing written beside the two files the test keeps.
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(row)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"stderr", "stdout"}));
    }
    fs::remove_all(dir);
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.verb << '_' << row.name; }

class CliConventionTable : public testing::TestWithParam<Row> {};

TEST_P(CliConventionTable, ExitCodeAndOneLine) {
    const Row& row = GetParam();
    Files files;
    files.dir = fs::temp_directory_path() / ("panelhost-convention-" + std::to_string(getpid())) /
                (std::string(row.verb) + "_" + row.name);
    fs::remove_all(files.dir);
    fs::create_directories(files.dir);
    Args args = row.args(files);
    args.insert(args.begin(), row.verb);

    const bool serves = row.verb == std::string("serve") && row.kind == Kind::success;
    const Outcome r = run_panelhost(args, files.dir, serves ? "serving " : "");
    ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.code, exit_code(row.kind)) << to_string(row.kind) << "\n" << r.err;
    if (row.kind == Kind::success) {
        EXPECT_EQ(r.err, row.err);
    } else if (!row.err.empty()) {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line:\n" << r.err;
        EXPECT_EQ(r.err.rfind("panelhost", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << "does not say \"" << row.err << "\": " << r.err;
    } else {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with(row.out_ends)) << "stdout does not end with \"" << row.out_ends << "\"";
    }
    fs::remove_all(files.dir);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliConventionTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.verb) + "_" + info.param.name;
                         });

}  // namespace
