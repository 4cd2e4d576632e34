// Timelines and actions files: bad files as one table (each error naming
// its row and column), what a token is between rows (held and linear, empty
// cells), the player against the random-access reading, files the input
// reader refuses, and a 2-hour flight at 20 Hz.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "timeline/timeline.h"

namespace {

using panelhost::ErrorKind;
using panelhost::timeline::Between;
using panelhost::timeline::Timeline;

// Parses a fresh two-token table on each call: volts is token 752 and gear is 333. A heading may
// give either form, which is why "752" after volts is the same token twice. The .value() call
// assumes the fixed text parses.
panelhost::panelfile::TokenNames names() {
    return panelhost::panelfile::TokenNames::parse("[volts]\ntoken = 752\n[gear]\ntoken = 333\n", "tokens.toml").value();
}

// One row of a bad-file table, used by the actions tests too: the input, a fragment its error
// message must contain, and the kind, which stays input unless a row sets it.
struct Bad {
    const char* what;
    std::string text;
    std::string message;   // a part of the error's message
    ErrorKind kind = ErrorKind::input;
};

// Fragments are matched as substrings, so a row such as "unknown name" ending in "): " pins only
// the row and column prefix and leaves the rest of the message free.
TEST(Timeline, BadFilesAreRefusedNamingRowAndColumn) {
    const Bad cases[] = {
        {"empty", "", "no header row"},
        {"comments alone", "# nothing\n\n", "no header row"},
        {"header alone", "time,volts\n", "a header and no rows"},
        {"no token column", "time\n0\n", "row 1: no token columns"},
        {"token first", "volts,gear\n0,1\n", "row 1, column 1 (volts): the first column is the time"},
        {"number first", "752,333\n0,1\n", "row 1, column 1 (752): the first column is the time"},
        {"unknown name", "time,volts,flaps\n0,1,2\n", "row 1, column 3 (flaps): "},
        {"empty heading", "time,,volts\n0,1,2\n", "row 1, column 2: no token named"},
        {"token twice", "time,volts,752\n0,1,2\n", "row 1, column 3 (752): token volts (752) has a column already"},
        {"bad mode", "time,volts:smooth\n0,1\n", "row 1, column 2 (volts:smooth): \"smooth\" is not how"},
        {"open quote", "time,\"volts\n0,1\n", "row 1: a quote is left open"},
        {"text after quote", "time,\"volts\"x\n0,1\n", "row 1: text after a closing quote"},
        {"too many cells", "time,volts\n0,1,2\n", "row 2, column 3: more cells than the header's 2 columns"},
        {"no time", "time,volts\n0,1\n,2\n", "row 3, column 1 (time): no time"},
        {"time not a number", "time,volts\nnoon,1\n", "row 2, column 1 (time): \"noon\" is not a time"},
        {"time nan", "time,volts\nnan,1\n", "\"nan\" is not a time"},
        {"time inf", "time,volts\n0,1\ninf,1\n", "row 3, column 1 (time): \"inf\" is not a time"},
        {"time hexadecimal", "time,volts\n0x10,1\n", "\"0x10\" is not a time"},
        {"time negative", "time,volts\n-1,1\n", "\"-1\" is out of range"},
        {"time too late", "time,volts\n1e7,1\n", "\"1e7\" is out of range"},
        {"time repeated", "time,volts\n0,1\n1,2\n1,3\n", "row 4, column 1 (time): time \"1\" does not come after the row before's 1.000 (row 3)"},
        {"time going back", "time,volts\n0,1\n2,2\n# note\n1.5,3\n", "row 5, column 1 (time): time \"1.5\" does not come after"},
        {"value not a number", "time,volts,gear\n0,1,2\n1,2,down\n", "row 3, column 3 (gear): \"down\" is not a value"},
        {"value nan", "time,volts\n0,nan\n", "row 2, column 2 (volts): \"nan\" is not a value"},
        {"value overflowing", "time,volts\n0,1e999\n", "\"1e999\" is not a value"},
        {"value with a unit", "time,volts\n0,28V\n", "\"28V\" is not a value"},
        {"long cell cut in the message", "time,volts\n0," + std::string(5000, '7') + "x\n",
         "\"" + std::string(40, '7') + "...\" is not a value"},
        {"too many columns", "time" + [] {
             // Builds time plus 257 numeric headings, 1000 through 1256, one past 256. None of
             // them is in names(), yet the row expects the limit, not an unknown token.
             std::string h;
             for (int i = 0; i < 257; ++i) h += "," + std::to_string(1000 + i);
             return h;
         }() + "\n",
         "more than 256 token columns", ErrorKind::limit},
    };
    for (const Bad& c : cases) {
        auto t = Timeline::parse(c.text, "flight.csv", names());
        ASSERT_FALSE(t) << c.what;
        EXPECT_EQ(t.error().kind, c.kind) << c.what;
        EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.what << ": " << t.error().message;
        // Every message starts with the name handed to parse.
        EXPECT_TRUE(t.error().message.starts_with("flight.csv: ")) << c.what;
    }
}

TEST(Timeline, TooManyRowsIsALimit) {
    std::string text = "time,volts\n";
    // Reserved once, so the million or so appends below do not keep regrowing the string.
    text.reserve(12'000'000);
    // Runs kMaxRows + 1 times, writing rows "0,", "1,", and so on, each with a rising time and an
    // empty volts cell, so only the count is wrong. The header is file row 1, so the row for i is
    // row i + 2, and the last one is row kMaxRows + 2, the row the message names.
    for (std::size_t i = 0; i <= panelhost::timeline::kMaxRows; ++i) text += fmt::format("{},\n", i);
    auto t = Timeline::parse(text, "long.csv", names());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ErrorKind::limit);
    EXPECT_NE(t.error().message.find(fmt::format("row {}: more than 1000000 rows", panelhost::timeline::kMaxRows + 2)),
              std::string::npos)
        << t.error().message;
}

