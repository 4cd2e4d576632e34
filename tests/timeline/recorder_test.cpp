// Sessions written down by the recorder and read back as a replay reads
// them: random sessions (token changes of every kind, events that change a
// token behind the recorder's back, failure switches, inputs in any order
// within a cycle) replayed to the same token values before every cycle; the
// files' shape; and the file written as it goes (.partial until the end,
// whole lines at every 4 KiB boundary, nothing over an old file or an old
// .partial).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <array>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <variant>

#include "files/output.h"
#include "support/files.h"
#include "timeline/recorder.h"
#include "timeline/timeline.h"

namespace {

namespace fs = std::filesystem;
using panelhost::timeline::Recorder;
using panelhost::timeline::Timeline;

constexpr double kRate = 18.0;

// The gauge's part, as the test plays it: a press at (1, 1) on gauge @0
// posts an event that toggles token 901 between 0 and 1, which no token
// change of the session shows the recorder.
void toggle(std::map<std::uint32_t, double>& tokens) { tokens[901] = tokens[901] == 0.0 ? 1.0 : 0.0; }

bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Set {
    std::uint32_t token;
    double value;
};
struct Press {};
struct Failure {
    std::uint32_t key;
    bool on;
};
using Input = std::variant<Set, Press, Failure>;

struct State {
    std::map<std::uint32_t, double> tokens;
    std::set<std::uint32_t> failures;
    bool operator==(const State& o) const {
        if (failures != o.failures) return false;
        std::set<std::uint32_t> keys;
        for (const auto& [t, v] : tokens) keys.insert(t);
        for (const auto& [t, v] : o.tokens) keys.insert(t);
        for (std::uint32_t t : keys) {
            const auto a = tokens.find(t), b = o.tokens.find(t);
            if (!same(a == tokens.end() ? 0.0 : a->second, b == o.tokens.end() ? 0.0 : b->second)) return false;
        }
        return true;
    }
};

std::string describe(const State& s) {
    std::string out;
    for (const auto& [t, v] : s.tokens) out += std::to_string(t) + "=" + std::to_string(v) + " ";
    for (std::uint32_t k : s.failures) out += "fail" + std::to_string(k) + " ";
    return out;
}

// Plays the two files back as `replay` does before each cycle: the
// timeline's changed columns, then the cycle's actions in order; the state
// before each cycle from the first row's on.
std::vector<State> replay(const std::string& csv, const std::string& actions_text, std::size_t cycles, State start) {
    const auto names = panelhost::panelfile::TokenNames{};
    auto timeline = Timeline::parse(csv, "recording.csv", names);
    EXPECT_TRUE(timeline) << timeline.error().message << "\n" << csv;
    auto actions = panelhost::timeline::parse_actions(actions_text, "recording.actions", names);
    EXPECT_TRUE(actions) << actions.error().message << "\n" << actions_text;
    std::vector<State> states;
    if (!timeline || !actions) return states;
    panelhost::timeline::Player player(*timeline);
    panelhost::panel::TokenStore store;
    for (const auto& [t, v] : start.tokens) store.set(t, v);
    State now = start;
    std::size_t next = 0;
    for (std::size_t k = 0; k < cycles; ++k) {
        const double t = timeline->start() + static_cast<double>(k) / kRate;
        player.apply(t, store);
        for (const auto& [token, value] : store.values()) now.tokens[token] = value;
        while (next < actions->size() &&
               std::ceil(((*actions)[next].time - timeline->start()) * kRate - 1e-7) <= static_cast<double>(k)) {
            const auto& step = (*actions)[next++].step.action;
            if (const auto* set = std::get_if<panelhost::panel::step::Set>(&step)) {
                now.tokens[set->token] = set->value;
            } else if (const auto* p = std::get_if<panelhost::panel::step::Pointer>(&step)) {
                EXPECT_EQ(p->actions.size(), 1u);
                EXPECT_EQ(p->actions[0].second.x, 1);
                toggle(now.tokens);
            } else if (const auto* f = std::get_if<panelhost::panel::step::Fail>(&step)) {
                now.failures.insert(f->key);
            } else if (const auto* r = std::get_if<panelhost::panel::step::Repair>(&step)) {
                now.failures.erase(r->key);
            }
            for (const auto& [token, value] : now.tokens) store.set(token, value);
        }
        states.push_back(now);
    }
    EXPECT_EQ(next, actions->size()) << "actions after the timeline's last row";
    return states;
}

TEST(Recorder, RandomSessionsReplayToTheSameTokensBeforeEveryCycle) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), -0.0, 0.0, 1.0, 0.1, 1e300, -2.5};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        // Columns 752 and 901 (the toggled one); 333 has none. Recording
        // starts at cycle `first`, with what the session holds by then.
        State session;
        session.tokens = {{752, 28.0}, {901, 0.0}, {333, 5.0}};
        if (seed % 3 == 0) session.tokens[752] = std::numeric_limits<double>::quiet_NaN();
        if (seed % 4 == 0) session.failures.insert(7);
        const std::uint64_t first = seed * 13;
        Recorder recorder(kRate, first, {{752, session.tokens[752]}, {901, session.tokens[901]}}, session.failures,
                          {"a test session"});
        const State start = session;
        std::vector<State> expected;
        std::string csv, actions;
        const std::size_t cycles = 120;
        for (std::uint64_t k = first; k < first + cycles; ++k) {
            // A few inputs before most cycles, in any order.
            const std::size_t n = pick(4) == 0 ? 0 : pick(5);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t kind = pick(10);
                if (kind < 6) {
                    const std::uint32_t token = std::array<std::uint32_t, 3>{752, 901, 333}[pick(3)];
                    const double value = pick(2) ? specials[pick(std::size(specials))] : double(pick(3));
                    const double before = session.tokens[token];
                    session.tokens[token] = value;
                    recorder.set(k, token, before, value);
                } else if (kind < 8) {
                    toggle(session.tokens);
                    recorder.pointer(k, 0, gauge::kMouseLeftPress, {1, 1});
                } else {
                    const std::uint32_t key = pick(2) ? 7 : 9;
                    const bool on = pick(2) == 1;
                    if (session.failures.contains(key) == on) continue;
                    if (on) session.failures.insert(key);
                    else session.failures.erase(key);
                    recorder.failure(k, key, on);
                }
            }
            expected.push_back(session);
            // The cycle ran: now and then the owner writes what came.
            if (pick(3) == 0 || recorder.busy()) recorder.reach(k);
            if (pick(2)) {
                auto text = recorder.take();
                csv += text.timeline;
                actions += text.actions;
            }
        }
        recorder.reach(first + cycles - 1);
        auto text = recorder.take();
        csv += text.timeline;
        actions += text.actions;
        // The replay starts from a fresh store: only what the files say.
        State fresh;
        fresh.tokens = {{333, start.tokens.at(333)}};
        const auto got = replay(csv, actions, cycles, fresh);
        ASSERT_EQ(got.size(), cycles) << "seed " << seed;
        for (std::size_t k = 0; k < cycles; ++k)
            ASSERT_EQ(got[k], expected[k]) << "seed " << seed << ", cycle " << k << ": replayed " << describe(got[k])
                                           << "; recorded " << describe(expected[k]) << "\n"
                                           << csv << "\n"
                                           << actions;
    }
}

