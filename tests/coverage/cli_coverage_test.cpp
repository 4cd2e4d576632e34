// `run --coverage` and `validate --coverage` on the shipped gauges: the
// machine's block hook feeds the recorder, the tracefile names the gauges'
// sources (from their debug copies), one summary line per module, and
// lcov's genhtml turns it into pages without a warning.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <regex>

#include "cli/run_panelhost.h"
#include "support/command.h"

namespace {

namespace fs = std::filesystem;
using namespace cli_test;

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

}  // namespace
