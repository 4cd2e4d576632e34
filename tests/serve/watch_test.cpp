// The runner of `serve --watch`: a module, panel or tokens file rewritten on
// disk (in place or renamed over) is reloaded once it rests, keeping the
// token values; a broken rebuild keeps the last good window and says why;
// a flood of events reloads once without holding the runner up, and the
// inotify instance is closed on stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <thread>

#include "serve/runner.h"
#include "serve/file_watch.h"

namespace fs = std::filesystem;
using panelhost::serve::Runner;
using panelhost::serve::State;

namespace {

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Written beside it, then renamed over it, as a linker or an editor does.
void replace(const fs::path& file, const std::string& bytes) {
    const fs::path temp = file.string() + ".new";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes;
    fs::rename(temp, file);
}

// Written in place.
void overwrite(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string kTokens = "[generator]\ntoken = 566\nrange = [0, 1]\nstep = 1\n";

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("serve-watch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "nolibs");
        overwrite(dir_ / "tokens.toml", kTokens);
    }
    void TearDown() override {
        if (runner_) runner_->stop();
        fs::remove_all(dir_);
    }

    void start(const fs::path& file, std::optional<panelhost::panelfile::PanelFile> panel = std::nullopt,
               std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
        panelhost::serve::Source source;
        source.file = file;
        source.panel = std::move(panel);
        source.options.module_dir = DIST_DIR;
        source.options.library_dir = dir_ / "nolibs";
        source.tokens_file = dir_ / "tokens.toml";
        source.names = *panelhost::panelfile::TokenNames::load(source.tokens_file);
        source.settle = settle;
        source.watch = true;
        runner_ = std::make_unique<Runner>(std::move(source));
        auto started = runner_->start();
        ASSERT_TRUE(started) << started.error().message;
    }

    // Polls the snapshot until `done` holds; the last state seen.
    State wait_for(const std::function<bool(const State&)>& done, const char* what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        State state;
        while (std::chrono::steady_clock::now() < until) {
            state = runner_->snapshot()->state;
            if (done(state)) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "timed out waiting for " << what << " (reloads " << state.reloads << ", reload_error "
                      << state.reload_error.value_or("none") << ")";
        return state;
    }
    // Posts a change and waits until the picture reflects it.
    State set(std::uint32_t token, double value) {
        const auto id = runner_->post(token, value);
        return wait_for([id](const State& s) { return s.applied >= id; }, "a posted token change");
    }

    static const panelhost::serve::TokenState* token(const State& state, std::uint32_t t) {
        for (const auto& s : state.tokens)
            if (s.token == t) return &s;
        return nullptr;
    }

    fs::path dir_;
    std::unique_ptr<Runner> runner_;
};

int inotify_fds() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

TEST_F(Watch, RebuiltModuleIsReloadedKeepingTokensAndABrokenOneKeepsTheLastGood) {
    const fs::path live = dir_ / "Live.gau";
    const std::string generator = read(fs::path(DIST_DIR) / "QV_VornGenerWng.gau");
    const std::string gear = read(fs::path(DIST_DIR) / "QV_Vorn_GearCtrls.gau");
    replace(live, generator);
    start(live);
    set(566, 1);
    set(333, 15001);   // read by the gear module only

    replace(live, gear);
    State s = wait_for([](const State& s) { return s.reloads == 1; }, "the gear module");
    ASSERT_EQ(s.gauges.size(), 1u);
    EXPECT_EQ(s.gauges[0].elements.size(), 5u) << "the gear gauge has five elements";
    ASSERT_TRUE(token(s, 333));
    EXPECT_EQ(token(s, 333)->value, 15001);

    overwrite(live, "MZ but no module");
    s = wait_for([](const State& s) { return s.reload_error.has_value(); }, "the broken rebuild's error");
    EXPECT_EQ(s.reloads, 1u);
    s = set(333, 14999);   // the gear window still runs
    EXPECT_EQ(s.gauges[0].elements.size(), 5u);
    EXPECT_EQ(token(s, 333)->value, 14999);

    replace(live, generator);
    s = wait_for([](const State& s) { return s.reloads == 2; }, "the fixed rebuild");
    EXPECT_FALSE(s.reload_error);
    ASSERT_TRUE(token(s, 566));
    EXPECT_EQ(token(s, 566)->value, 1);
}

TEST_F(Watch, PanelAndTokensFilesAreReadAgain) {
    const fs::path cfg = dir_ / "panel.cfg";
    const std::string one = "[Window00]\nsize_mm=300,140\ngauge00=QV_VornGenerWng!QV_VornGenerWng, 150, 0\n";
    overwrite(cfg, one);
    auto panel = panelhost::panelfile::load_panel_file(cfg);
    ASSERT_TRUE(panel) << panel.error().message;
    start(cfg, std::move(*panel));
    set(566, 1);

    replace(cfg, one + "gauge01=QV_Vorn_GearCtrls!QV_Vorn_GearCtrls, 0, 0\n");
    State s = wait_for([](const State& s) { return s.reloads == 1; }, "the panel file");
    EXPECT_EQ(s.gauges.size(), 2u);

    overwrite(dir_ / "tokens.toml", "[generator]\ntoken = 566\nrange = [0, 5]\nunit = \"on\"\n");
    s = wait_for([](const State& s) { return s.reloads == 2; }, "the tokens file");
    ASSERT_TRUE(token(s, 566));
    ASSERT_TRUE(token(s, 566)->range);
    EXPECT_EQ(token(s, 566)->range->high, 5);
    EXPECT_EQ(token(s, 566)->unit, "on");
    EXPECT_EQ(token(s, 566)->value, 1) << "the value is kept";

    overwrite(dir_ / "tokens.toml", "[generator]\ntoken = \"x\"\n");
    s = wait_for([](const State& s) { return s.reload_error.has_value(); }, "the broken tokens file's error");
    EXPECT_NE(s.reload_error->find("tokens.toml"), std::string::npos) << *s.reload_error;
    EXPECT_EQ(s.gauges.size(), 2u);

    overwrite(dir_ / "tokens.toml", kTokens);
    replace(cfg, "[Window01]\nsize_mm=300,140\n");
    s = wait_for([](const State& s) { return s.reload_error && s.reload_error->find("Window00") != std::string::npos; },
                 "a panel file without the window");
    EXPECT_EQ(s.gauges.size(), 2u);
    EXPECT_EQ(s.reloads, 2u);
}

TEST_F(Watch, AFloodOfEventsReloadsOnceWithoutHoldingTheRunnerUpAndStopClosesTheWatch) {
    const int before = inotify_fds();
    const fs::path live = dir_ / "Live.gau";
    replace(live, read(fs::path(DIST_DIR) / "QV_VornGenerWng.gau"));
    start(live, std::nullopt, std::chrono::milliseconds(500));   // longer than a pause of a busy machine
    EXPECT_EQ(inotify_fds(), before + 1);

    // Events about the tokens file and about an unfollowed file beside it
    // alternate, so the kernel cannot fold them into one.
    std::uint64_t posted = 0;
    for (int i = 0; i < 4000; ++i) {
        overwrite(dir_ / (i % 2 ? "tokens.toml" : "other.txt"), kTokens);
        if (i == 2000) posted = runner_->post(566, 1);
    }
    State s = wait_for([&](const State& s) { return s.reloads >= 1 && s.applied >= posted; },
                       "the reload after the flood");
    s = set(566, 0);   // the runner still takes changes, and reloaded once
    EXPECT_EQ(s.reloads, 1u);
    EXPECT_FALSE(s.reload_error);

    runner_->stop();
    EXPECT_EQ(inotify_fds(), before);
}

// What a user does to the folders around a served module, and what each
// step must show once the files rest: the reload it brings (counted) or
// the clear error (the last good window runs on), and nothing more. The
// module served is the generator lamp; "gear" steps put the gear module in
// its place (five elements).
struct FolderStep {
    const char* what;
    std::function<void(const fs::path& root)> act;
    std::uint64_t reloads;   // as the page shows them after the step
    const char* error;       // nullptr: none; else part of the reload error
    bool gear;               // the gear module is shown (else the generator lamp)
};

struct FolderRow {
    const char* name;
    const char* served;   // under the row's folder
    std::function<void(const fs::path& root)> setup;
    std::vector<FolderStep> steps;
};

// A symbolic link made beside `link` and renamed over it, as `ln -sfn` does.
void repoint(const fs::path& link, const fs::path& target) {
    const fs::path temp = link.string() + ".new";
    fs::create_symlink(target, temp);
    fs::rename(temp, link);
}

TEST_F(Watch, FolderChangesAreFollowedByWhatThePathNamesNow) {
    const std::string generator = read(fs::path(DIST_DIR) / "QV_VornGenerWng.gau");
    const std::string gear = read(fs::path(DIST_DIR) / "QV_Vorn_GearCtrls.gau");
    const auto module_in = [&](const fs::path& folder, const std::string& bytes) {
        fs::create_directories(folder);
        replace(folder / "Live.gau", bytes);
    };
    const auto mods = [&](const fs::path& root) { module_in(root / "mods", generator); };
    // mods/Live.gau -> ../build/real.gau, and build/other.gau beside it.
    const auto linked = [&](const fs::path& root) {
        fs::create_directories(root / "build");
        replace(root / "build" / "real.gau", generator);
        replace(root / "build" / "other.gau", gear);
        fs::create_directories(root / "mods");
        fs::create_symlink("../build/real.gau", root / "mods" / "Live.gau");
    };
    const char* missing = "no such module file";

    const FolderRow rows[] = {
        {"the folder removed, then made again", "mods/Live.gau", mods,
         {{"removed", [](const fs::path& r) { fs::remove_all(r / "mods"); }, 0, missing, false},
          {"made again", [&](const fs::path& r) { module_in(r / "mods", gear); }, 1, nullptr, true}}},
        {"the folder removed and made again at once (a clean build)", "mods/Live.gau", mods,
         {{"removed and made again", [&](const fs::path& r) { fs::remove_all(r / "mods"); module_in(r / "mods", gear); },
           1, nullptr, true}}},
        {"the folder renamed away, then made again", "mods/Live.gau", mods,
         {{"renamed away", [](const fs::path& r) { fs::rename(r / "mods", r / "mods.old"); }, 0, missing, false},
          {"made again", [&](const fs::path& r) { module_in(r / "mods", gear); }, 1, nullptr, true},
          {"the old folder written", [&](const fs::path& r) { replace(r / "mods.old" / "Live.gau", gear); }, 1, nullptr,
           true}}},
        {"the folder renamed away and another renamed in", "mods/Live.gau",
         [&](const fs::path& r) {
             mods(r);
             module_in(r / "mods.new", gear);
         },
         {{"swapped", [](const fs::path& r) {
               fs::rename(r / "mods", r / "mods.old");
               fs::rename(r / "mods.new", r / "mods");
           }, 1, nullptr, true},
          {"the new folder written", [&](const fs::path& r) { overwrite(r / "mods" / "Live.gau", generator); }, 2,
           nullptr, false}}},
        {"the folder's parent renamed, then made again", "a/mods/Live.gau",
         [&](const fs::path& r) { module_in(r / "a" / "mods", generator); },
         {{"renamed away", [](const fs::path& r) { fs::rename(r / "a", r / "b"); }, 0, missing, false},
          {"made again", [&](const fs::path& r) { module_in(r / "a" / "mods", gear); }, 1, nullptr, true}}},
        {"through a link, its target written in place", "mods/Live.gau", linked,
         {{"written", [&](const fs::path& r) { overwrite(r / "build" / "real.gau", gear); }, 1, nullptr, true}}},
        {"through a link, its target renamed over", "mods/Live.gau", linked,
         {{"renamed over", [&](const fs::path& r) { replace(r / "build" / "real.gau", gear); }, 1, nullptr, true}}},
        {"through a link, its target removed, then written again", "mods/Live.gau", linked,
         {{"removed", [](const fs::path& r) { fs::remove(r / "build" / "real.gau"); }, 0, missing, false},
          {"written again", [&](const fs::path& r) { replace(r / "build" / "real.gau", gear); }, 1, nullptr, true}}},
        {"through a link, repointed", "mods/Live.gau", linked,
         {{"repointed (absolute)", [](const fs::path& r) { repoint(r / "mods" / "Live.gau", r / "build" / "other.gau"); },
           1, nullptr, true},
          {"the old target written", [&](const fs::path& r) { overwrite(r / "build" / "real.gau", gear); }, 1, nullptr,
           true},
          {"the new target written", [&](const fs::path& r) { overwrite(r / "build" / "other.gau", generator); }, 2,
           nullptr, false}}},
        {"through a link, pointed at itself, then at a module", "mods/Live.gau", linked,
         {{"a loop", [](const fs::path& r) { repoint(r / "mods" / "Live.gau", "Live.gau"); }, 0, missing, false},
          {"a module", [](const fs::path& r) { repoint(r / "mods" / "Live.gau", "../build/other.gau"); }, 1, nullptr,
           true}}},
        {"through a linked folder, repointed", "current/Live.gau",
         [&](const fs::path& r) {
             module_in(r / "b1", generator);
             module_in(r / "b2", gear);
             fs::create_symlink("b1", r / "current");
         },
         {{"repointed", [](const fs::path& r) { repoint(r / "current", "b2"); }, 1, nullptr, true},
          {"the old folder written", [&](const fs::path& r) { overwrite(r / "b1" / "Live.gau", gear); }, 1, nullptr, true},
          {"the new folder written", [&](const fs::path& r) { replace(r / "b2" / "Live.gau", generator); }, 2, nullptr,
           false}}},
    };
    const auto settle = std::chrono::milliseconds(100);
    for (const FolderRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = dir_ / "row";
        fs::remove_all(root);
        fs::create_directories(root);
        row.setup(root);
        start(root / row.served, std::nullopt, settle);
        if (HasFatalFailure()) return;
        const std::size_t generator_elements = runner_->snapshot()->state.gauges.at(0).elements.size();
        ASSERT_NE(generator_elements, 5u);
        // Nothing more comes of a step once the files rest.
        const auto quiet = [&] {
            const State before = runner_->snapshot()->state;
            std::this_thread::sleep_for(settle * 3);
            const State after = runner_->snapshot()->state;
            EXPECT_EQ(after.reloads, before.reloads);
            EXPECT_EQ(after.reload_error, before.reload_error);
        };
        std::uint64_t reloads = 0;
        for (const FolderStep& step : row.steps) {
            SCOPED_TRACE(step.what);
            step.act(root);
            const auto shown = [&step](const State& s) {
                if (s.reloads != step.reloads) return false;
                if (!step.error) return !s.reload_error;
                return s.reload_error && s.reload_error->find(step.error) != std::string::npos;
            };
            State s = wait_for(shown, step.what);
            ASSERT_EQ(s.gauges.size(), 1u);
            EXPECT_EQ(s.gauges[0].elements.size(), step.gear ? 5u : generator_elements);
            if (step.reloads == reloads) quiet();   // a step that must change nothing
            reloads = step.reloads;
        }
        quiet();
        runner_->stop();
        runner_.reset();
    }
}

// A module written in place in two halves, some time apart (a slow linker,
// a copy over the network): it is loaded once it rests, never half
// written: one reload, and no error on the way.
TEST_F(Watch, AModuleWrittenInTwoHalvesIsReloadedOnceWhole) {
    const fs::path live = dir_ / "Live.gau";
    replace(live, read(fs::path(DIST_DIR) / "QV_VornGenerWng.gau"));
    const std::string gear = read(fs::path(DIST_DIR) / "QV_Vorn_GearCtrls.gau");
    // Well over the pause between the halves, even on a busy machine.
    const auto settle = std::chrono::milliseconds(1000);
    start(live, std::nullopt, settle);

    std::uint64_t most_reloads = 0;
    std::optional<std::string> error;
    const auto look = [&] {
        const State s = runner_->snapshot()->state;
        most_reloads = std::max(most_reloads, s.reloads);
        if (s.reload_error && !error) error = s.reload_error;
    };
    {
        std::ofstream out(live, std::ios::binary | std::ios::trunc);
        out.write(gear.data(), static_cast<std::streamsize>(gear.size() / 2));
        out.flush();
        // Far longer than the runner takes to notice a change and load it.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
             std::chrono::steady_clock::now() < until;) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        out.write(gear.data() + gear.size() / 2, static_cast<std::streamsize>(gear.size() - gear.size() / 2));
        out.flush();
    }
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < until && most_reloads == 0;) {
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    look();
    EXPECT_FALSE(error) << "a half-written module was loaded: " << error.value_or("");
    EXPECT_EQ(most_reloads, 1u);
    EXPECT_EQ(runner_->snapshot()->state.gauges.at(0).elements.size(), 5u) << "the gear module, whole";
}

// One check of the pending events takes a bounded amount of them, however
// many wait: the rest stay in the kernel's queue for the next checks.
TEST(FileWatch, AFloodIsTakenABoundedReadAtATime) {
    const fs::path dir = fs::temp_directory_path() / ("serve-watch-flood-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    overwrite(dir / "Live.gau", "MZ");
    auto watch = panelhost::serve::FileWatch::open();
    ASSERT_TRUE(watch) << watch.error().message;
    ASSERT_TRUE(watch->follow({dir / "Live.gau"}));
    overwrite(dir / "other.txt", "");
    // Alternate names, so the kernel folds none of the events together:
    // 6000 events of 32 bytes, three times what one check may take.
    for (int i = 0; i < 6000; ++i)
        fs::permissions(dir / (i % 2 ? "Live.gau" : "other.txt"), i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all);
    constexpr std::size_t kBound = panelhost::serve::FileWatch::kMaxReads * panelhost::serve::FileWatch::kBufferBytes;
    EXPECT_TRUE(watch->changed());
    EXPECT_GT(watch->taken(), 0u);
    EXPECT_LE(watch->taken(), kBound);
    int checks = 1;
    while (watch->taken() > 0 && checks < 100) {
        watch->changed();
        EXPECT_LE(watch->taken(), kBound);
        ++checks;
    }
    EXPECT_GE(checks, 3) << "the flood was taken in " << checks << " checks";
    EXPECT_EQ(watch->taken(), 0u) << "the queue drains";
    fs::remove_all(dir);
}

}  // namespace