TEST(Recorder, FilesTheReaderTakes) {
    Recorder r(kRate, 0, {{752, 0.0}, {333, 30000.0}}, {}, {"recorded by a test"});
    r.set(0, 752, 0.0, 1.0);     // the first cycle's inputs are steps
    r.reach(0);
    r.set(9, 752, 1.0, 28.5);
    r.set(9, 333, 30000.0, 0.0);
    r.pointer(9, 1, gauge::kMouseWheelUp, {40, -3});
    r.set(9, 752, 28.5, 3.0);    // after a pointer action: a step
    r.failure(18, 17, true);
    r.left(18, 1);
    r.note(18, "the window was opened afresh");
    r.reach(18);
    r.reach(36);
    const auto text = r.take();
    EXPECT_EQ(text.timeline,
              "# recorded by a test\n"
              "time,752,333\n"
              "0,0,30000\n"
              "0.5,28.5,0\n"
              "1\n"
              "2\n");
    EXPECT_EQ(text.actions,
              "# recorded by a test\n"
              "0 set 752=1\n"
              "0.5 click 40 -3 wheel_up @1\n"
              "0.5 set 752=3\n"
              "1 fail 17\n"
              "1 leave @1\n"
              "# 1: the window was opened afresh\n");
}

TEST(Recorder, MoreTokensThanATimelineHoldsAreSteps) {
    std::vector<std::pair<std::uint32_t, double>> columns;
    for (std::uint32_t t = 1; t <= 300; ++t) columns.emplace_back(t, double(t));
    Recorder r(kRate, 0, columns, {}, {});
    r.set(3, 300, 300.0, 1.5);
    r.reach(3);
    const auto text = r.take();
    const auto timeline = Timeline::parse(text.timeline, "", {});
    ASSERT_TRUE(timeline) << timeline.error().message;
    EXPECT_EQ(timeline->columns().size(), panelhost::timeline::kMaxColumns);
    const auto actions = panelhost::timeline::parse_actions(text.actions, "", {});
    ASSERT_TRUE(actions) << actions.error().message;
    ASSERT_EQ(actions->size(), 300 - panelhost::timeline::kMaxColumns + 1);
    const auto& last = std::get<panelhost::panel::step::Set>(actions->back().step.action);
    EXPECT_EQ(last.token, 300u);
    EXPECT_EQ(last.value, 1.5);
}