TEST(Timeline, HeldAndLinearColumnsAndEmptyCells) {
    // A logger's file: BOM, CRLF, quoted headings, padding, comments, a
    // short row.
    const std::string text =
        "\xEF\xBB\xBF\"time (s)\", volts:linear ,\"gear\"\r\n"
        "# engine off\r\n"
        "0, 0, 0\r\n"
        "2, 20,\r\n"
        "4, , 30000\r\n"
        "8, +28\r\n";
    auto t = Timeline::parse(text, "flight.csv", names());
    ASSERT_TRUE(t) << t.error().message;
    ASSERT_EQ(t->columns().size(), 2u);
    const auto& volts = t->columns()[0];
    const auto& gear = t->columns()[1];
    EXPECT_EQ(volts.token, 752u);
    EXPECT_EQ(volts.between, Between::linear);
    EXPECT_EQ(gear.token, 333u);
    EXPECT_EQ(gear.between, Between::held);
    EXPECT_EQ(t->row_numbers(), (std::vector<std::uint32_t>{3, 4, 5, 6}));
    EXPECT_EQ(t->start(), 0.0);
    EXPECT_EQ(t->end(), 8.0);

    // One probe: a time, the volts and gear both readers must give there, and the expected row as
    // an index into the data rows from 0, not a file line.
    struct At {
        double t;
        double volts, gear;
        std::size_t row;
    };
    // Linear volts run from 20 at 2 s to 28 at 8 s across the empty cell at
    // 4 s; held gear keeps 0 until 4 s and 30000 after the last row.
    const At cases[] = {{0, 0, 0, 0},       {1, 10, 0, 0},      {2, 20, 0, 1},         {3.5, 22, 0, 1},
                        {4, 20 + 8.0 / 6 * 2, 30000, 2}, {8, 28, 30000, 3}, {100, 28, 30000, 3}};
    // At 3.5 s, volts lie between 20 at 2 s and 28 at 8 s: 20 + 8 × 1.5 / 6 = 22. The empty cell
    // at 4 s adds no point. row_at picks the last row at or before the time, so 3.5 gives row 1
    // and 100 stays on row 3.
    panelhost::timeline::Player player(*t);
    panelhost::panel::TokenStore tokens;
    // The probes rise in time and share one Player and one TokenStore, so the player is checked as
    // it steps forward against value() and row_at().
    for (const At& c : cases) {
        EXPECT_NEAR(*t->value(volts, c.t), c.volts, 1e-9) << c.t;
        EXPECT_EQ(*t->value(gear, c.t), c.gear) << c.t;
        EXPECT_EQ(t->row_at(c.t), c.row) << c.t;
        player.apply(c.t, tokens);
        EXPECT_NEAR(tokens.get(752), c.volts, 1e-9) << c.t;
        EXPECT_EQ(tokens.get(333), c.gear) << c.t;
        EXPECT_EQ(player.row(), c.row) << c.t;
    }
}

