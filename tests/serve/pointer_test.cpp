// The pilot's hands through `serve`: pointer actions and failure switches
// posted to the runner (the example gauge drawn twice its size at 10,20 of
// a panel window), what its state then says, and what the server takes of
// them from a page: bounded bodies and coordinates, and a cap a second.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gauge/records.h>

#include "http_client.h"
#include "panelfile/events_file.h"
#include "serve/runner.h"
#include "serve/server.h"

namespace fs = std::filesystem;
using namespace serve_test;
using panelhost::serve::Runner;
using panelhost::serve::Server;
using panelhost::serve::State;

namespace {

// DIST_DIR comes from the build; the gauge, token and events files that each test copies are read
// from its examples folder.
const fs::path kExamples = fs::path(DIST_DIR) / "examples";

// Each test gets its own scratch folder and runner, and a server only when it calls serve().
// start() must come before serve(), because the server is built on *runner_.
class Hands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep concurrent runs and the tests of one run from
        // sharing a folder.
        dir_ = fs::temp_directory_path() / ("serve-hands-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // This clears anything left from an earlier run with the same process id and test name, so
        // create_directories and copy_file start from nothing.
        fs::remove_all(dir_);
        // An empty folder, given below as options.library_dir.
        fs::create_directories(dir_ / "nolibs");
        for (const char* f : {"ExampleControls.gau", "tokens.toml", "events.toml"}) fs::copy_file(kExamples / f, dir_ / f);
        // One window with the example gauge placed at 10,20 and 400 wide; the first test expects
        // its whole-gauge box to come out 400x320.
        std::ofstream(dir_ / "panel.cfg") << "[Window00]\nsize_mm=420,360\n"
                                             "gauge00=ExampleControls!ExampleControls, 10, 20, 400\n";
    }
    // The server is stopped and its listen thread joined before the runner stops, since the server
    // works on the runner. The folder goes last, once nothing reads it.
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        if (runner_) runner_->stop();
        fs::remove_all(dir_);
    }

    // `failures` are keys switched on from the start, and `watch` makes the runner read a changed
    // events file again. A failed ASSERT here returns from start() only, so the calling test
    // carries on.
    void start(bool watch = false, std::vector<std::uint32_t> failures = {}) {
        panelhost::serve::Source source;
        source.file = dir_ / "panel.cfg";
        source.panel = *panelhost::panelfile::load_panel_file(source.file);
        source.options.library_dir = dir_ / "nolibs";
        source.tokens_file = dir_ / "tokens.toml";
        source.names = *panelhost::panelfile::TokenNames::load(source.tokens_file);
        source.events_file = dir_ / "events.toml";
        source.events = *panelhost::panelfile::load_events(source.events_file, source.names);
        source.failures = std::move(failures);
        source.watch = watch;
        source.settle = std::chrono::milliseconds(100);
        runner_ = std::make_unique<Runner>(std::move(source));
        auto started = runner_->start();
        ASSERT_TRUE(started) << started.error().message;
    }

    // bind(0) lets the system choose a free port; the port it returns is what post() and ask()
    // use. listen() runs on thread_ until TearDown stops it.
    void serve(panelhost::serve::ServerLimits limits = panelhost::serve::kLimits) {
        server_ = std::make_unique<Server>(*runner_, limits);
        auto bound = server_->bind(0);
        ASSERT_TRUE(bound) << bound.error().message;
        port_ = *bound;
        thread_ = std::thread([this] { server_->listen(); });
    }

    // Polls the runner's snapshot every 10 ms for up to 5 s. On timeout it records a failure and
    // still returns the last state seen, so later checks report on that state.
    State wait_for(const std::function<bool(const State&)>& done, const char* what) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        State state;
        while (std::chrono::steady_clock::now() < until) {
            state = runner_->snapshot()->state;
            if (done(state)) return state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "timed out waiting for " << what;
        return state;
    }
    // Waits until the runner has done the post `id` and drawn after it.
    State done(std::uint64_t id) {
        // `applied >= id` also covers every post made before `id`, which helpers below rely on
        // when they wait only for the last one.
        return wait_for([id](const State& s) { return s.applied >= id; }, "a posted action");
    }
    // Only the release's id is waited for; the press, posted first, is covered by the >= in
    // done().
    State click(int x, int y) {
        runner_->post_pointer(gauge::kMouseLeftPress, x, y);
        return done(runner_->post_pointer(gauge::kMouseLeftRelease, x, y));
    }
    // -1 marks a token absent from the state, apart from the 0 and 1 the tests expect.
    static double token(const State& s, std::uint32_t t) {
        for (const auto& k : s.tokens)
            if (k.token == t) return k.value;
        return -1;
    }
    // at() throws when the gauge or element is not there, rather than reading past the end.
    static std::optional<double> result(const State& s, std::size_t element) {
        return s.gauges.at(0).elements.at(element).result;
    }

    std::string post(std::string_view path, std::string_view body) {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    }

    fs::path dir_;
    std::unique_ptr<Runner> runner_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(Hands, ClicksWheelsAndFailuresReachTheGaugeThroughItsPlacement) {
    start();
    State s = runner_->snapshot()->state;
    ASSERT_EQ(s.gauges.size(), 1u);
    // The areas in window pixels, for the page's cursor and tooltip.
    const auto& areas = s.gauges[0].areas;
    ASSERT_EQ(areas.size(), 3u);
    // The parent area spans the whole placement: origin 10,20 and size 400x320.
    EXPECT_EQ((std::tuple{areas[0].box.x, areas[0].box.y, areas[0].box.width, areas[0].box.height}),
              (std::tuple{10, 20, 400, 320}))
        << "the whole-gauge parent";
    EXPECT_TRUE(areas[0].tooltip);
    // The switch's 24,26 32x56, doubled, is 48,52 64x112; with the placement's 10,20 added that
    // gives 58,72 64x112.
    EXPECT_EQ((std::tuple{areas[1].box.x, areas[1].box.y, areas[1].box.width, areas[1].box.height, areas[1].cursor}),
              (std::tuple{58, 72, 64, 112, gauge::kCursorHand}))
        << "the switch, 24,26 32x56 at twice its size";
    EXPECT_EQ(areas[2].cursor, gauge::kCursorGrab);
    // The keys the elements name, none on.
    ASSERT_EQ(s.failures.size(), 3u);
    EXPECT_EQ(s.failures[0].key, 17u);
    EXPECT_EQ(s.failures[0].named_by, std::vector<std::string>{"gauge00 element 4: freeze"});
    EXPECT_FALSE(s.failures[0].on);

    // In gauge pixels this is (91-10)/2 = 40 and (129-20)/2 = 54 with the halves dropped, the
    // 40,54 the outcome names. It falls inside the switch's 58..122 by 72..184.
    s = click(91, 129);
    EXPECT_EQ(token(s, 901), 1.0);
    EXPECT_EQ(result(s, 2), 1.0) << "the lamp is lit";
    EXPECT_EQ(s.pointer.outcome, "gauge00: no area takes left_release at 40,54") << "the switch takes the press alone";

    // 280,270 maps to 135,125 on the knob. Three wheel-ups are posted and only the third is waited
    // for, so the needle reads 3.
    for (int i = 0; i < 2; ++i) runner_->post_pointer(gauge::kMouseWheelUp, 280, 270);
    s = done(runner_->post_pointer(gauge::kMouseWheelUp, 280, 270));
    EXPECT_EQ(result(s, 4), 3.0) << "the needle follows the knob";
    EXPECT_EQ(s.pointer.outcome, "gauge00: area 3 took wheel_up at 135,125, its handler returned 1");

    // The failure is not waited for on its own; done() on the wheel-up posted after it covers
    // both. The needle stays at 3 while the knob takes a fourth step, and after the repair it
    // reads 4.
    runner_->post_failure(17, true);
    s = done(runner_->post_pointer(gauge::kMouseWheelUp, 280, 270));
    EXPECT_TRUE(s.failures[0].on);
    EXPECT_EQ(result(s, 4), 3.0) << "frozen";
    s = done(runner_->post_failure(17, false));
    EXPECT_EQ(result(s, 4), 4.0) << "repaired";

    // 5,5 lies above and left of the only placement, which starts at 10,20.
    s = done(runner_->post_pointer(gauge::kMouseWheelUp, 5, 5));
    EXPECT_EQ(s.pointer.outcome, "no gauge at 5,5");
    EXPECT_EQ(s.pointer.failed, 0u);
}

