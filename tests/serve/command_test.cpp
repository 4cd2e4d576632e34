// `panelhost serve` as a process: it owns its port (a port anyone holds is
// exit 2, "port N on 127.0.0.1 is in use"), and SIGINT or SIGTERM ends it within a second,
// whatever its clients and its runner are doing. `--record`: a session killed
// half way leaves files that replay to the picture it showed; a clean end
// puts them in place of the old ones; nothing is written over an input or
// over what a killed session left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "render/png_file.h"
#include "timeline/timeline.h"
#include "support/command.h"
#include "support/files.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace serve_test;

namespace {

// How soon a signal ends the command: within a second on an idle machine;
// the bound leaves room for a loaded one and stays far below the minute a
// busy guest call may take.
constexpr auto kPromptly = std::chrono::milliseconds(3000);

fs::path scratch(const std::string& name) { return support::scratch("serve-command-tests", name); }
using support::slurp;

// A running `panelhost serve ARGS`, its stdout and stderr in files of
// `dir`; killed (SIGKILL) if a test leaves it running.
class Serve {
public:
    Serve(const std::vector<std::string>& args, const fs::path& dir) : out_(dir / "stdout"), err_(dir / "stderr") {
        std::vector<std::string> strings = {PANELHOST_EXE, "serve"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Serve() {
        if (pid_ && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    // The port it serves on, once it says so (within `limit`); 0 if it
    // ends or stays silent.
    int port(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = Clock::now() + limit;
        static const std::regex url(R"(http://127\.0\.0\.1:(\d+)/)");
        while (Clock::now() < deadline && !ended(0ms)) {
            std::smatch m;
            const std::string text = out();
            if (std::regex_search(text, m, url)) return std::stoi(m[1]);
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
    // Waits up to `limit` for the process to end.
    bool ended(std::chrono::milliseconds limit) {
        if (ended_) return true;
        const auto deadline = Clock::now() + limit;
        do {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) return ended_ = true;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return false;
    }
    // The exit code, or -signal when a signal killed it.
    int code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_); }
    // Sends `signal` and says how long the process took to end (up to 5 s).
    std::chrono::milliseconds stop_with(int signal) {
        const auto start = Clock::now();
        kill(pid_, signal);
        ended(5000ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

private:
    fs::path out_, err_;
    pid_t pid_ = 0;
    int status_ = 0;
    bool ended_ = false;
};

std::vector<std::string> generator_lamp(const fs::path& no_libs) {
    return {(fs::path(DIST_DIR) / "QV_VornGenerWng.gau").string(), "--library-dir", no_libs.string()};
}

// A socket of this test's own listening on 127.0.0.1 (a free port), with
// the given options set before it binds.
struct Listener {
    explicit Listener(std::initializer_list<int> options) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        for (int o : options) setsockopt(fd, SOL_SOCKET, o, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(ServeCommand, APortSomeoneHoldsIsRefused) {
    const fs::path dir = scratch("held");
    const struct {
        const char* holder;
        std::initializer_list<int> options;
    } holders[] = {
        {"a plain listener", {}},
        {"a listener with SO_REUSEADDR", {SO_REUSEADDR}},
        {"a listener that shares its port", {SO_REUSEADDR, SO_REUSEPORT}},
    };
    for (const auto& h : holders) {
        Listener held(h.options);
        ASSERT_NE(held.port, 0) << h.holder;
        Serve serve([&] {
            auto args = generator_lamp(dir);
            args.insert(args.end(), {"--port", std::to_string(held.port)});
            return args;
        }(), dir);
        ASSERT_TRUE(serve.ended(5000ms)) << h.holder << ": still serving";
        EXPECT_EQ(serve.code(), 2) << h.holder;
        EXPECT_NE(serve.err().find("panelhost: port " + std::to_string(held.port) +
                                   " on 127.0.0.1 is in use (try --port 0 for a free one)\n"),
                  std::string::npos)
            << h.holder << ": " << serve.err();
    }
}

TEST(ServeCommand, ASecondServerOnThePortIsRefusedAndTheFirstGoesOn) {
    const fs::path dir = scratch("second"), first_dir = scratch("first");
    Serve first([&] {
        auto args = generator_lamp(dir);
        args.insert(args.end(), {"--port", "0"});
        return args;
    }(), first_dir);
    const int port = first.port();
    ASSERT_NE(port, 0) << first.err();
    Serve second([&] {
        auto args = generator_lamp(dir);
        args.insert(args.end(), {"--port", std::to_string(port)});
        return args;
    }(), dir);
    ASSERT_TRUE(second.ended(5000ms));
    EXPECT_EQ(second.code(), 2);
    EXPECT_NE(second.err().find("is in use (try --port 0 for a free one)"), std::string::npos) << second.err();
    for (int i = 0; i < 4; ++i) {   // every answer is the first server's
        const auto reply = ask(port, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_LT(first.stop_with(SIGINT), kPromptly);
    EXPECT_EQ(first.code(), 0);
}

// SIGTERM and SIGINT, while serving with clients that hold connections,
// and while the runner is busy in a guest call that runs for up to a minute
// (a module loading a 16 MiB file that is no library, 9000 times).
TEST(ServeCommand, ASignalEndsItWithinASecond) {
    const fs::path dir = scratch("signals");
    const fs::path big = dir / "big";
    fs::create_directories(big);
    std::ofstream(big / "Big.dll", std::ios::binary) << std::string(16u << 20, '\0');

    for (int signal : {SIGTERM, SIGINT}) {
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        {
            Serve serve([&] {
                auto args = generator_lamp(dir);
                args.insert(args.end(), {"--port", "0"});
                return args;
            }(), dir);
            const int port = serve.port();
            ASSERT_NE(port, 0) << serve.err();
            std::vector<Connection> held;
            for (int i = 0; i < 20; ++i) held.emplace_back(port);
            held.back().send("GET /api/state HTTP/1.1\r\n");   // mid-request
            EXPECT_LT(serve.stop_with(signal), kPromptly) << name << ", serving";
            EXPECT_EQ(serve.code(), 0) << name;
            EXPECT_NE(serve.err().find("stopped serving"), std::string::npos) << serve.err();
        }
        {
            // With SIGTERM, --record: busy before serving began, so nothing
            // was recorded and no .partial is left; the older file stays.
            const fs::path record = dir / "busy.csv";
            std::ofstream(record) << "an older recording\n";
            std::vector<std::string> args = {(fs::path(FIXTURE_DIR) / "hostile_load_loop.gau").string(), "--library-dir",
                                             big.string(), "--timeout", "60", "--port", "0"};
            if (signal == SIGTERM) args.insert(args.end(), {"--record", record.string()});
            Serve serve(args, dir);
            // Busy once it has read the large file a few times over.
            const auto deadline = Clock::now() + 10s;
            std::uintmax_t read = 0;
            while (read < (64u << 20) && Clock::now() < deadline && !serve.ended(0ms)) {
                std::ifstream io("/proc/" + std::to_string(serve.pid()) + "/io");
                std::string key;
                for (std::uintmax_t value; io >> key >> value;)
                    if (key == "rchar:") read = value;
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_GE(read, 64u << 20) << serve.err();
            EXPECT_LT(serve.stop_with(signal), kPromptly) << name << ", runner busy";
            EXPECT_EQ(serve.code(), 0) << name << ": " << serve.err();
            EXPECT_NE(serve.err().find("stopped serving"), std::string::npos) << serve.err();
            if (signal == SIGTERM) {
                EXPECT_FALSE(fs::exists(dir / "busy.csv.partial"));
                EXPECT_FALSE(fs::exists(dir / "busy.actions.partial"));
                EXPECT_EQ(slurp(record), "an older recording\n");
            }
        }
    }
}

// A panel picture that is a FIFO: serve either refuses it at once (exit 2),
// or, while its runner waits for a writer that never comes, a signal still
// ends it within a second.
TEST(ServeCommand, APictureThatIsAFifoNeverHoldsItUp) {
    const fs::path dir = scratch("fifo");
    ASSERT_EQ(mkfifo((dir / "pic.bmp").c_str(), 0644), 0);
    std::ofstream(dir / "panel.cfg") << "[Window00]\nsize_mm=200,140\nfile=pic.bmp\n"
                                        "gauge00=QV_VornGenerWng!QV_VornGenerWng, 0, 0\n";
    Serve serve({(dir / "panel.cfg").string(), "--module-dir", DIST_DIR, "--library-dir", dir.string(), "--port", "0"},
                dir);
    // Waiting in the FIFO's open (its kernel wait channel), or ended.
    const auto blocked = [&] {
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(serve.pid()) + "/task"))
            if (slurp(task.path() / "wchan").find("wait_for_partner") != std::string::npos) return true;
        return false;
    };
    const auto deadline = Clock::now() + 5s;
    while (!serve.ended(0ms) && !blocked() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (serve.ended(0ms)) {
        EXPECT_EQ(serve.code(), 2) << serve.err();
        return;
    }
    ASSERT_TRUE(blocked()) << "neither refused nor waiting on the FIFO";
    EXPECT_LT(serve.stop_with(SIGTERM), kPromptly);
    EXPECT_EQ(serve.code(), 0);
}

// ---------------------------------------------------------------- --record

std::optional<Reply> post(int port, const std::string& path, const std::string& body) {
    return ask(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
}

std::optional<Reply> get(int port, const std::string& path) {
    return ask(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

// A number field of the state ("applied", "cycle").
std::uint64_t state_number(int port, const std::string& field) {
    const auto r = get(port, "/api/state");
    std::smatch m;
    if (!r || !std::regex_search(r->body, m, std::regex("\"" + field + "\":(\\d+)"))) return 0;
    return std::stoull(m[1]);
}

// The example gauge alone, its tokens and events files beside it.
fs::path example_gauge(const fs::path& dir) {
    for (const char* f : {"ExampleControls.gau", "tokens.toml", "events.toml"})
        fs::copy_file(fs::path(DIST_DIR) / "examples" / f, dir / f, fs::copy_options::overwrite_existing);
    fs::create_directories(dir / "nolibs");
    return dir / "ExampleControls.gau";
}

// The time of a timeline's last row, to the millisecond below it.
std::string last_row_time(const std::string& csv) {
    std::string last;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#' && line.find_first_not_of(' ') != std::string::npos) last = line;
    const double t = std::stod(last.substr(0, last.find(',')));
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::floor(t * 1000.0) / 1000.0);
    return text;
}

TEST(ServeCommand, ARecordingKilledHalfWayReplaysToThePictureItShowed) {
    const fs::path dir = scratch("record-killed");
    const fs::path gauge = example_gauge(dir);
    const fs::path record = dir / "session.csv";
    std::ofstream(record) << "an older recording\n";
    std::vector<std::uint8_t> shown;
    {
        Serve serve({gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0", "--record",
                     record.string()},
                    dir);
        const int port = serve.port();
        ASSERT_NE(port, 0) << serve.err();
        // The needle's token, the switch clicked (its event turns 901 on),
        // a failure switched on and off, and 901 set back off by hand.
        ASSERT_EQ(post(port, "/api/set", R"({"token": 902, "value": "12.5"})")->status, 200);
        ASSERT_EQ(post(port, "/api/pointer", R"({"action": "left_press", "x": 40, "y": 54})")->status, 200);
        ASSERT_EQ(post(port, "/api/pointer", R"({"action": "left_release", "x": 40, "y": 54})")->status, 200);
        ASSERT_EQ(post(port, "/api/fail", R"({"key": 17, "on": true})")->status, 200);
        ASSERT_EQ(post(port, "/api/set", R"({"token": 903, "value": "nan"})")->status, 200);
        const auto last = post(port, "/api/set", R"({"token": 902, "value": "30"})");
        ASSERT_TRUE(last);
        const std::uint64_t request = std::stoull(last->body.substr(last->body.find(':') + 1));
        const auto deadline = Clock::now() + 5s;
        while (state_number(port, "applied") < request && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_GE(state_number(port, "applied"), request);
        // Idle cycles after, until the timeline has a row of its own past
        // the last input's cycle (one comes once a second), so that a frame
        // at its last row shows every input; then the picture, then the kill.
        const double after = double(state_number(port, "cycle") + 2) / 18.0;
        const fs::path partial = dir / "session.csv.partial";
        while (std::stod(last_row_time(slurp(partial))) < after && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(std::stod(last_row_time(slurp(partial))), after);
        const auto frame = get(port, "/api/frame");
        ASSERT_TRUE(frame && frame->status == 200);
        shown.assign(frame->body.begin(), frame->body.end());
        EXPECT_EQ(slurp(record), "an older recording\n") << "the old file stays until the end";
        kill(serve.pid(), SIGKILL);
        ASSERT_TRUE(serve.ended(5000ms));
    }
    EXPECT_EQ(slurp(record), "an older recording\n");
    const fs::path timeline = dir / "session.csv.partial", actions = dir / "session.actions.partial";
    ASSERT_TRUE(fs::exists(timeline) && fs::exists(actions));
    const std::string csv = slurp(timeline);
    EXPECT_NE(csv.find("\ntime,"), std::string::npos) << csv;
    const std::string steps = slurp(actions);
    for (const char* step : {" click 40 54 left_press @0\n", " click 40 54 left_release @0\n", " fail 17\n", " set 903=nan\n"})
        EXPECT_NE(steps.find(step), std::string::npos) << step << " in\n" << steps;

    // The files replay as they are, to the picture the page showed.
    const auto replayed = support::run_command(
        std::string(PANELHOST_EXE) + " replay " + gauge.string() + " --library-dir " + (dir / "nolibs").string() +
        " --timeline " + timeline.string() + " --actions " + actions.string() + " --frames " + (dir / "frames").string() +
        " --at " + last_row_time(csv) + " 2>&1");
    ASSERT_EQ(replayed.code, 0) << replayed.out;
    // Every action ran: the token changes no column carries (902, 903), the
    // press and the release, the failure.
    EXPECT_NE(replayed.out.find("0 faults; 6 actions run"), std::string::npos) << replayed.out;
    EXPECT_EQ(replayed.out.find("did not run"), std::string::npos) << replayed.out;
    const fs::path png = *fs::directory_iterator(dir / "frames");
    auto picture = panelhost::render::read_png(png);
    ASSERT_TRUE(picture) << picture.error().message;
    std::vector<std::uint8_t> pixels(picture->pixels.size() * 4);
    std::memcpy(pixels.data(), picture->pixels.data(), pixels.size());
    EXPECT_TRUE(pixels == shown) << "the replayed frame differs from the one the page showed";

    // What the killed session left is never written over: a new session
    // is refused until it is moved.
    Serve again({gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0", "--record", record.string()}, dir);
    ASSERT_TRUE(again.ended(5000ms));
    EXPECT_EQ(again.code(), 2);
    EXPECT_NE(again.err().find("session.csv.partial is there already"), std::string::npos) << again.err();
    EXPECT_EQ(slurp(timeline), csv);
}

TEST(ServeCommand, ARecordingEndedCleanlyTakesTheOldOnesPlace) {
    const fs::path dir = scratch("record-ended");
    const fs::path gauge = example_gauge(dir);
    const fs::path record = dir / "flight";   // no .csv: the actions file is flight.actions
    std::ofstream(record) << "an older recording\n";
    {
        Serve serve({gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0", "--record",
                     record.string(), "--set", "902=3"},
                    dir);
        const int port = serve.port();
        ASSERT_NE(port, 0) << serve.err();
        ASSERT_EQ(post(port, "/api/set", R"({"token": 902, "value": "7"})")->status, 200);
        const auto deadline = Clock::now() + 5s;
        while (state_number(port, "cycle") < 10 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_LT(serve.stop_with(SIGTERM), kPromptly);
        EXPECT_EQ(serve.code(), 0) << serve.err();
        EXPECT_NE(serve.err().find("recorded the session in"), std::string::npos) << serve.err();
    }
    EXPECT_FALSE(fs::exists(dir / "flight.partial"));
    EXPECT_FALSE(fs::exists(dir / "flight.actions.partial"));
    const std::string csv = slurp(record);
    EXPECT_NE(csv.find("\ntime,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n0,"), std::string::npos) << "the first row holds --set's values: " << csv;
    EXPECT_NE(csv.find(",7"), std::string::npos) << csv;
    ASSERT_TRUE(fs::exists(dir / "flight.actions"));
    const auto replayed = support::run_command(std::string(PANELHOST_EXE) + " replay " + gauge.string() +
                                               " --library-dir " + (dir / "nolibs").string() + " --timeline " +
                                               record.string() + " --actions " + (dir / "flight.actions").string() + " 2>&1");
    EXPECT_EQ(replayed.code, 0) << replayed.out;
}

TEST(ServeCommand, ARecordingIsNeverWrittenOverAnInput) {
    const fs::path dir = scratch("record-clash");
    const fs::path gauge = example_gauge(dir);
    // A tokens file named as the actions file beside the recording would be.
    fs::copy_file(dir / "tokens.toml", dir / "names.actions");
    const struct {
        fs::path record;
        std::string message;
    } cases[] = {
        {gauge, "--record " + gauge.string() + ": the same file as the module"},
        {dir / "tokens.toml", "the same file as the tokens file"},
        {dir / "names.csv", "names.actions: the same file as the tokens file"},
        {dir, "it is a folder"},
        {"", "an empty path names no file"},
    };
    for (const auto& c : cases) {
        Serve serve({gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0", "--tokens",
                     (c.record == dir / "names.csv" ? dir / "names.actions" : dir / "tokens.toml").string(), "--record",
                     c.record.string()},
                    dir);
        ASSERT_TRUE(serve.ended(5000ms)) << c.record;
        EXPECT_EQ(serve.code(), 2) << c.record;
        EXPECT_NE(serve.err().find(c.message), std::string::npos) << c.record << ": " << serve.err();
    }
    // A serve that never serves (its module does not load) leaves no
    // recording behind.
    std::ofstream(dir / "broken.gau") << "MZ";
    Serve broken({(dir / "broken.gau").string(), "--port", "0", "--record", (dir / "never.csv").string()}, dir);
    ASSERT_TRUE(broken.ended(5000ms));
    EXPECT_EQ(broken.code(), 1) << broken.err();
    EXPECT_FALSE(fs::exists(dir / "never.csv"));
    EXPECT_EQ(fs::file_size(gauge), fs::file_size(fs::path(DIST_DIR) / "examples" / "ExampleControls.gau"));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

// A flight to play is read and checked whole before serving: what cannot
// be played is exit 2, naming the file.
TEST(ServeCommand, AFlightThatCannotBePlayedIsRefusedBeforeServing) {
    const fs::path dir = scratch("play-refused");
    const fs::path gauge = example_gauge(dir);
    std::ofstream(dir / "flight.csv") << "time,switch\n0,0\n1,1\n";
    std::ofstream(dir / "bad.csv") << "time,switch\n0,0\n0,1\n";
    std::ofstream(dir / "far.actions") << "0.5 click 1 1 @3\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--actions", (dir / "far.actions").string()}, "--actions goes with --timeline FILE"},
        {{"--timeline", (dir / "bad.csv").string()}, "bad.csv: row 3, column 1 (time): time \"0\" does not come after"},
        {{"--timeline", (dir / "flight.csv").string(), "--actions", (dir / "far.actions").string()},
         "far.actions: line 1 (click): there is no gauge @3 (the window has 1, @0 to @0)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Serve serve(args, dir);
        ASSERT_TRUE(serve.ended(5000ms)) << c.message;
        EXPECT_EQ(serve.code(), 2) << c.message;
        EXPECT_NE(serve.err().find(c.message), std::string::npos) << c.message << ": " << serve.err();
    }
}

}  // namespace

// A flight played live with --record: what the flight set and the actions
// it ran are in the recording, which replays.
TEST(ServeCommand, APlayedFlightIsRecorded) {
    const fs::path dir = scratch("play-recorded");
    const fs::path gauge = example_gauge(dir);
    std::ofstream(dir / "flight.csv") << "time,switch\n0,0\n0.3,1\n0.6,0\n";
    std::ofstream(dir / "flight.actions") << "0.4 fail 17\n";
    const fs::path record = dir / "session.csv";
    {
        Serve serve({gauge.string(), "--library-dir", (dir / "nolibs").string(), "--port", "0", "--timeline",
                     (dir / "flight.csv").string(), "--actions", (dir / "flight.actions").string(), "--record",
                     record.string()},
                    dir);
        const int port = serve.port();
        ASSERT_NE(port, 0) << serve.err();
        // Until the flight has played to its end and paused there.
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            const auto r = get(port, "/api/state");
            if (r && r->body.find("\"playing\":false") != std::string::npos) break;
            ASSERT_LT(Clock::now(), deadline) << "the flight never ended";
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LT(serve.stop_with(SIGTERM), kPromptly);
        EXPECT_EQ(serve.code(), 0) << serve.err();
    }
    const std::string csv = slurp(record), actions = slurp(dir / "session.actions");
    auto timeline = panelhost::timeline::Timeline::parse(csv, "session.csv", {});
    ASSERT_TRUE(timeline) << timeline.error().message;
    // The switch (901) went 0, 1, 0 as the flight said.
    const auto column = std::find_if(timeline->columns().begin(), timeline->columns().end(),
                                     [](const auto& c) { return c.token == 901; });
    ASSERT_NE(column, timeline->columns().end()) << csv;
    EXPECT_EQ(column->values, (std::vector<double>{0.0, 1.0, 0.0})) << csv;
    EXPECT_NE(actions.find(" fail 17\n"), std::string::npos) << actions;
    const auto replayed = support::run_command(std::string(PANELHOST_EXE) + " replay " + gauge.string() +
                                               " --library-dir " + (dir / "nolibs").string() + " --timeline " +
                                               record.string() + " --actions " + (dir / "session.actions").string() +
                                               " 2>&1");
    EXPECT_EQ(replayed.code, 0) << replayed.out;
    EXPECT_NE(replayed.out.find("1 actions run"), std::string::npos) << replayed.out;
}

// A stop that cannot wait for the runner (stuck in a click handler that
// loops, after serving began): the recording takes its names as it is, to
// the last cycle run, and replays as far as it goes.
TEST(ServeCommand, ARecordingIsFinishedWhenTheRunnerCannotBeWaitedFor) {
    const fs::path dir = scratch("record-stuck");
    fs::create_directories(dir / "nolibs");
    const fs::path record = dir / "stuck.csv";
    std::ofstream(record) << "an older recording\n";
    Serve serve({(fs::path(FIXTURE_DIR) / "hostile_click_loop.gau").string(), "--library-dir", (dir / "nolibs").string(),
                 "--budget", "10000000000", "--timeout", "60", "--port", "0", "--record", record.string()},
                dir);
    const int port = serve.port();
    ASSERT_NE(port, 0) << serve.err();
    const auto deadline = Clock::now() + 5s;
    while (state_number(port, "cycle") < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(post(port, "/api/pointer", R"({"action": "left_press", "x": 5, "y": 5})")->status, 200);
    std::this_thread::sleep_for(300ms);   // the runner takes it within a cycle, and loops
    EXPECT_LT(serve.stop_with(SIGTERM), kPromptly);
    EXPECT_EQ(serve.code(), 0) << serve.err();
    EXPECT_NE(serve.err().find("engine did not stop in time"), std::string::npos) << serve.err();
    EXPECT_NE(serve.err().find("recorded the session, to the last cycle run, in"), std::string::npos) << serve.err();
    EXPECT_FALSE(fs::exists(dir / "stuck.csv.partial"));
    EXPECT_FALSE(fs::exists(dir / "stuck.actions.partial"));
    const auto timeline = panelhost::timeline::Timeline::parse(slurp(record), "stuck.csv", {});
    EXPECT_TRUE(timeline) << timeline.error().message;
    EXPECT_GE(timeline->times().size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "stuck.actions"));
}