// Readings at the ends of the range a double holds: their difference
// overflows, yet each reading is itself at its own time and what lies
// between is finite, on the line between them.
TEST(Timeline, LinearBetweenReadingsAsFarApartAsDoublesGo) {
    // 1.5e308 minus -1.5e308 is 3e308, past the largest double, so a slope from that difference
    // would be infinite. The probes at 1 s and 3 s expect the midpoints 0 and (-1.5e308 + 1e308) /
    // 2 = -0.25e308.
    auto t = Timeline::parse("time,volts:linear\n0,1.5e308\n2,-1.5e308\n4,1e308\n", "f.csv", names());
    ASSERT_TRUE(t) << t.error().message;
    const auto& volts = t->columns()[0];
    const std::pair<double, double> cases[] = {{0, 1.5e308}, {1, 0}, {2, -1.5e308}, {3, -0.25e308}, {4, 1e308}};
    panelhost::timeline::Player player(*t);
    panelhost::panel::TokenStore tokens;
    for (const auto& [at, expected] : cases) {
        const double v = *t->value(volts, at);
        EXPECT_TRUE(std::isfinite(v)) << at;
        EXPECT_NEAR(v, expected, 1e295) << at;
        player.apply(at, tokens);
        // Exact equality: the player must store the very double that value() returns.
        EXPECT_EQ(tokens.get(752), v) << at;
    }
    EXPECT_EQ(*t->value(volts, 0), 1.5e308);
    EXPECT_EQ(*t->value(volts, 2), -1.5e308);
}

TEST(Timeline, ATokenIsLeftAloneBeforeItsFirstReading) {
    auto t = Timeline::parse("time,volts,gear\n0,1,\n5,2,3\n", "f.csv", names());
    ASSERT_TRUE(t) << t.error().message;
    // Gear's first cell is empty, so gear has no reading before 5 s.
    EXPECT_FALSE(t->value(t->columns()[1], 4.9));
    panelhost::panel::TokenStore tokens;
    tokens.set(333, 7.0);   // as --set left it
    panelhost::timeline::Player player(*t);
    // Gear keeps the 7 already in the store, while volts, read at 0 s, is still written.
    player.apply(4.9, tokens);
    EXPECT_EQ(tokens.get(333), 7.0);
    EXPECT_EQ(tokens.get(752), 1.0);
    player.apply(5.0, tokens);
    EXPECT_EQ(tokens.get(333), 3.0);
}

// Returns a path in a per-process folder, named by pid, under the temp folder. Each call makes
// sure the folder exists but never creates the file.
std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("timeline-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(Timeline, FilesTheInputReaderRefuses) {
    // A 100 MB file (sparse: no disk is filled), a FIFO, a folder, nothing.
    const auto big = scratch("big.csv");
    { std::ofstream(big) << "time,volts\n"; }
    // 100u << 20 is 100 MiB. Growing past the header leaves the rest unwritten, a hole on
    // filesystems that allow one.
    std::filesystem::resize_file(big, 100u << 20);
    const auto fifo = scratch("fifo.csv");
    // mkfifo fails on an existing path, so any leftover is removed first.
    std::filesystem::remove(fifo);
    // The FIFO has no writer, so an ordinary blocking open for reading would wait forever. The
    // test passes only if load refuses it without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = scratch("folder.csv");
    std::filesystem::create_directories(folder);
    struct Case {
        std::filesystem::path path;
        const char* message;
    } cases[] = {{big, "cannot read the timeline"},
                 {fifo, "cannot read the timeline"},
                 {folder, "cannot read the timeline"},
                 {scratch("missing.csv"), "cannot read the timeline"}};
    for (const Case& c : cases) {
        auto t = Timeline::load(c.path, names());
        ASSERT_FALSE(t) << c.path;
        EXPECT_EQ(t.error().file, c.path);
        EXPECT_NE(t.error().message.find(c.message), std::string::npos) << t.error().message;
    }
    auto a = panelhost::timeline::load_actions(fifo, names());
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message.find("cannot read the actions file"), std::string::npos) << a.error().message;
    std::filesystem::remove_all(big.parent_path());
}

