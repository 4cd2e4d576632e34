// `run --coverage` and `validate --coverage` on the shipped gauges: the
// machine's block hook feeds the recorder, the tracefile names the gauges'
// sources (from their debug copies), one summary line per module, and
// lcov's genhtml turns it into pages without a warning.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <regex>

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

TEST(CoverageCommand, ValidateCoversTheThreeGaugesBySourceLine) {
    const fs::path dir = scratch("coverage_cli", "validate");
    const fs::path info = dir / "gauges.info";
    Outcome r = run_panelhost({"validate", "--level", "5", "--seed", "1", (kDist / "QV_VornVA.gau").string(),
                               (kDist / "QV_VornGenerWng.gau").string(), (kDist / "QV_Vorn_GearCtrls.gau").string(),
                               "--coverage", info.string()},
                              dir, Launch{});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // One summary line per gauge, counting source lines (its debug copy has DWARF).
    for (const char* name : {"QV_VornVA.gau", "QV_VornGenerWng.gau", "QV_Vorn_GearCtrls.gau"}) {
        const std::regex summary(fmt::format(R"(coverage: {}: lines (\d+) of (\d+) \([0-9.]+%\), blocks \d+ of \d+, branches \d+ of \d+ taken)",
                                             std::regex_replace(name, std::regex(R"(\.)"), R"(\.)")));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, summary)) << name << "\n" << r.out;
        EXPECT_GT(std::stoi(m[1]), 0) << m[0];
        EXPECT_LE(std::stoi(m[1]), std::stoi(m[2])) << m[0];
    }
    const std::string text = slurp(info);
    // The VA meter's update callback ran in every cycle of every life.
    const fs::path va = kGauges / "va_meter" / "va_meter.cpp";
    const int update = line_of(va, "double __stdcall AmpsNeedleCallback");
    ASSERT_GT(update, 0);
    bool counted = false;
    for (int line = update; line < update + 6 && !counted; ++line)
        counted = line_count(text, va, line).value_or(0) > 0;
    EXPECT_TRUE(counted) << text.substr(0, 2000);
    genhtml_takes(info, dir);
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
        // A library the module may load has a listing of its own.
        {"library", {"run", "@/m.gau", "--coverage", "@/cov", "--expect", "@/cov.GaugeSound.dll.s"},
         "cov.GaugeSound.dll.s", "the golden (--expect) (@/cov.GaugeSound.dll.s) is named as a listing beside it"},
        // A golden read through a link whose file is named as a listing.
        {"golden_through_a_link", {"run", "@/m.gau", "--coverage", "@/cov", "--expect", "@/link.s"},
         "cov.other.gau.s", "the golden (--expect) (@/link.s) is named as a listing beside it"},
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