TEST_F(Hands, FailuresGivenAtTheStartAreOnAndAHandlersFaultIsShown) {
    fs::copy_file(fs::path(FIXTURE_DIR) / "hostile_click_fault.gau", dir_ / "hostile_click_fault.gau");
    // This adds a second gauge at 0,0 with no size, so it is drawn at its own size and 6,6 lands
    // in its own pixels.
    std::ofstream(dir_ / "panel.cfg", std::ios::app) << "gauge01=hostile_click_fault!hostile_click_fault, 0, 0\n";
    // Key 18 is the second failure listed, hence failures.at(1).
    start(false, {18});
    State s = runner_->snapshot()->state;
    ASSERT_EQ(s.gauges.size(), 2u);
    EXPECT_TRUE(s.failures.at(1).on) << "key 18 hides the lamp";
    // The hostile gauge's click area, drawn at its own size: the press
    // faults; the release that follows is done, and the fault is kept.
    const auto press = runner_->post_pointer(gauge::kMouseLeftPress, 6, 6);
    s = done(runner_->post_pointer(gauge::kMouseLeftRelease, 6, 6));
    EXPECT_EQ(s.pointer.failed, press);
    ASSERT_TRUE(s.pointer.error);
    EXPECT_NE(s.pointer.error->find("hostile_click_fault.gau: click handler of area 1"), std::string::npos)
        << *s.pointer.error;
    EXPECT_EQ(s.pointer.outcome, "gauge01: no area takes left_release at 6,6");
    // The window goes on.
    s = click(91, 129);
    EXPECT_EQ(s.pointer.failed, press);
    EXPECT_EQ(token(s, 901), 1.0);
}