// The numeric headings 762, 334, 566 and 364 are accepted though names() holds only 752 and 333.
TEST(Timeline, ATwoHourFlightAt20HzLoads) {
    // 144,000 rows of six columns, as a logger writes them.
    std::string text = "time,volts:linear,762,333,334,566,364\n";
    text.reserve(144'000 * 48);
    for (int i = 0; i < 144'000; ++i)
        text += fmt::format("{:.2f},{:.2f},{:.1f},{},{},{},{}\n", i * 0.05, 24 + (i % 40) * 0.1, (i % 600) * 0.1,
                            i % 2000 < 1000 ? 30000 : 0, i % 2000 < 1000 ? 30000 : 0, 1, 1);
    auto t = Timeline::parse(text, "long.csv", names());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->times().size(), 144'000u);
    // The last row, i = 143999, is at 143999 × 0.05 = 7199.95.
    EXPECT_NEAR(t->end(), 7199.95, 1e-6);
    // 7199.925 is halfway between rows 143998 and 143999. Their volts are 24 + 38 × 0.1 = 27.8 and
    // 24 + 39 × 0.1 = 27.9, so the linear value is 27.85.
    EXPECT_NEAR(*t->value(t->columns()[0], 7199.925), 24 + 3.85, 1e-9);
}

// ---------------------------------------------------------------- actions

TEST(Actions, StepsWithTheirTimes) {
    // Comments, blank lines and trailing notes are skipped. Two steps may share a time, 1.5 here,
    // though a timeline row may not repeat one.
    auto a = panelhost::timeline::parse_actions(
        "# the flight's actions\n"
        "0 set volts=28\n"
        "1.5 click 40 60 @1   # gear lever\n"
        "\n"
        "1.5 fail 7\n"
        "30 repair 7\n"
        "31 wheel 5 5 -2\n",
        "f.actions", names());
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(a->size(), 5u);
    const double times[] = {0, 1.5, 1.5, 30, 31};
    const int lines[] = {2, 3, 5, 6, 7};
    for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ((*a)[i].time, times[i]);
        EXPECT_EQ((*a)[i].step.line, lines[i]);
    }
    // std::get throws unless the first step is a Set; volts=28 resolves through names() to 752.
    const auto& set = std::get<panelhost::panel::step::Set>((*a)[0].step.action);
    EXPECT_EQ(set.token, 752u);
    EXPECT_EQ(set.value, 28.0);
    EXPECT_EQ((*a)[1].step.instance, 1);
    EXPECT_TRUE(std::holds_alternative<panelhost::panel::step::Fail>((*a)[2].step.action));
}

TEST(Actions, BadFiles) {
    const Bad cases[] = {
        {"no time", "click 4 5\n", "line 1: \"click\" is not a time"},
        {"time alone", "1\n", "line 1: a time and no step"},
        {"nan time", "nan fail 3\n", "\"nan\" is not a time"},
        {"negative time", "-1 fail 3\n", "\"-1\" is out of range"},
        {"going back", "2 fail 3\n1 repair 3\n", "line 2: time \"1\" comes before"},
        {"unknown step", "1 sned 4\n", "line 1: unknown step \"sned\""},
        {"bad argument", "\n1 click 4\n", "line 2: wrong number of arguments"},
        {"unknown token", "1 set flaps=3\n", "line 1: "},
        {"a life step", "1 fail 3\n2 cycle 5\n", "line 2: \"cycle\" is not an action of a flight"},
        {"unload", "2 unload\n", "\"unload\" is not an action of a flight"},
    };
    for (const Bad& c : cases) {
        auto a = panelhost::timeline::parse_actions(c.text, "f.actions", names());
        ASSERT_FALSE(a) << c.what;
        EXPECT_EQ(a.error().kind, c.kind) << c.what;
        EXPECT_NE(a.error().message.find(c.message), std::string::npos) << c.what << ": " << a.error().message;
        EXPECT_TRUE(a.error().message.starts_with("f.actions: ")) << c.what << ": " << a.error().message;
    }
}

}  // namespace