// The comment lines at the top name the served file, whose name may hold
// a line break or other control bytes: they stay one comment each, so both
// files still read.
TEST(Recorder, AboutLinesStayCommentsWhateverTheyHold) {
    Recorder r(kRate, 0, {{752, 1.0}}, {7}, {"panelhost serve gauge\n5,6\r\n9 fail 3\x1b[2J.gau: recorded"});
    r.reach(0);
    const auto text = r.take();
    const auto timeline = Timeline::parse(text.timeline, "", {});
    ASSERT_TRUE(timeline) << timeline.error().message << "\n" << text.timeline;
    EXPECT_EQ(timeline->columns().size(), 1u);
    const auto actions = panelhost::timeline::parse_actions(text.actions, "", {});
    ASSERT_TRUE(actions) << actions.error().message << "\n" << text.actions;
    EXPECT_EQ(actions->size(), 1u) << text.actions;   // `fail 7` alone
    EXPECT_EQ(text.timeline.find('\x1b'), std::string::npos);
}

// Rows of many columns with long values: a row is one line that the file
// writer keeps whole at a kill only when it fits in 4 KiB, so the values
// that would make it longer are steps of the cycle instead, and the files
// still replay to the session's tokens.
TEST(Recorder, NoTimelineRowIsLongerThanAKillKeepsWhole) {
    const std::size_t columns = panelhost::timeline::kMaxColumns;
    const auto long_value = [](std::uint32_t t, int round) { return -1.2345678901234567e-300 * (t + 7 * round); };
    std::vector<std::pair<std::uint32_t, double>> start;
    State session;
    for (std::uint32_t t = 1; t <= columns; ++t) {
        start.emplace_back(t, long_value(t, 0));
        session.tokens[t] = long_value(t, 0);
    }
    Recorder r(kRate, 0, start, {}, {});
    std::vector<State> expected;
    for (std::uint64_t k = 0; k < 12; ++k) {
        if (k == 5 || k == 9)
            for (std::uint32_t t = 1; t <= columns; ++t) {
                // At 9, every token goes back to its first value.
                const double value = long_value(t, k == 5 ? 1 : 0);
                r.set(k, t, session.tokens[t], value);
                session.tokens[t] = value;
            }
        expected.push_back(session);
        r.reach(k);
    }
    const auto text = r.take();
    std::istringstream lines(text.timeline);
    for (std::string line; std::getline(lines, line);)
        ASSERT_LE(line.size() + 1, std::size_t(4096)) << line.substr(0, 40) << "...";
    const auto got = replay(text.timeline, text.actions, expected.size(), State{});
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(got[k], expected[k]) << "cycle " << k;
}

// ---------------------------------------------------------------- the file

fs::path growing_scratch(const std::string& name) { return support::scratch("recorder-tests", name); }

