// A served session's recordings as the runner keeps them: to files as it
// goes (a write the disk refuses stops the recording, and what was written
// still replays) and in memory for the page (up to its cap, then stopped,
// what it holds still replaying).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "serve/recording.h"
#include "support/files.h"
#include "timeline/timeline.h"

namespace recording_test {

namespace fs = std::filesystem;
using panelhost::serve::Recording;
using panelhost::serve::RecordFiles;
using panelhost::timeline::Recorder;

constexpr double kRate = 18.0;

fs::path scratch(const std::string& name) { return support::scratch("serve-recording", name); }
using support::slurp;

// The two files read as `replay` reads them; the error when they do not.
std::string unreadable(const std::string& csv, const std::string& actions) {
    const panelhost::panelfile::TokenNames names;
    auto t = panelhost::timeline::Timeline::parse(csv, "recording", names);
    if (!t) return t.error().message;
    auto a = panelhost::timeline::parse_actions(actions, "actions", names);
    if (!a) return a.error().message;
    return "";
}

// Each cycle a token change and a step, and a second of cycles.
void session(Recording& r, std::uint64_t from, std::uint64_t to) {
    auto now = std::chrono::steady_clock::now();
    for (std::uint64_t k = from; k < to && r.on(); ++k) {
        r.recorder().set(k, 752, double(k), double(k + 1) + 0.123456789);
        r.recorder().set(k, 333, double(k), -double(k) * 1e-9);   // no column: a step
        now += std::chrono::milliseconds(56);
        r.cycle_done(k, now);
    }
}

TEST(Recording, AWriteTheDiskRefusesStopsItAndWhatWasWrittenReplays) {
    const fs::path dir = scratch("refused");
    const fs::path path = dir / "session.csv";
    std::ofstream(path) << "an older recording\n";
    auto files = RecordFiles::open(path);
    ASSERT_TRUE(files) << files.error().message;
    Recording r(*files, Recorder(kRate, 0, {{752, 0.0}}, {}, {"a test"}));
    session(r, 0, 50);
    ASSERT_TRUE(r.on());
    // The disk fills up (a file size limit here).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 24 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    session(r, 50, 5000);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r.on()) << "the limit was never reached";
    ASSERT_TRUE(r.stopped_why());
    EXPECT_NE(r.stopped_why()->find(".partial: cannot write the recording"), std::string::npos) << *r.stopped_why();
    const auto finished = r.finish(5000);
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message.find("File too large"), std::string::npos) << finished.error().message;
    // The old file as it was; the .partial files are the recording, and read.
    EXPECT_EQ(slurp(path), "an older recording\n");
    const std::string csv = slurp(dir / "session.csv.partial"), actions = slurp(dir / "session.actions.partial");
    EXPECT_GT(csv.size(), 1000u);
    EXPECT_EQ(unreadable(csv, actions), "");
    fs::remove_all(dir.parent_path());
}

// At the end the two files take their names together or not at all: a
// timeline whose name can no longer be taken (a folder put there meanwhile)
// leaves the older pair as it was and the recording in its .partial files.
TEST(Recording, TheFilesTakeTheirNamesTogetherOrNotAtAll) {
    const fs::path dir = scratch("together");
    const fs::path path = dir / "session.csv";
    std::ofstream(path) << "an older recording\n";
    std::ofstream(dir / "session.actions") << "0 fail 1\n";
    auto files = RecordFiles::open(path);
    ASSERT_TRUE(files) << files.error().message;
    Recording r(*files, Recorder(kRate, 0, {{752, 0.0}}, {}, {"a test"}));
    session(r, 0, 40);
    fs::remove(path);
    fs::create_directories(path / "in the way");
    const auto finished = r.finish(40);
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message.find("session.csv.partial"), std::string::npos) << finished.error().message;
    EXPECT_EQ(slurp(dir / "session.actions"), "0 fail 1\n") << "the older actions file was replaced";
    EXPECT_EQ(unreadable(slurp(dir / "session.csv.partial"), slurp(dir / "session.actions.partial")), "");
    fs::remove_all(dir.parent_path());
}

TEST(Recording, ThePageOneStopsAtItsCapAndWhatItHoldsReplays) {
    // Rows of 256 columns of long values, so the cap comes after a few
    // thousand cycles.
    std::vector<std::pair<std::uint32_t, double>> columns;
    for (std::uint32_t t = 1; t <= 256; ++t) columns.emplace_back(t, 0.0);
    Recording r(nullptr, Recorder(kRate, 0, columns, {}, {}));
    auto now = std::chrono::steady_clock::now();
    std::uint64_t k = 0;
    for (; k < 100000 && r.on(); ++k) {
        for (std::uint32_t t = 1; t <= 256; ++t) r.recorder().set(k, t, 0.0, double(k) + t * 1.0000000001e-3);
        r.cycle_done(k, now += std::chrono::milliseconds(56));
    }
    ASSERT_FALSE(r.on()) << "the cap was never reached";
    ASSERT_TRUE(r.stopped_why());
    EXPECT_NE(r.stopped_why()->find("16 MiB"), std::string::npos) << *r.stopped_why();
    EXPECT_LE(r.timeline_text().size() + r.actions_text().size(), panelhost::serve::kMaxPageRecording);
    EXPECT_GT(r.timeline_text().size() + r.actions_text().size(), panelhost::serve::kMaxPageRecording - 64 * 1024);
    EXPECT_EQ(unreadable(r.timeline_text(), r.actions_text()), "");
}

}  // namespace recording_test