TEST_F(Hands, AChangedEventsFileIsReadAgain) {
    start(true);
    EXPECT_EQ(token(click(91, 129), 901), 1.0);
    // The rewritten file sets the switch token to 0 instead of toggling it, so two clicks in a row
    // both leave 0.
    std::ofstream(dir_ / "events.toml", std::ios::trunc) << "[switch_on]\nevent = 0x11000\ntoken = \"switch\"\nset = 0\n";
    wait_for([](const State& s) { return s.reloads == 1; }, "the events file");
    EXPECT_EQ(token(click(91, 129), 901), 0.0);
    EXPECT_EQ(token(click(91, 129), 901), 0.0) << "set, not toggled";
    // A file the loader refuses; the runner keeps running and shows the reason in reload_error.
    std::ofstream(dir_ / "events.toml", std::ios::trunc) << "[x]\nevent = 0\n";
    const State s = wait_for([](const State& s) { return s.reload_error.has_value(); }, "the broken file's error");
    EXPECT_NE(s.reload_error->find("events.toml"), std::string::npos) << *s.reload_error;
}

TEST_F(Hands, WhatAPageSendsIsBounded) {
    start();
    serve();
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        const char* says = "";
    } cases[] = {
        {"a click", "/api/pointer", R"({"action":"left_press","x":91,"y":129})", 200, "request"},
        {"the pointer leaves", "/api/pointer", R"({"action":"gone"})", 200, "request"},
        {"a failure on", "/api/fail", R"({"key":17,"on":true})", 200, "request"},
        {"leave is the host's", "/api/pointer", R"({"action":"leave","x":1,"y":1})", 400, "unknown pointer action"},
        {"an unknown action", "/api/pointer", R"({"action":"kick","x":1,"y":1})", 400, "unknown pointer action"},
        {"a coordinate too far", "/api/pointer", R"({"action":"move","x":16385,"y":1})", 400, "whole numbers from -16384"},
        {"a coordinate that is no whole number", "/api/pointer", R"({"action":"move","x":1.5,"y":1})", 400},
        {"a coordinate missing", "/api/pointer", R"({"action":"move","x":1})", 400},
        {"more than asked", "/api/pointer", R"({"action":"move","x":1,"y":1,"z":0})", 400},
        {"not JSON", "/api/pointer", "left_press", 400},
        {"key 0", "/api/fail", R"({"key":0,"on":true})", 400, "1 to 4294967295"},
        {"a key past 32 bits", "/api/fail", R"({"key":4294967296,"on":true})", 400},
        {"on that is no boolean", "/api/fail", R"({"key":17,"on":1})", 400},
    };
    // Each case goes on a fresh connection. A case with no `says` uses "", which find() matches at
    // 0 in any body.
    for (const Case& c : cases) {
        const auto reply = ask(port_, post(c.path, c.body));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
        EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.what << ": " << reply->body;
    }
    // From another site: refused before the body is read.
    const auto foreign = ask(port_, "POST /api/pointer HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_NE(foreign->body.find("pointer actions are taken from this server's own page only"), std::string::npos);
}

// Four a second, all state changes together: a burst of four is taken and
// the next is refused with the cause, whichever kind each is.
TEST_F(Hands, StateChangesBeyondTheCapAreRefused) {
    start();
    // A cap of 4 a second for all three kinds of state change together.
    serve({.actions_per_second = 4});
    const std::string wheel = post("/api/pointer", R"({"action":"wheel_up","x":280,"y":270})");
    const std::string set = post("/api/set", R"({"token":901,"value":"1"})");
    const std::string fail = post("/api/fail", R"({"key":17,"on":true})");
    const auto burst_then_refused = [&](const std::vector<std::string>& burst) {
        for (const std::string& request : burst) EXPECT_EQ(ask(port_, request)->status, 200) << request;
        // After each burst, every kind is tried once and each is refused, showing that the cap
        // does not depend on the kind.
        for (const std::string& request : {wheel, set, fail}) {
            const auto refused = ask(port_, request);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 429) << request;
            EXPECT_NE(refused->body.find("at most 4 a second"), std::string::npos) << refused->body;
            EXPECT_EQ(refused->header("Retry-After"), "1");
        }
    };
    burst_then_refused({set, set, set, set});
    // One second lets the cap take a fresh burst of four.
    std::this_thread::sleep_for(std::chrono::seconds(1));   // the bucket fills again
    // The same four-then-refused pattern with a mixed burst.
    burst_then_refused({set, wheel, fail, set});
}

}  // namespace
