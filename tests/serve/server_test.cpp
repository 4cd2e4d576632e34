// The server of `panelhost serve` over real sockets on 127.0.0.1, in this
// process: a runner with the generator lamp, the server on a free port.
// One table of requests, each sent as raw bytes, and what each gets; then
// the limits: bodies, headers, idle and slow clients, deadlines.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "http_client.h"
#include "serve/runner.h"
#include "serve/server.h"
#include "timeline/timeline.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory aside (256 MiB by default) before reuse,
// which the peak-memory tests below would count as the server's; a small
// quarantine keeps their figure about the server.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace fs = std::filesystem;
using namespace serve_test;
using namespace std::string_literals;
using panelhost::serve::Runner;
using panelhost::serve::Server;
using panelhost::serve::ServerLimits;

namespace {

// A runner and its server, serving until destroyed.
class Served {
public:
    explicit Served(ServerLimits limits = panelhost::serve::kLimits,
                    const std::function<void(panelhost::serve::Source&)>& adjust = {}) {
        const fs::path no_libs = fs::temp_directory_path() / ("serve-tests-" + std::to_string(::getpid()));
        fs::create_directories(no_libs);
        panelhost::serve::Source source;
        source.file = fs::path(DIST_DIR) / "QV_VornGenerWng.gau";
        source.options.library_dir = no_libs;
        if (adjust) adjust(source);
        runner_ = std::make_unique<Runner>(std::move(source));
        if (auto r = runner_->start(); !r) {
            error_ = r.error().message;
            return;
        }
        server_ = std::make_unique<Server>(*runner_, limits);
        auto bound = server_->bind(0);
        if (!bound) {
            error_ = bound.error().message;
            return;
        }
        port = *bound;
        thread_ = std::thread([this] { server_->listen(); });
    }
    ~Served() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        runner_->stop();
    }

    int port = 0;
    std::string error_;

private:
    std::unique_ptr<Runner> runner_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// Placeholders in a request: {P} this server's port, {Q} another port.
std::string fill(std::string text, int port) {
    for (const auto& [key, value] : {std::pair{"{P}", std::to_string(port)}, std::pair{"{Q}", std::to_string(port + 1)}})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 3, value);
    return text;
}

std::string post_set(std::string_view extra_headers, std::string_view body,
                     std::string_view type = "application/json") {
    return "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: " + std::string(type) + "\r\n" +
           std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { served = new Served(); }
    static void TearDownTestSuite() {
        delete served;
        served = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(served->error_.empty()) << served->error_; }
    static Served* served;
};
Served* ServerTest::served = nullptr;

struct Case {
    const char* name;
    std::string request;   // {P}: the server's port
    int status;
    const char* says = ""; // in the answer's body
};

