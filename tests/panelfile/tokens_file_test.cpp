// The tokens file: its schema and errors, names on the command line, labels,
// and the shipped file against what the shipped gauges read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "panel/host.h"
#include "panelfile/token_reads.h"
#include "panelfile/tokens_file.h"

namespace panelhost::panelfile {
namespace {

// Path of the shipped tokens file, built from the SOURCE_DIR macro; the last TokensFile test loads
// it and checks it against the tokens the shipped gauges read.
const std::filesystem::path kShipped = std::filesystem::path(SOURCE_DIR) / "aircraft" / "tokens.toml";

// Each table becomes a token name. volts sets every key. gate sets only token and step, so it
// shows which parts stay unset. find looks a token up by name and for_token by number, and both
// return the same TokenInfo.
TEST(TokensFile, ReadsNamesUnitsAndRanges) {
    auto names = TokenNames::parse(R"(
# comment
[volts]
token = 752
unit = "V"
range = [0, 40.5]
step = 0.5
description = "Bus voltage"

[gate]
token = 566
step = 1
)", "t.toml");
    // parse returns either the names or an error whose message is printed here when the text is
    // refused.
    ASSERT_TRUE(names) << names.error().message;
    ASSERT_EQ(names->all().size(), 2u);
    const TokenInfo* volts = names->find("volts");
    ASSERT_NE(volts, nullptr);
    EXPECT_EQ(volts->token, 752u);
    EXPECT_EQ(volts->unit, "V");
    ASSERT_TRUE(volts->range);
    EXPECT_EQ(volts->range->low, 0.0);
    EXPECT_EQ(volts->range->high, 40.5);
    EXPECT_EQ(volts->step, 0.5);
    EXPECT_EQ(volts->description, "Bus voltage");
    // gate has no range key, so its range stays empty, while the integer step 1 reads back as the
    // double 1.0.
    EXPECT_FALSE(names->find("gate")->range);
    EXPECT_EQ(names->find("gate")->step, 1.0);
    EXPECT_EQ(names->for_token(566)->name, "gate");
}

// Each case checks that the message contains the expected text, not that it equals it. Some cases
// pin only the file, line and key, leaving the wording of the cause open. Two causes are reported
// at the table header's line, not at a key: a missing token and a step wider than its range. A
// duplicate token is reported at the second table's header.
TEST(TokensFile, ErrorsNameTheFileTheLineAndTheCause) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"[volts]\ntoken = 752\nunti = \"V\"\n", "t.toml:3: volts.unti: unknown key"},
        {"[volts]\nunit = \"V\"\n", "t.toml:1: volts: no token number"},
        {"[volts]\ntoken = -1\n", "t.toml:2: volts.token: expected an integer from 0 to 4294967295"},
        {"[volts]\ntoken = 4294967296\n", "t.toml:2: volts.token"},
        {"[volts]\ntoken = \"752\"\n", "t.toml:2: volts.token"},
        {"[volts]\ntoken = 752\nrange = [40, 0]\n", "t.toml:3: volts.range: low must be below high"},
        {"[volts]\ntoken = 752\nrange = [0, inf]\n", "t.toml:3: volts.range: expected two finite numbers"},
        {"[volts]\ntoken = 752\nrange = [0]\n", "t.toml:3: volts.range: expected [low, high]"},
        {"[volts]\ntoken = 752\nstep = 0\n", "t.toml:3: volts.step: expected a finite number above 0"},
        {"[volts]\ntoken = 752\nstep = -0.1\n", "t.toml:3: volts.step: expected a finite number above 0"},
        {"[volts]\ntoken = 752\nstep = nan\n", "t.toml:3: volts.step: expected a finite number above 0"},
        {"[volts]\ntoken = 752\nstep = \"1\"\n", "t.toml:3: volts.step: expected a finite number above 0"},
        {"[volts]\ntoken = 752\nrange = [0, 1]\nstep = 2\n", "t.toml:1: volts: step 2 is wider than the range"},
        {"[volts]\ntoken = 752\n[amps]\ntoken = 752\n", "t.toml:3: amps: token 752 is already named volts"},
        {"volts = 752\n", "t.toml:1: volts: expected a table"},
        {"[\"9volts\"]\ntoken = 1\n", "t.toml:1: \"9volts\" is not a token name"},
        {"[volts]\ntoken = = 752\n", "t.toml:2: "},
    };
    // Every text must be refused, and its message must contain the case's expected text.
    for (const Case& c : cases) {
        auto names = TokenNames::parse(c.text, "t.toml");
        ASSERT_FALSE(names) << c.text;
        EXPECT_NE(names.error().message.find(c.says), std::string::npos) << c.text << "\n" << names.error().message;
    }
    // For an unreadable path, the message starts with the path, and error().file holds that same
    // path.
    auto missing = TokenNames::load("/nonexistent/t.toml");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("/nonexistent/t.toml: cannot read"), std::string::npos);
    EXPECT_EQ(missing.error().file, "/nonexistent/t.toml");
    // A file read whole and wrong at a line: the error lies with it too.
    const auto bad = std::filesystem::temp_directory_path() / ("tokens-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(bad) << "[volts]\nunit = \"V\"\n";
    auto wrong = TokenNames::load(bad);
    // The file is removed before any ASSERT, because a failing ASSERT returns at once and would
    // leave the file behind.
    std::filesystem::remove(bad);
    ASSERT_FALSE(wrong);
    // load reports the real path where parse reported the name it was given, in the same
    // path:line: form.
    EXPECT_NE(wrong.error().message.find(bad.string() + ":1: volts: no token number"), std::string::npos);
    EXPECT_EQ(wrong.error().file, bad);
}

