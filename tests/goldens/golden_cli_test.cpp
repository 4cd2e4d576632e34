// The golden workflow on the command line: --update writes a golden, --expect
// compares with it (exit 1 and a line that says where the pictures differ,
// --diff to see it), --threshold allows a small difference, and a golden
// that is missing is a missing input (exit 2).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli/run_panelhost.h"
#include "render/png_file.h"

namespace {

namespace fs = std::filesystem;
using cli_test::run_panelhost;

// Every path this file uses sits in the "golden-cli" scratch area, so the tests share kDir and the
// goldens they write there.
fs::path scratch(const std::string& name) { return cli_test::scratch("golden-cli", name); }

const fs::path kDir = scratch("files");
// This directory is only created and never written into; passing it as --library-dir gives the
// modules a library directory with nothing in it.
const std::string kNoLibs = [] {
    fs::create_directories(kDir / "no-libs");
    return (kDir / "no-libs").string();
}();
std::string module(const char* name) { return (fs::path(DIST_DIR) / name).string(); }

// The base run of QV_VornVA.gau: token 566 is always 1 and token 752 takes `volts`, and `more` is
// appended after these so each test adds its own golden options.
std::vector<std::string> va(const std::string& volts, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"run", module("QV_VornVA.gau"), "--library-dir", kNoLibs,
                                     "--set", "566=1", "--set", "752=" + volts};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(GoldenCli, UpdateThenExpect) {
    const auto golden = (kDir / "va20.png").string();
    // This first call depends on va20.png not yet existing in kDir; the --update call after it
    // creates the file, so the order of these steps matters.
    auto r = run_panelhost(va("20", {"--expect", golden}), kDir);
    EXPECT_EQ(r.code, 2) << "a missing golden is a missing input";
    EXPECT_NE(r.err.find(golden + ": no such golden (--update writes it)"), std::string::npos) << r.err;

    r = run_panelhost(va("20", {"--expect", golden, "--update"}), kDir);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::exists(golden));
    // The same volts against the golden it just wrote must match exactly, with no --threshold
    // given.
    EXPECT_EQ(run_panelhost(va("20", {"--expect", golden}), kDir).code, 0) << "rendering is deterministic";

    // One volt more turns the needle: a mismatch says how many pixels, where
    // and the first of them, and --diff writes the picture.
    const auto diff = kDir / "diff.png";
    r = run_panelhost(va("21", {"--expect", golden, "--diff", diff.string()}), kDir);
    EXPECT_EQ(r.code, 1);
    // Only fixed pieces of the mismatch line are looked for, so the pixel count, coordinates and
    // colours in it may change without breaking the test.
    for (const char* part : {"does not match the golden: ", " pixels differ (largest channel difference ",
                             "), within x ", "; first at (", " drawn, rgba(", "; differences in "})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    auto picture = panelhost::render::read_png(diff);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 256);
    int marked = 0;
    // Pixels drawn in rgba(230, 0, 0) are counted as the ones the diff picture marks as differing;
    // more than 20 is required.
    for (const auto& p : picture->pixels) marked += p.r == 230 && p.g == 0 && p.b == 0;
    EXPECT_GT(marked, 20);

    // A generous threshold lets the same frames pass; a count too small not.
    EXPECT_EQ(run_panelhost(va("21", {"--expect", golden, "--threshold", "255"}), kDir).code, 0);
    // The second number after the comma limits how many pixels may differ; 3 is fewer than the
    // needle moves, so the run still fails with exit 1.
    EXPECT_EQ(run_panelhost(va("21", {"--expect", golden, "--threshold", "255,3"}), kDir).code, 1);
}

TEST(GoldenCli, SizeMismatchGivesBothSizes) {
    const auto golden = (kDir / "lamp.png").string();
    ASSERT_EQ(run_panelhost({"run", module("QV_VornGenerWng.gau"), "--library-dir", kNoLibs, "--expect", golden,
                             "--update"}, kDir).code, 0);
    // The golden came from QV_VornGenerWng.gau at 128 x 128, while the VA frame is 256 x 256, so
    // no pixel comparison is possible and the message names both sizes.
    const auto r = run_panelhost(va("0", {"--expect", golden}), kDir);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the frame is 256 x 256, the golden 128 x 128"), std::string::npos) << r.err;
}

TEST(GoldenCli, SweepAndPanelCompareTheirPictures) {
    const auto sheet = (kDir / "sheet.png").string();
    const std::vector<std::string> sweep = {"sweep", module("QV_VornVA.gau"), "--library-dir", kNoLibs, "--token",
                                            "762", "--from", "0", "--to", "60", "--steps", "2", "--expect", sheet};
    auto update = sweep;
    update.push_back("--update");
    ASSERT_EQ(run_panelhost(update, kDir).code, 0);
    EXPECT_EQ(run_panelhost(sweep, kDir).code, 0) << "--expect alone: no --png needed";
    auto other = sweep;
    // Index 9 is the value after "--to" (sweep, module, --library-dir, dir, --token, 762, --from,
    // 0, --to, 60), so the sweep now ends at 59 and its sheet no longer matches.
    other[9] = "59";
    EXPECT_EQ(run_panelhost(other, kDir).code, 1);

    const auto window = (kDir / "panel.png").string();
    const std::vector<std::string> panel = {"panel", (fs::path(SOURCE_DIR) / "aircraft" / "panel.cfg").string(),
                                            "--module-dir", DIST_DIR, "--library-dir", kNoLibs, "--expect", window};
    auto write = panel;
    write.push_back("--update");
    ASSERT_EQ(run_panelhost(write, kDir).code, 0);
    EXPECT_EQ(run_panelhost(panel, kDir).code, 0);
    auto dark = panel;
    // Only token 566 is added; the panel's picture must then differ from the golden written
    // without it.
    dark.insert(dark.end(), {"--set", "566=1"});
    EXPECT_EQ(run_panelhost(dark, kDir).code, 1) << "the generator lamp goes dark";
}

TEST(GoldenCli, OptionsThatCannotWorkAreUsageErrors) {
    const auto golden = (kDir / "va20.png").string();
    const std::vector<std::vector<std::string>> cases = {
        va("20", {"--diff", "d.png"}),
        va("20", {"--threshold", "3"}),
        va("20", {"--update"}),
        va("20", {"--expect", golden, "--update", "--threshold", "3"}),
        va("20", {"--expect", golden, "--update", "--diff", "d.png"}),
        va("20", {"--expect", golden, "--threshold", "256"}),
        va("20", {"--expect", golden, "--threshold", "3,x"}),
        va("20", {"--expect", golden, "--script", (kDir / "steps.txt").string()}),
        {"sweep", module("QV_VornVA.gau"), "--token", "752", "--from", "0", "--to", "1"},
    };
    // The script file exists before the loop, so the --script case fails because of the option
    // combination, not because the file is missing.
    std::ofstream(kDir / "steps.txt") << "imports\n";
    for (const auto& args : cases) {
        const auto r = run_panelhost(args, kDir);
        std::string line;
        // The joined arguments only label a failing case in the test output.
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
        // Every usage error must explain itself on stderr as well as exit 2.
        EXPECT_NE(r.err, "") << line;
    }
}

}  // namespace