TEST(GrowingFile, WritesThePartialUntilTheEndAndKeepsLinesWholeAtEveryBoundary) {
    const fs::path dir = growing_scratch("grow");
    const fs::path path = dir / "flight.csv";
    { std::ofstream(path) << "the old recording\n"; }
    auto file = panelhost::files::GrowingFile::open(path, "recording");
    ASSERT_TRUE(file) << file.error().message;
    const fs::path partial = dir / "flight.csv.partial";
    EXPECT_EQ((*file)->partial(), partial);
    // Lines of many lengths, some long enough to reach over a boundary.
    std::string all;
    std::mt19937 random(3);
    for (int i = 0; i < 400; ++i) {
        std::string line(1 + random() % 300, 'a' + char(i % 26));
        line += '\n';
        all += line;
        ASSERT_TRUE((*file)->append(line + (i % 7 == 0 ? std::string("x\n") : std::string())));
        if (i % 7 == 0) all += "x\n";
        if (i % 50 == 0) ASSERT_TRUE((*file)->sync());
    }
    EXPECT_EQ(support::slurp(path), "the old recording\n") << "the old file stays until the end";
    const std::string written = support::slurp(partial);
    EXPECT_EQ(written.size(), (*file)->size());
    for (std::size_t b = 4096; b < written.size(); b += 4096) EXPECT_EQ(written[b - 1], '\n') << "at " << b;
    // The padding is blank lines; the lines are as given.
    std::string without;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(' ') != std::string::npos) without += line + "\n";
    EXPECT_EQ(without, all);
    ASSERT_TRUE((*file)->finish());
    EXPECT_EQ(support::slurp(path), written);
    EXPECT_FALSE(fs::exists(partial));
}

// A write the disk does not take (here a file size limit, as a full disk
// would): the file is cut back to its last whole line, the error names the
// cause, and nothing more is written; the old file stays.
TEST(GrowingFile, AFailedWriteLeavesTheFileEndingInAWholeLine) {
    const fs::path dir = growing_scratch("full");
    const fs::path path = dir / "flight.csv";
    { std::ofstream(path) << "the old recording\n"; }
    auto file = panelhost::files::GrowingFile::open(path, "recording");
    ASSERT_TRUE(file);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<panelhost::Error> error;
    for (int i = 0; i < 1000 && !error; ++i)
        if (auto r = (*file)->append(std::string(700, 'a' + char(i % 26)) + "\n"); !r) error = r.error();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(error) << "the limit was never reached";
    EXPECT_EQ(error->kind, panelhost::ErrorKind::output);
    EXPECT_NE(error->message.find("cannot write the recording (File too large)"), std::string::npos) << error->message;
    const std::string written = support::slurp(dir / "flight.csv.partial");
    EXPECT_EQ(written.size(), (*file)->size());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n');
    // Whole lines only (and the blank ones that pad to a boundary).
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(' ') != std::string::npos) EXPECT_EQ(line.size(), 700u);
    EXPECT_FALSE((*file)->append("more\n")) << "nothing after the error";
    EXPECT_FALSE((*file)->finish());
    EXPECT_EQ(support::slurp(path), "the old recording\n");
}

TEST(GrowingFile, RefusesWhatItMustNotWriteOver) {
    const fs::path dir = growing_scratch("refuse");
    { std::ofstream(dir / "left.csv.partial") << "what a killed recording left\n"; }
    fs::create_directory(dir / "folder");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const struct {
        fs::path path;
        const char* message;
    } cases[] = {
        {dir / "left.csv", "left.csv.partial is there already: what an earlier recording left"},
        {dir / "folder", "it is a folder"},
        {dir / "fifo", "it is not a regular file"},
        {dir / "missing" / "flight.csv", "No such file or directory"},
        {"", "no file name"},
    };
    for (const auto& c : cases) {
        auto file = panelhost::files::GrowingFile::open(c.path, "recording");
        ASSERT_FALSE(file) << c.path;
        EXPECT_NE(file.error().message.find(c.message), std::string::npos) << file.error().message;
    }
    EXPECT_EQ(support::slurp(dir / "left.csv.partial"), "what a killed recording left\n");
}

}  // namespace
