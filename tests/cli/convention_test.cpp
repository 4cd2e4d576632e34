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
        {"inspect", Kind::usage, "no_file", [](const Files&) { return Args{}; }, "FILE is required"},
        {"inspect", Kind::module_failed, "not_a_module", [](const Files& f) { return Args{f.not_a_module()}; },
         "NotAModule.gau: not a PE file"},

        // ---- run
        {"run", Kind::success, "shipped_module", [](const Files& f) { return Args{kLamp, "--library-dir", f.no_libs()}; },
         ""},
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
         "--script excludes --png"},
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
             return Args{kLamp, "--token", "566", "--from", "0", "--to", "1", "--steps", "2", "--out", f.at("s.png")};
         },
         ""},
        {"sweep", Kind::missing_input, "missing_module",
         [](const Files& f) {
             return Args{f.at("Nothing.gau"), "--token", "566", "--from", "0", "--to", "1", "--out", f.at("s.png")};
         },
         "Nothing.gau: cannot read the module (No such file or directory)"},
        {"sweep", Kind::missing_input, "missing_library_folder",
         [](const Files& f) {
             return Args{kLamp,  "--token", "566",           "--from", "0", "--to", "1", "--out", f.at("s.png"),
                         "--library-dir", f.at("none")};
         },
         "--library-dir"},
        {"sweep", Kind::usage, "infinite_bounds",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "-inf", "--to", "inf", "--out", f.at("s.png")};
         },
         "--from: \"-inf\" is not a finite number"},
        {"sweep", Kind::usage, "nan_bound",
         [](const Files& f) { return Args{kLamp, "--token", "566", "--from", "0", "--to", "nan", "--out", f.at("s.png")}; },
         "--to: \"nan\" is not a finite number"},
        {"sweep", Kind::usage, "range_too_wide_for_its_steps",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "-1e308", "--to", "1e308", "--out", f.at("s.png")};
         },
         "the range is too wide to divide into 9 steps"},
        {"sweep", Kind::usage, "octal_looking_steps",
         [](const Files& f) {
             return Args{kLamp, "--token", "566", "--from", "0", "--to", "1", "--steps", "0x10", "--out", f.at("s.png")};
         },
         "--steps: \"0x10\" is not a whole number from 1 to 1000"},
        {"sweep", Kind::module_failed, "guest_fault",
         [](const Files& f) {
             return Args{fixture("faulty_wild_write.gau").string(), "--token", "566", "--from", "0", "--to", "1",
                         "--out", f.at("s.png")};
         },
         "faulty_wild_write.gau: update callback of element 1"},

        // ---- panel
        {"panel", Kind::success, "shipped_panel",
         [](const Files& f) { return Args{kPanel, "--module-dir", DIST_DIR, "--library-dir", f.no_libs()}; }, ""},
        {"panel", Kind::missing_input, "missing_panel_file", [](const Files& f) { return Args{f.at("none.cfg")}; },
         "none.cfg: cannot read the panel file (No such file or directory)"},
        {"panel", Kind::missing_input, "missing_module",
         [](const Files& f) { return Args{f.panel_of("Nothing")}; }, "one.cfg:3: unknown module \"Nothing\""},
        {"panel", Kind::usage, "negative_cycles", [](const Files&) { return Args{kPanel, "--cycles", "-1"}; },
         "--cycles: \"-1\" is not a whole number from 0 to 1000000"},
        {"panel", Kind::module_failed, "guest_fault",
         [](const Files& f) {
             return Args{f.panel_of("faulty_wild_write"), "--module-dir", FIXTURE_DIR, "--library-dir", f.no_libs()};
         },
         "faulty_wild_write.gau: update callback of element 1"},

        // ---- serve (success: stopped by SIGTERM once it serves)
        {"serve", Kind::success, "shipped_module", [](const Files&) { return Args{kLamp, "--port", "0"}; },
         "panelhost: stopped serving\n"},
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
    EXPECT_NE(r.err.find("'panelhost --help'"), std::string::npos) << r.err;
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