TEST_F(ServerTest, EachRequestGetsItsAnswer) {
    const std::string kGet = "GET / HTTP/1.1\r\n";
    const Case cases[] = {
        // Whom it answers: its own name alone, once, well formed.
        {"own address", kGet + "Host: 127.0.0.1:{P}\r\n\r\n", 200},
        {"own name", kGet + "Host: localhost:{P}\r\n\r\n", 200},
        {"another name", kGet + "Host: evil.example\r\n\r\n", 403, "answers only to 127.0.0.1:"},
        {"another name, this port", kGet + "Host: evil.example:{P}\r\n\r\n", 403},
        {"a name that starts like its own", kGet + "Host: localhost.evil.example:{P}\r\n\r\n", 403},
        {"own address, another port", kGet + "Host: 127.0.0.1:{Q}\r\n\r\n", 403},
        {"own address, no port", kGet + "Host: 127.0.0.1\r\n\r\n", 403},
        {"own name in capitals", kGet + "Host: LOCALHOST:{P}\r\n\r\n", 403},
        {"two Host headers, the good one first", kGet + "Host: 127.0.0.1:{P}\r\nHost: evil.example\r\n\r\n", 400,
         "more than one Host"},
        {"two good Host headers", kGet + "Host: 127.0.0.1:{P}\r\nHost: 127.0.0.1:{P}\r\n\r\n", 400},
        {"no Host header", kGet + "\r\n", 400, "no Host"},
        {"a NUL after the good name", kGet + "Host: 127.0.0.1:{P}\0evil\r\n\r\n"s, 400},
        {"a space inside the Host", kGet + "Host: 127.0.0.1:{P} evil\r\n\r\n", 400},
        {"a byte past ASCII in the Host", kGet + "Host: 127.0.0.1:{P}\xff\r\n\r\n", 400, "no host name"},
        {"user information in the Host", kGet + "Host: evil@127.0.0.1:{P}\r\n\r\n", 400},
        {"a port that is no number", kGet + "Host: 127.0.0.1:{P}x\r\n\r\n", 400},
        // What it serves, and how.
        {"the page's script", "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 200},
        {"a query is ignored", "GET /api/state?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 200},
        {"no such page", "GET /etc/passwd HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 404},
        {"a path out of the page", "GET /../index.html HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 404},
        {"state changes only by POST", "GET /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 405},
        {"the state is only read", "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 0\r\n\r\n", 405},
        {"no other method", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 405},
        {"a request line that is no HTTP", "HELLO\r\n\r\n", 400, "malformed"},
        {"a length and chunks both",
         "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        // Token changes: JSON, values as --set takes them, from its own page.
        {"a token change", post_set("", R"({"token":566,"value":"-0"})"), 200, "request"},
        {"from its own page", post_set("Origin: http://127.0.0.1:{P}\r\n", R"({"token":566,"value":"1"})"), 200},
        {"from its own page by name", post_set("Origin: http://localhost:{P}\r\n", R"({"token":566,"value":"1"})"), 200},
        {"from another site", post_set("Origin: http://evil.example\r\n", R"({"token":566,"value":"1"})"), 403,
         "own page only"},
        {"from a page with no origin", post_set("Origin: null\r\n", R"({"token":566,"value":"1"})"), 403},
        {"from its address, another port", post_set("Origin: http://127.0.0.1:{Q}\r\n", R"({"token":566,"value":"1"})"),
         403},
        {"two origins", post_set("Origin: http://127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:{P}\r\n", R"({"token":566,"value":"1"})"),
         403},
        {"not JSON", post_set("", R"({"token":566,"value":"1"})", "text/plain"), 400, "application/json"},
        {"a form", post_set("", "token=566&value=1", "application/x-www-form-urlencoded"), 400},
        {"a value --set does not take", post_set("", R"({"token":566,"value":"abc"})"), 400, "abc"},
        {"a negative token", post_set("", R"({"token":-1,"value":"1"})"), 400, "expected {"},
        {"a token past 32 bits", post_set("", R"({"token":4294967296,"value":"1"})"), 400},
    };
    for (const Case& c : cases) {
        const auto reply = ask(served->port, fill(c.request, served->port));
        ASSERT_TRUE(reply) << c.name << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
        EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.name << ": " << reply->body;
        // The page loads nothing from elsewhere, and nothing is cached.
        EXPECT_NE(reply->header("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << c.name;
        EXPECT_EQ(reply->header("Cache-Control"), "no-store") << c.name;
    }
}

std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n" +
           std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void expect_answers(int port, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const auto reply = ask(port, fill(c.request, port));
        ASSERT_TRUE(reply) << c.name << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
        EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.name << ": " << reply->body;
    }
}

// The page's recorder: switched by JSON from its own page, its files given
// once a recording has ended, as downloads.
TEST_F(ServerTest, TheRecorderIsSwitchedAndItsFilesDownloaded) {
    const std::string timeline = "GET /api/record/timeline.csv HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n";
    expect_answers(served->port, {
        {"no recording yet", timeline, 404, "no recording yet"},
        {"the files are only read", post("/api/record/timeline.csv", "{}"), 405},
        {"not a switch", post("/api/record", R"({"on":"yes"})"), 400, "true or false}"},
        {"more than a switch", post("/api/record", R"({"on":true,"x":1})"), 400},
        {"from another site", post("/api/record", R"({"on":true})", "Origin: http://evil.example\r\n"), 403,
         "recorder switches are taken from this server's own page only"},
        {"no flight is played", post("/api/playback", R"({"playing":true})"), 404, "serve --timeline"},
        {"start", post("/api/record", R"({"on":true})"), 200, "request"},
        {"a token change", post_set("", R"({"token":566,"value":"1"})"), 200},
        {"stop", post("/api/record", R"({"on":false})"), 200, "request"},
    });
    std::optional<Reply> csv;
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        csv = ask(served->port, fill(timeline, served->port));
        if (csv && csv->status == 200) break;
    }
    ASSERT_TRUE(csv && csv->status == 200);
    EXPECT_EQ(csv->header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->header("Content-Disposition"), "attachment; filename=\"session-1.csv\"");
    EXPECT_NE(csv->body.find("\ntime,566"), std::string::npos) << csv->body;
    const auto actions = ask(served->port, fill("GET /api/record/session.actions HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served->port));
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->status, 200);
    EXPECT_EQ(actions->header("Content-Disposition"), "attachment; filename=\"session-1.actions\"");
}

// The played flight's controls: one of three forms, each bounded.
TEST(ServerPlayback, ControlsAreOneOfThreeFormsWithinBounds) {
    auto flight = panelhost::timeline::Timeline::parse("time,566\n0,0\n2,1\n", "flight.csv", {});
    ASSERT_TRUE(flight);
    Served served(panelhost::serve::kLimits, [&](panelhost::serve::Source& source) {
        source.timeline = std::make_shared<const panelhost::timeline::Timeline>(std::move(*flight));
    });
    ASSERT_TRUE(served.error_.empty()) << served.error_;
    expect_answers(served.port, {
        {"pause", post("/api/playback", R"({"playing":false})"), 200, "request"},
        {"seek", post("/api/playback", R"({"position":1.5})"), 200},
        {"seek beyond the end (clamped)", post("/api/playback", R"({"position":99})"), 200},
        {"speed", post("/api/playback", R"({"speed":4})"), 200},
        {"speed too high", post("/api/playback", R"({"speed":17})"), 400, "0.1 to 16"},
        {"speed zero", post("/api/playback", R"({"speed":0})"), 400},
        {"a position before 0", post("/api/playback", R"({"position":-1})"), 400},
        {"a position as text", post("/api/playback", R"({"position":"1"})"), 400},
        {"two at once", post("/api/playback", R"({"playing":true,"speed":2})"), 400},
        {"nothing", post("/api/playback", "{}"), 400},
        {"from another site", post("/api/playback", R"({"playing":true})", "Origin: http://evil.example\r\n"), 403},
    });
    // The seek past the end stands at the end, paused.
    std::optional<Reply> state;
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        state = ask(served.port, fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served.port));
        if (state && state->body.find(R"("position":2.0)") != std::string::npos) break;
    }
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find(R"("playback":{"start":0.0,"end":2.0,"position":2.0,"playing":false,"speed":4.0,"actions_run":0,"actions":0})"),
              std::string::npos)
        << state->body;
}

TEST_F(ServerTest, AConnectionIsKeptAliveAndTakesRequestsInTurn) {
    Connection c(served->port);
    const std::string get = fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served->port);
    // Two requests in one write: two answers, in order.
    ASSERT_TRUE(c.send(get + fill("HEAD /style.css HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served->port)));
    const auto state = c.answer();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->body.front(), '{');
    const auto head = c.answer(2000ms, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_NE(head->header("Content-Length"), "0");
    ASSERT_TRUE(c.send(get));
    EXPECT_EQ(c.answer()->status, 200);
}

TEST_F(ServerTest, TheFrameIsTheWholePicture) {
    const auto reply =
        ask(served->port, fill("GET /api/frame HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served->port));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("X-Width"), "128");
    EXPECT_EQ(reply->header("X-Height"), "128");
    EXPECT_EQ(reply->body.size(), 128u * 128u * 4u);
}

TEST_F(ServerTest, ABodyIsReadAfterContinue) {
    Connection c(served->port);
    const std::string body = R"({"token":566,"value":"0"})";
    ASSERT_TRUE(c.send(fill("POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
                            "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                            served->port)));
    const auto go_on = c.answer();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(c.send(body));
    const auto done = c.answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
}

// A body is read only for a request that is wanted, and too much is
// refused as soon as it shows: a body's length from its header, a chunked
// body once it passes the limit, a request line or header once it passes
// its limit. The connection is closed after the answer.
TEST_F(ServerTest, TooMuchIsRefusedBeforeItIsRead) {
    const std::string big = "Content-Length: 268435456\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"a 256 MiB body", "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n" + big, 413},
        {"a 256 MiB body to no page", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + big, 404},
        {"a 256 MiB body from elsewhere", "POST /api/set HTTP/1.1\r\nHost: evil.example\r\n" + big, 403},
        {"a 256 MiB body to the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + big, 200},
        {"a body just over 4 KiB",
         "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n",
         413},
        {"chunks past 4 KiB",
         "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1000\r\n" + std::string(4096, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n",
         413},
        {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", 414},
        {"a request line that never ends", "GET /" + std::string(20000, 'a'), 414},
        {"a header over 8 KiB", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
        {"many small header lines", [] {
             std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n";
             for (int i = 0; i < 1000; ++i) r += "X-" + std::to_string(i) + ": 1\r\n";
             return r;
         }(), 431},
    };
    for (const auto& c : cases) {
        Connection conn(served->port);
        // Unsent body bytes are never waited for: the answer comes first.
        conn.send(fill(c.request, served->port));
        const auto reply = conn.answer();
        ASSERT_TRUE(reply) << c.name << ": no answer";
        EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
        EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        EXPECT_TRUE(conn.closed_within(3000ms)) << c.name;
    }
}

// The peak of this process's resident memory, in MiB.
std::size_t peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    for (std::size_t kib; status >> key;)
        if (key == "VmHWM:" && status >> kib) return kib / 1024;
    return 0;
}

// A client that sends a 256 MiB chunked body whatever it is told: the
// server answers once the body passes its limit and drops the rest as it
// comes, keeping none of it.
TEST_F(ServerTest, ABodyThatGoesOnIsNeverKept) {
    const std::size_t before = peak_mib();
    Connection c(served->port);
    ASSERT_TRUE(c.send(fill("POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n",
                            served->port)));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (int mib = 0; mib < 256 && c.send(chunk, 3000ms); ++mib) {}
    const auto reply = c.answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    // Kept whole, the body alone would take 256 MiB; what the sanitizers
    // keep of freed reads, some tens.
    EXPECT_LT(peak_mib(), before + 128) << "MiB at the peak, from " << before;
}

// Idle connections and clients that send their header a line at a time cost
// a connection each, never the page: the state still answers at once.
TEST_F(ServerTest, IdleAndSlowClientsLeaveThePageAnswering) {
    std::vector<Connection> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(served->port);
        ASSERT_TRUE(idle.back().connected());
    }
    std::vector<Connection> slow;
    for (int i = 0; i < 16; ++i) {
        slow.emplace_back(served->port);
        ASSERT_TRUE(slow.back().send(fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n", served->port)));
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 16; ++i) slow[i].send("X-Slow-" + std::to_string(round) + ": 1\r\n");
        const auto reply =
            ask(served->port, fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served->port), 2000ms);
        ASSERT_TRUE(reply) << "no answer within 2 s";
        EXPECT_EQ(reply->status, 200);
    }
}

// The deadlines, with a server whose limits are short: an idle connection
// is closed after its keep-alive wait, a header sent a line at a time after
// the header's deadline, a body that stalls after the body's; connections
// over the limit wait in the listen queue until one closes.
TEST(ServerDeadlines, SlowAndIdleClientsAreClosed) {
    ServerLimits limits;
    limits.idle = 300ms;
    limits.header = 600ms;
    limits.body = 300ms;
    limits.connections = 4;
    Served served(limits);
    ASSERT_TRUE(served.error_.empty()) << served.error_;

    Connection idle(served.port);
    EXPECT_TRUE(idle.closed_within(2000ms)) << "idle";

    Connection slow(served.port);
    ASSERT_TRUE(slow.send(fill("GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n", served.port)));
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        slow.send("X-Slow: 1\r\n");
        closed = slow.closed_within(100ms);   // a line every 100 ms, each in time
    }
    EXPECT_TRUE(closed) << "a header a line at a time";

    Connection stalled(served.port);
    ASSERT_TRUE(stalled.send(fill("POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 30\r\n\r\n{\"token\":",
                                  served.port)));
    EXPECT_TRUE(stalled.closed_within(2000ms)) << "a body that stalls";

    std::vector<Connection> full;
    for (int i = 0; i < 4; ++i) full.emplace_back(served.port);
    const auto reply = ask(served.port, fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served.port), 3000ms);
    ASSERT_TRUE(reply) << "the fifth connection is never served";
    EXPECT_EQ(reply->status, 200);
}

// The cap on open connections: with two open, a third is not taken (its
// request waits in the listen queue, unanswered) until one of them closes.
TEST(ServerDeadlines, AConnectionOverTheCapWaitsUntilOneCloses) {
    ServerLimits limits;
    limits.connections = 2;
    Served served(limits);
    ASSERT_TRUE(served.error_.empty()) << served.error_;
    const std::string get = fill("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", served.port);

    std::optional<Connection> first(served.port);
    Connection second(served.port);
    for (Connection* c : {&*first, &second}) {   // both taken, and kept alive
        ASSERT_TRUE(c->send(get));
        const auto reply = c->answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    Connection third(served.port);
    ASSERT_TRUE(third.send(get));
    EXPECT_FALSE(third.answer(500ms)) << "a third connection is served beside two open ones";

    first.reset();
    const auto reply = third.answer(3000ms);
    ASSERT_TRUE(reply) << "the third connection is not served once one closed";
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
