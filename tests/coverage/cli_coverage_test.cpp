// `run --coverage` and `validate --coverage` on the shipped gauges: the
// machine's block hook feeds the recorder, the tracefile names the gauges'
// sources (from their debug copies), one summary line per module, and
// lcov's genhtml turns it into pages without a warning.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/run_panelhost.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;
using namespace std::chrono_literals;

const fs::path kDist = DIST_DIR;
const fs::path kGauges = fs::path(SOURCE_DIR) / "gauges";

std::string shell(const std::string& command) { return support::run_command(command + " 2>&1; echo exit $?").out; }

void genhtml_takes(const fs::path& info, const fs::path& dir) {
    std::string out = shell(fmt::format("genhtml --branch-coverage -o '{}' '{}'", (dir / "html").string(), info.string()));
    EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
}

// The count lcov gives a source line ("DA:LINE,COUNT") in the record of `source`.
std::optional<long> line_count(const std::string& info, const fs::path& source, int line) {
    const std::size_t record = info.find("SF:" + source.string() + "\n");
    if (record == std::string::npos) return std::nullopt;
    const std::size_t end = info.find("end_of_record", record);
    const std::string key = fmt::format("\nDA:{},", line);
    const std::size_t at = info.find(key, record);
    if (at == std::string::npos || at > end) return std::nullopt;
    return std::stol(info.substr(at + key.size()));
}

// The line of `source` that holds `text`, counted from 1.
int line_of(const fs::path& source, const std::string& text) {
    std::istringstream lines(slurp(source));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

// The three gauges validated at level 5 with --coverage, once for the tests
// that read what it wrote.
class CoverageCommandOnTheThreeGauges : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(scratch("coverage_cli", "validate"));
        run_ = new Outcome(run_panelhost({"validate", "--level", "5", "--seed", "1",
                                          (kDist / "QV_VornVA.gau").string(),
                                          (kDist / "QV_VornGenerWng.gau").string(),
                                          (kDist / "QV_Vorn_GearCtrls.gau").string(), "--coverage",
                                          (*dir_ / "gauges.info").string()},
                                         *dir_, Launch{}));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(run_->exited) << run_->err;
        ASSERT_EQ(run_->code, 0) << run_->out << run_->err;
    }
    static const fs::path& dir() { return *dir_; }
    static const Outcome& run() { return *run_; }

private:
    static inline fs::path* dir_ = nullptr;
    static inline Outcome* run_ = nullptr;
};

const char* const kGaugeFiles[] = {"QV_VornVA.gau", "QV_VornGenerWng.gau", "QV_Vorn_GearCtrls.gau"};

// A module's summary line, its counts as numbers: {lines hit, lines, branches taken, branches}.
std::array<long, 4> summary_of(const std::string& out, const std::string& module) {
    const std::regex summary(fmt::format(R"(coverage: {}: lines (\d+) of (\d+) \([0-9.]+%\), blocks \d+ of \d+, branches (\d+) of (\d+) taken)",
                                         std::regex_replace(module, std::regex(R"(\.)"), R"(\.)")));
    std::smatch m;
    if (!std::regex_search(out, m, summary)) return {-1, -1, -1, -1};
    return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
}

TEST_F(CoverageCommandOnTheThreeGauges, EachGaugeIsCoveredBySourceLine) {
    // One summary line per gauge, counting source lines (its debug copy has DWARF).
    for (const char* name : kGaugeFiles) {
        const auto s = summary_of(run().out, name);
        EXPECT_GT(s[0], 0) << name << "\n" << run().out;
        EXPECT_LE(s[0], s[1]) << name;
    }
    const std::string text = slurp(dir() / "gauges.info");
    // The VA meter's update callback ran in every cycle of every life.
    const fs::path va = kGauges / "va_meter" / "va_meter.cpp";
    const int update = line_of(va, "double __stdcall AmpsNeedleCallback");
    ASSERT_GT(update, 0);
    bool counted = false;
    for (int line = update; line < update + 6 && !counted; ++line)
        counted = line_count(text, va, line).value_or(0) > 0;
    EXPECT_TRUE(counted) << text.substr(0, 2000);
    genhtml_takes(dir() / "gauges.info", dir());
}