// A slider without a step of its own moves by the power of ten that cuts its
// range into 100 to 1000 steps.
TEST(TokensFile, DefaultStepCutsTheRangeInto100To1000Steps) {
    // Worked cases: 0 to 40 with step 0.1 gives 400 steps, 0 to 99.9 with step 0.1 gives 999, and
    // -1e-3 to 1e-3 with step 1e-5 gives 200.
    const struct {
        double low, high, step;
    } cases[] = {{0, 40, 0.1}, {-20, 60, 0.1}, {0, 1, 0.01}, {0, 30000, 100}, {0, 100, 1}, {0, 99.9, 0.1},
                 {0, 1000, 10}, {-1e-3, 1e-3, 1e-5}};
    for (const auto& c : cases) {
        const double step = default_step({c.low, c.high});
        EXPECT_DOUBLE_EQ(step, c.step) << c.low << " to " << c.high;
        // The 1e-9 slack absorbs rounding in the division; for example, 99.9 / 0.1 need not come
        // out as exactly 999.
        const double steps = (c.high - c.low) / step;
        EXPECT_TRUE(steps >= 100 - 1e-9 && steps <= 1000 + 1e-9) << c.low << " to " << c.high << ": " << steps;
    }
}

// parse_assignment splits "key=value" into a token number and a double. The key may be a name from
// the file or a plain number.
TEST(TokensFile, AssignmentsTakeNumbersOrNames) {
    auto names = TokenNames::parse("[volts]\ntoken = 752\nunit = \"V\"\n", "t.toml");
    ASSERT_TRUE(names);
    auto a = names->parse_assignment("volts=28");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->first, 752u);
    EXPECT_EQ(a->second, 28.0);
    // A number that no table names is still taken as a token, and nan is a valid value.
    auto b = names->parse_assignment("566=nan");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, 566u);
    EXPECT_TRUE(std::isnan(b->second));
    // An unknown name is refused, and the message lists the names the file does have.
    auto typo = names->parse_assignment("vlots=1");
    ASSERT_FALSE(typo);
    EXPECT_NE(typo.error().message.find("bad token \"vlots\": no such name in the tokens file (it names volts)"),
              std::string::npos);
    // A default-built TokenNames knows no names, so "volts" is not a key it can resolve.
    EXPECT_FALSE(TokenNames().parse_assignment("volts=1")) << "no names without a tokens file";
    EXPECT_FALSE(names->parse_assignment("volts=x"));
    // This number is larger than 4294967295, so it cannot be a 32-bit token.
    EXPECT_FALSE(names->parse_assignment("99999999999=1"));

    // label shows the name, value and unit for a named token. A nan value is shown without its
    // unit. An unnamed token appears as its number, and -0.0 keeps its sign.
    EXPECT_EQ(names->label(752, 28), "volts = 28 V");
    EXPECT_EQ(names->label(752, std::nan("")), "volts = nan");
    EXPECT_EQ(names->label(566, -0.0), "566 = -0");
}

