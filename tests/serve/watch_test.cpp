// The engine of `serve --watch`: a module, panel or tokens file rewritten on
// disk (in place or renamed over) is reloaded once it rests, keeping the
// token values; a broken rebuild keeps the last good window and says why;
// a flood of events reloads once without holding the engine up, and the
// inotify instance is closed on stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "serve/engine.h"

namespace fs = std::filesystem;
using panelhost::serve::Engine;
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
        if (engine_) engine_->stop();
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
        engine_ = std::make_unique<Engine>(std::move(source));
        auto error = engine_->start();
        ASSERT_FALSE(error) << error->message;
    }

    // Polls the snapshot until `done` holds; the last state seen.
    State wait_for(const std::function<bool(const State&)>& done, const char* what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        State state;
        while (std::chrono::steady_clock::now() < until) {
            state = engine_->snapshot()->state;
            if (done(state)) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "timed out waiting for " << what << " (reloads " << state.reloads << ", reload_error "
                      << state.reload_error.value_or("none") << ")";
        return state;
    }
    // Posts a change and waits until the picture reflects it.
    State set(std::uint32_t token, double value) {
        const auto id = engine_->post(token, value);
        return wait_for([id](const State& s) { return s.applied >= id; }, "a posted token change");
    }

    static const panelhost::serve::TokenState* token(const State& state, std::uint32_t t) {
        for (const auto& s : state.tokens)
            if (s.token == t) return &s;
        return nullptr;
    }

    fs::path dir_;
    std::unique_ptr<Engine> engine_;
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

TEST_F(Watch, AFloodOfEventsReloadsOnceWithoutHoldingTheEngineUpAndStopClosesTheWatch) {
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
        if (i == 2000) posted = engine_->post(566, 1);
    }
    State s = wait_for([&](const State& s) { return s.reloads >= 1 && s.applied >= posted; },
                       "the reload after the flood");
    s = set(566, 0);   // the engine still takes changes, and reloaded once
    EXPECT_EQ(s.reloads, 1u);
    EXPECT_FALSE(s.reload_error);

    engine_->stop();
    EXPECT_EQ(inotify_fds(), before);
}

}  // namespace