// genhtml's header on a page: {hit, total} of "Lines", "Functions" or "Branches".
std::pair<long, long> page_counts(const std::string& html, const std::string& what) {
    const std::regex header("<td class=\"headerItem\">" + what +
                            R"(:</td>\s*<td class="headerCovTableEntry">(\d+)</td>\s*<td class="headerCovTableEntry">(\d+)</td>)");
    std::smatch m;
    if (!std::regex_search(html, m, header)) return {-1, -1};
    return {std::stol(m[1]), std::stol(m[2])};
}

// Which lines a genhtml source page shows as run (true) and not run (false).
std::map<int, bool> page_lines(const std::string& html) {
    std::map<int, bool> lines;
    const std::regex row(R"re(<a name="(\d+)"><span class="lineNum">[^<]*</span>.*?<span class="(lineCov|lineNoCov)">)re");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it)
        lines[std::stoi((*it)[1])] = (*it)[2] == "lineCov";
    return lines;
}

// The DA records of a tracefile, by source file: line -> run.
std::map<std::string, std::map<int, bool>> tracefile_lines(const std::string& info) {
    std::map<std::string, std::map<int, bool>> out;
    std::istringstream in(info);
    std::string line, source;
    while (std::getline(in, line)) {
        if (line.starts_with("SF:")) source = line.substr(3);
        if (line.starts_with("DA:")) {
            const std::size_t comma = line.find(',');
            out[source][std::stoi(line.substr(3, comma - 3))] = std::stol(line.substr(comma + 1)) > 0;
        }
    }
    return out;
}

// The three gauges share the frame's sources. Each module's own tracefile
// makes a genhtml page of that module: its counts are its summary line's,
// and every source line it shows as run is one that module ran (genhtml
// adds up one file's records from all modules when they are in one
// tracefile, whatever their test names).
TEST_F(CoverageCommandOnTheThreeGauges, GenhtmlShowsEachGaugeAsItsSummaryLineCountsIt) {
    const fs::path refresh = fs::path(SOURCE_DIR) / "frame" / "src" / "gauge_callback.cpp";
    const int loop_body = line_of(refresh, "lookup_var(*var)");
    ASSERT_GT(loop_body, 0);
    std::map<std::string, bool> loop_body_run;
    for (const char* name : kGaugeFiles) {
        SCOPED_TRACE(name);
        const fs::path info = dir() / fmt::format("gauges.info.{}.info", name);
        const fs::path html = dir() / "html" / name;
        const std::string out = shell(fmt::format("genhtml --branch-coverage -o '{}' '{}'", html.string(), info.string()));
        ASSERT_TRUE(out.ends_with("exit 0\n")) << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

        const std::string text = slurp(info);
        const std::string test_name = fs::path(name).stem().string();
        EXPECT_EQ(text.find("TN:"), text.find("TN:" + test_name + "\n")) << "the module's records only";
        const auto s = summary_of(run().out, name);
        const std::string index = slurp(html / "index.html");
        EXPECT_EQ(page_counts(index, "Lines"), std::make_pair(s[0], s[1])) << run().out;
        EXPECT_EQ(page_counts(index, "Branches"), std::make_pair(s[2], s[3])) << run().out;

        // Every source page shows the lines the module ran as run, and only
        // those. (genhtml picks the folders of the pages; the module's
        // sources have names of their own.)
        std::map<std::string, fs::path> pages;
        for (const auto& entry : fs::recursive_directory_iterator(html))
            if (entry.path().string().ends_with(".gcov.html")) pages[entry.path().filename().string()] = entry.path();
        const auto lines = tracefile_lines(text);
        EXPECT_EQ(pages.size(), lines.size());
        EXPECT_GE(lines.size(), 5u);   // the gauge's own source and the frame's four
        for (const auto& [source, ran] : lines) {
            const auto page = pages.find(fs::path(source).filename().string() + ".gcov.html");
            ASSERT_NE(page, pages.end()) << source;
            EXPECT_EQ(page_lines(slurp(page->second)), ran) << source;
        }
        loop_body_run[name] = lines.at(refresh.string()).at(loop_body);
    }
    // The frame's loop over the module's variables: the gear indicator
    // declares none, so its page shows the loop's body as not run, whatever
    // the other two did.
    EXPECT_EQ(loop_body_run, (std::map<std::string, bool>{
                                 {"QV_VornVA.gau", true}, {"QV_VornGenerWng.gau", true}, {"QV_Vorn_GearCtrls.gau", false}}));
}