// The shipped file names exactly the tokens the three shipped gauges read,
// each once, with the range its needle table or threshold spans.
TEST(TokensFile, ShippedFileNamesWhatTheGaugesRead) {
    auto names = TokenNames::load(kShipped);
    ASSERT_TRUE(names) << names.error().message;

    // One TokenReads is shared by all three gauges, so its set holds the union of their tokens.
    TokenReads reads;
    for (const char* file : {"QV_VornVA.gau", "QV_Vorn_GearCtrls.gau", "QV_VornGenerWng.gau"}) {
        // Each gauge file gets its own host. The trace of that host is attached to the shared
        // reads before its module loads and runs.
        auto host = panel::Host::create({.library_dir = "/nonexistent"});
        ASSERT_TRUE(host);
        (*host)->trace().attach(&reads);
        auto module = (*host)->load_module(std::filesystem::path(DIST_DIR) / file);
        ASSERT_TRUE(module) << module.error().message;
        // reads is given the loaded module as well as the trace of its run, so tokens come from
        // both sources.
        reads.add_module(**host, **module);
        ASSERT_TRUE((*host)->run_life(**module, 1)) << file;
    }
    // Comparing the sets in both directions means the file names no token that goes unread and
    // misses none that is read.
    std::set<std::uint32_t> named;
    for (const auto& t : names->all()) named.insert(t.token);
    EXPECT_EQ(named, reads.tokens());
    // Pins the exact set, so a change in either the gauges or the file shows up here.
    EXPECT_EQ(reads.tokens(), (std::set<std::uint32_t>{333, 334, 364, 566, 752, 762}));

    // Each named role must have its token number and a range exactly as listed.
    const struct {
        const char* name;
        std::uint32_t token;
        double low, high;
    } roles[] = {{"volts", 752, 0, 40},      {"amps", 762, -20, 60},       {"generator", 566, 0, 1},
                 {"volts_gate", 364, 0, 1}, {"left_gear", 333, 0, 30000}, {"right_gear", 334, 0, 30000}};
    for (const auto& r : roles) {
        const TokenInfo* t = names->find(r.name);
        ASSERT_NE(t, nullptr) << r.name;
        EXPECT_EQ(t->token, r.token) << r.name;
        ASSERT_TRUE(t->range) << r.name;
        EXPECT_EQ(t->range->low, r.low) << r.name;
        EXPECT_EQ(t->range->high, r.high) << r.name;
    }
}

// A PanelService trace record counts its token as read, and so does an element's source_token. An
// element with source token 0 counts as having no variable and adds nothing.
TEST(TokenReads, WarnsOnlyAboutTokensNothingReads) {
    TokenReads reads;
    reads.write(trace::Record{0, trace::PanelService{.entry = 40, .var = {0x1000}, .token = 566, .value = 1.0}});
    panel::ElementTree tree;
    tree.elements.push_back({.has_source = true, .source_token = 752});
    tree.elements.push_back({.has_source = true, .source_token = 0});   // no variable
    reads.add_tree(tree);
    EXPECT_EQ(reads.tokens(), (std::set<std::uint32_t>{566, 752}));
    // Each pair is a token and the command-line text that gave it. Token 752 is read, so it gets
    // no warning. Token 9 appears twice but is warned about once, using its first spelling. The
    // third argument is empty here.
    const auto warnings =
        unread_token_warnings(reads.tokens(), {{752, "--set 752=1"}, {0, "--set 0=1"}, {9, "--token 9"}, {9, "--set 9=2"}}, {});
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "--set 0=1: token 0 is read by no loaded gauge");
    EXPECT_EQ(warnings[1], "--token 9: token 9 is read by no loaded gauge");
}

}  // namespace
}  // namespace panelhost::panelfile