// The FN and FNDA records of a tracefile, by function name: where (the
// source file's name and the line) and how often it ran.
struct FunctionRecord {
    std::string source;
    int line = 0;
    long count = -1;
};

std::map<std::string, FunctionRecord> function_records(const std::string& info) {
    std::map<std::string, FunctionRecord> out;
    std::istringstream in(info);
    std::string line, source;
    while (std::getline(in, line)) {
        if (line.starts_with("SF:")) source = fs::path(line.substr(3)).filename().string();
        const bool fn = line.starts_with("FN:"), fnda = line.starts_with("FNDA:");
        if (!fn && !fnda) continue;
        const std::size_t colon = line.find(':'), comma = line.find(',');
        const long number = std::stol(line.substr(colon + 1, comma - colon - 1));
        FunctionRecord& f = out[line.substr(comma + 1)];
        f.source = source;
        if (fn) f.line = static_cast<int>(number);
        if (fnda) f.count = number;
    }
    return out;
}

// Every function of each gauge, its callbacks included, by the name a
// person reads (demangled; ';' where the name has a comma, which lcov takes
// for its end), on the line that declares it, and each ran under validate.
// The gear indicator's left lamps' callbacks are the right ones' code (the
// compiler folded them: a jump to the other's code, and no address in
// their DWARF); the empty ModuleDeinit is ModuleInit's.
TEST_F(CoverageCommandOnTheThreeGauges, FunctionRecordsNameEveryFunction) {
    struct Function {
        const char* source;      // under the source folder
        const char* written;     // the text of the line that declares it
        const char* name;
    };
    const std::vector<Function> frame = {
        {"frame/src/entry.cpp", "int __stdcall DllEntry(", "DllEntry"},
        {"frame/src/linkage.cpp", "void __stdcall ModuleInit()", "(anonymous namespace)::ModuleInit"},
        {"frame/src/linkage.cpp", "void __stdcall ModuleDeinit()", "(anonymous namespace)::ModuleDeinit"},
        {"frame/src/gauge_callback.cpp", "void __stdcall GaugeCallback(",
         "GaugeCallback(gauge::GaugeHeaderT<gauge::NativeAbi>*; int; unsigned int)"},
        {"frame/src/sound_library.cpp", "void* Load()", "frame::(anonymous namespace)::Load"},
        {"frame/src/sound_library.cpp", "void* BindLoadIfNone()", "frame::BindLoadIfNone()"},
        {"frame/src/sound_library.cpp", "void* BindLookUpOrLoad()", "frame::BindLookUpOrLoad()"},
        {"frame/src/sound_library.cpp", "void Resolve(void* handle)", "frame::Resolve(void*)"},
        {"frame/src/sound_library.cpp", "void TerminateAndRelease()", "frame::TerminateAndRelease()"},
    };
    const std::map<std::string, std::vector<Function>> own = {
        {"QV_VornVA.gau",
         {{"gauges/va_meter/va_meter.cpp", "double __stdcall AmpsNeedleCallback(",
           "(anonymous namespace)::AmpsNeedleCallback"},
          {"gauges/va_meter/va_meter.cpp", "double __stdcall VoltsNeedleCallback(",
           "(anonymous namespace)::VoltsNeedleCallback"}}},
        {"QV_VornGenerWng.gau",
         {{"gauges/generator_lamp/generator_lamp.cpp", "double __stdcall WarningLampCallback(",
           "(anonymous namespace)::WarningLampCallback"}}},
        {"QV_Vorn_GearCtrls.gau",
         {{"gauges/gear_lamps/gear_lamps.cpp", "double __stdcall RightRedLampCallback(",
           "(anonymous namespace)::RightRedLampCallback"},
          {"gauges/gear_lamps/gear_lamps.cpp", "double __stdcall LeftRedLampCallback(",
           "(anonymous namespace)::LeftRedLampCallback"},
          {"gauges/gear_lamps/gear_lamps.cpp", "double __stdcall RightGreenLampCallback(",
           "(anonymous namespace)::RightGreenLampCallback"},
          {"gauges/gear_lamps/gear_lamps.cpp", "double __stdcall LeftGreenLampCallback(",
           "(anonymous namespace)::LeftGreenLampCallback"}}},
    };
    for (const auto& [module, functions] : own) {
        SCOPED_TRACE(module);
        const auto records = function_records(slurp(dir() / fmt::format("gauges.info.{}.info", module)));
        std::map<std::string, std::pair<std::string, int>> expected, got;   // name -> where
        for (const auto& list : {frame, functions}) {
            for (const Function& f : list) {
                const fs::path source = fs::path(SOURCE_DIR) / f.source;
                expected[f.name] = {source.filename().string(), line_of(source, f.written)};
            }
        }
        for (const auto& [name, record] : records) {
            got[name] = {record.source, record.line};
            EXPECT_GT(record.count, 0) << name;
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(CoverageCommand, RunRecordsOneLifeAndAFailedRunStillWritesIt) {
    const fs::path dir = scratch("coverage_cli", "run");
    const fs::path info = dir / "lamp.info";
    Outcome r = run_panelhost({"run", (kDist / "QV_VornGenerWng.gau").string(), "--coverage", info.string()}, dir, Launch{});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("coverage: QV_VornGenerWng.gau: lines "), std::string::npos) << r.out;
    EXPECT_NE(slurp(info).find("SF:" + (kGauges / "generator_lamp").string()), std::string::npos);
    genhtml_takes(info, dir);

    // A module the host refuses to run still gets its tracefile: what ran
    // before the refusal.
    const fs::path broken = dir / "Broken.gau";
    fs::copy_file(kDist / "QV_VornGenerWng.gau", broken);
    const fs::path info2 = dir / "broken.info";
    r = run_panelhost({"run", broken.string(), "--budget", "5", "--coverage", info2.string()}, dir, Launch{});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("coverage: Broken.gau: instructions "), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(info2));
}

// A module without DWARF gets a listing beside the tracefile
// (<tracefile>.<module>.s), and whether it has DWARF is known only after
// the run: the listing name of every module is kept from the start, and
// every name a listing of a library loaded during the run could have.
// Each row names another file of the command as a listing would be named;
// the command is refused before anything runs (no tracefile), and the file
// keeps its bytes.
TEST(CoverageCommand, AListingNeverLandsOnAnotherFileOfTheCommand) {
    struct Row {
        const char* name;
        std::vector<std::string> args;   // after the verb; "@" is the row's folder
        const char* victim;              // the file that must keep its bytes
        const char* says;                // part of the one line on stderr
    };
    const Row rows[] = {
        {"golden", {"run", "@/m.gau", "--coverage", "@/cov", "--expect", "@/cov.m.gau.s"}, "cov.m.gau.s",
         "listing @/cov.m.gau.s: the same file as the golden (--expect)"},
        {"tokens_file", {"run", "@/m.gau", "--coverage", "@/cov", "--tokens", "@/cov.m.gau.s"}, "cov.m.gau.s",
         "the same file as the tokens file"},
        {"script", {"run", "@/m.gau", "--coverage", "@/cov", "--script", "@/cov.m.gau.s"}, "cov.m.gau.s",
         "the same file as the script"},
        {"trace", {"run", "@/m.gau", "--coverage", "@/cov", "--trace", "@/cov.m.gau.s"}, "cov.m.gau.s",
         "the same file as --trace @/cov.m.gau.s; two outputs cannot share a file"},
        {"png", {"run", "@/m.gau", "--coverage", "@/cov", "--png", "@/cov.m.gau.s"}, "cov.m.gau.s",
         "the same file as --png @/cov.m.gau.s"},
        {"report", {"validate", "--level", "1", "@/m.gau", "--coverage", "@/cov", "--output", "@/cov.m.gau.s"},
         "cov.m.gau.s", "--output @/cov.m.gau.s"},
        // With DWARF no listing is written, but the name is kept all the same.
        {"module_with_dwarf",
         {"run", "@/QV_VornGenerWng.gau", "--coverage", "@/cov", "--expect", "@/cov.QV_VornGenerWng.gau.s"},
         "cov.QV_VornGenerWng.gau.s", "the same file as the golden (--expect)"},
        // Each module's own tracefile.
        {"module_tracefile", {"run", "@/m.gau", "--coverage", "@/cov", "--script", "@/cov.m.gau.info"},
         "cov.m.gau.info", "--coverage's module tracefile @/cov.m.gau.info: the same file as the script"},
        // A library the module may load has a listing and a tracefile of its own.
        {"library", {"run", "@/m.gau", "--coverage", "@/cov", "--expect", "@/cov.GaugeSound.dll.s"},
         "cov.GaugeSound.dll.s", "the golden (--expect) (@/cov.GaugeSound.dll.s) is named as a module's file beside it"},
        {"library_tracefile", {"run", "@/m.gau", "--coverage", "@/cov", "--trace", "@/cov.GaugeSound.dll.info"},
         "cov.GaugeSound.dll.info", "--trace @/cov.GaugeSound.dll.info is named as a module's file beside it"},
        // A golden read through a link whose file is named as a listing.
        {"golden_through_a_link", {"run", "@/m.gau", "--coverage", "@/cov", "--expect", "@/link.s"},
         "cov.other.gau.s", "the golden (--expect) (@/link.s) is named as a module's file beside it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path dir = scratch("coverage_cli", std::string("listing_") + row.name);
        fs::copy_file(kDist / "QV_VornGenerWng.gau", dir / "m.gau");   // no debug copy beside it: no DWARF
        fs::copy_file(kDist / "QV_VornGenerWng.gau", dir / "QV_VornGenerWng.gau");
        fs::copy_file(kDist / "QV_VornGenerWng.gau.debug", dir / "QV_VornGenerWng.gau.debug");
        const std::string kept = "kept bytes\n";
        std::ofstream(dir / row.victim) << kept;
        fs::create_symlink(dir / "cov.other.gau.s", dir / "link.s");
        const auto at = [&](std::string text) {
            for (std::size_t p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, dir.string());
            return text;
        };
        std::vector<std::string> args;
        for (const auto& a : row.args) args.push_back(at(a));
        const Outcome r = run_panelhost(args, dir, Launch{});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line:\n" << r.err;
        EXPECT_NE(r.err.find(at(row.says)), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir / row.victim), kept);
        EXPECT_FALSE(fs::exists(dir / "cov")) << "the command ran";
    }

    // Names apart from the listings' are free: the tracefile, the listing
    // and the picture are all written.
    const fs::path dir = scratch("coverage_cli", "listing_apart");
    fs::copy_file(kDist / "QV_VornGenerWng.gau", dir / "m.gau");
    const Outcome r = run_panelhost({"run", (dir / "m.gau").string(), "--coverage", (dir / "cov").string(), "--png",
                                     (dir / "cov.png").string(), "--trace", (dir / "cov.m.gau.txt").string()},
                                    dir, Launch{});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(slurp(dir / "cov").find("SF:" + (dir / "cov.m.gau.s").string()), std::string::npos);
    EXPECT_EQ(slurp(dir / "cov.m.gau.info"), slurp(dir / "cov")) << "one module: its tracefile is the whole";
    for (const char* name : {"cov.m.gau.s", "cov.png", "cov.m.gau.txt"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A copy of the VA meter in a folder of its own, with `debug` beside it as
// its debug copy (nothing when empty).
fs::path va_meter_in(const fs::path& dir, const fs::path& debug = {}) {
    const fs::path module = dir / "QV_VornVA.gau";
    fs::copy_file(kDist / "QV_VornVA.gau", module);
    if (!debug.empty()) fs::copy_file(debug, dir / "QV_VornVA.gau.debug");
    return module;
}

// What a run with a damaged debug copy must end with: as for a module
// without DWARF (exit 0, the instruction listing beside the tracefile),
// promptly, and one note saying why its lines are missing.
void expect_listing_and_note(const Outcome& r, const fs::path& dir, const fs::path& info, const std::string& cause,
                             const std::string& what) {
    ASSERT_FALSE(r.timed_out) << what << ": the run did not end";
    ASSERT_TRUE(r.exited) << what << ": signal " << r.signal;
    EXPECT_EQ(r.code, 0) << what << "\n" << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(coverage: QV_VornVA\.gau: instructions \d+ of \d+)"))) << what << "\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ncoverage: QV_VornVA\\.gau: QV_VornVA\\.gau\\.debug: " + cause + "\n")))
        << what << "\n" << r.out;
    const fs::path listing = dir / "c.info.QV_VornVA.gau.s";
    EXPECT_TRUE(fs::exists(listing)) << what;
    EXPECT_NE(slurp(info).find("SF:" + listing.string() + "\n"), std::string::npos) << what;
    EXPECT_EQ(r.err, "") << what;
}

// Debug copies damaged as the ones that once crashed the run (a double
// free inside libdwarf), hung it after the run (a sibling that points at
// its own entry, a flipped length) or took gigabytes (5 MiB of one-byte
// line rows), made at build time from the VA meter's own.
TEST(CoverageCommand, ADamagedDebugCopyIsANoteAndTheListing) {
    // A crash inside libdwarf is a signal, or an exit status where the
    // sanitizers' runtime catches it first.
    const std::string crashed = R"((crashed \(SIG[A-Z]+\)|failed \(exit status \d+\)))";
    struct Case {
        const char* copy;
        std::string cause;   // a regular expression
    } cases[] = {
        {"rnglists_zeroed", "reading its DWARF " + crashed},
        {"rnglists_length_flip",
         "reading its DWARF (" + crashed + R"(|took longer than 10 s|used more than 5 s of CPU time))"},
        {"sibling_self", R"(broken DWARF entry \(the sibling of the entry at 0x[0-9a-f]+ does not lie after it\))"},
        {"sibling_back", R"(broken DWARF entry \(DW_DLE_NEXT_DIE_LOW_ERROR[^\n]*\))"},
        {"line_rows_5mib", R"(its DWARF line tables span 5\.0 MiB; at most 1\.0 MiB are read)"},
    };
    for (const Case& c : cases) {
        const fs::path dir = scratch("coverage_cli", c.copy);
        const fs::path module = va_meter_in(dir, fs::path(DAMAGED_DEBUG_DIR) / (std::string(c.copy) + ".debug"));
        const fs::path info = dir / "c.info";
        Outcome r = run_panelhost({"run", module.string(), "--coverage", info.string()}, dir, Launch{.time_limit = 60s});
        expect_listing_and_note(r, dir, info, c.cause, c.copy);
    }
}

// A debug copy that is a FIFO by the time it is opened, although the look
// before the open saw a regular file (the shim makes fstatat say so): the
// open does not wait for a writer, and the descriptor's own check refuses
// it.
TEST(CoverageCommand, ADebugCopySwappedForAFifoIsNotWaitedOn) {
    const fs::path dir = scratch("coverage_cli", "fifo");
    const fs::path module = va_meter_in(dir);
    ASSERT_EQ(::mkfifo((dir / "QV_VornVA.gau.debug").c_str(), 0600), 0);
    const fs::path info = dir / "c.info";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    ::setenv("LD_PRELOAD", FIFO_SHIM, 1);
    ::setenv("PANELHOST_TEST_FIFO_AS_FILE", "QV_VornVA.gau.debug", 1);
    ::setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(), 1);
    Outcome r = run_panelhost({"run", module.string(), "--coverage", info.string()}, dir, Launch{.time_limit = 20s});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("PANELHOST_TEST_FIFO_AS_FILE");
    if (asan) ::setenv("ASAN_OPTIONS", asan_before.c_str(), 1); else ::unsetenv("ASAN_OPTIONS");
    expect_listing_and_note(r, dir, info, "it is not a regular file", "fifo");
}

// --source-root: the folder whose files the tracefile may name. A root
// that does not hold the gauge's sources leaves every one out, each with a
// note, and the tracefile holds the listing instead; a root that does
// changes nothing; an empty or missing folder, or the option without
// --coverage, is a usage error.
TEST(CoverageCommand, TheSourceRootOption) {
    const fs::path va = kGauges / "va_meter" / "va_meter.cpp";
    {
        const fs::path dir = scratch("coverage_cli", "root_elsewhere");
        const fs::path info = dir / "c.info";
        Outcome r = run_panelhost({"run", (kDist / "QV_VornVA.gau").string(), "--coverage", info.string(),
                                   "--source-root", dir.string()},
                                  dir, Launch{});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("coverage: QV_VornVA.gau: instructions "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("coverage: QV_VornVA.gau: source file " + va.string() +
                             " left out of the tracefile: it lies outside the source root " + dir.string() + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("coverage: QV_VornVA.gau: no source file it names may be named in the tracefile: "
                             "instructions instead of lines\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(slurp(info).find(std::string("SF:") + SOURCE_DIR), std::string::npos) << slurp(info);
        genhtml_takes(info, dir);
    }
    {
        const fs::path dir = scratch("coverage_cli", "root_source");
        const fs::path info = dir / "c.info";
        Outcome r = run_panelhost({"run", (kDist / "QV_VornVA.gau").string(), "--coverage", info.string(),
                                   "--source-root", SOURCE_DIR},
                                  dir, Launch{});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(slurp(info).find("SF:" + va.string() + "\n"), std::string::npos);
        EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
    }
    const fs::path dir = scratch("coverage_cli", "root_usage");
    const std::string module = (kDist / "QV_VornVA.gau").string(), info = (dir / "c.info").string();
    struct Usage {
        std::vector<std::string> args;
        std::string error;
    } usages[] = {
        {{"run", module, "--coverage", info, "--source-root", ""}, "--source-root: an empty path names no folder"},
        {{"run", module, "--coverage", info, "--source-root", (dir / "none").string()}, "no such folder"},
        {{"run", module, "--source-root", dir.string()}, "--source-root: only with --coverage"},
        {{"validate", module, "--source-root", dir.string()}, "--source-root: only with --coverage"},
    };
    for (const Usage& u : usages) {
        Outcome r = run_panelhost(u.args, dir, Launch{});
        EXPECT_EQ(r.code, 2) << u.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(u.error), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(info));
    }
}

}  // namespace
