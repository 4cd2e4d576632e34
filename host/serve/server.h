// The HTTP side of `panelhost serve` (Boost.Beast on Boost.Asio): the page's
// files from the binary, the runner's snapshots as JSON and raw RGBA, and
// token changes posted to the runner.
//
//   GET  /                 the page (index.html, app.js, style.css)
//   GET  /api/state        JSON: tokens, gauges with elements, tooltips and
//                          faults, trace tail, frame and request numbers
//   GET  /api/frame        the picture: width * height RGBA bytes, straight
//                          alpha; X-Width, X-Height, X-Frame, X-Applied
//   POST /api/set          {"token": 752, "value": "28"} (JSON; any value
//                          `--set` takes, "nan", "inf", "-inf", "-0"
//                          included) -> {"request": N}
//   POST /api/pointer      {"action": "left_press", "x": 40, "y": 54} (window
//                          pixels) or {"action": "gone"} -> {"request": N};
//                          the state's "pointer" says what came of it
//   POST /api/fail         {"key": 17, "on": true} -> {"request": N}
//
// Every request comes from an untrusted local client. The server listens on
// 127.0.0.1 alone and owns its port (no other socket may share it); it
// answers only to its own name (one Host header, exactly 127.0.0.1:PORT or
// localhost:PORT: no other site reaches it through a name of its own), and
// takes token changes only from its own page (an Origin, when sent, must be
// this server's). Each connection is bounded in what it may send (kLimits)
// and in how long it may take, and the page's token changes, pointer
// actions and failure switches in how many a second (429 beyond); one thread serves every connection without
// blocking, so idle or slow clients cost a connection each and never hold
// up the page. Refusals are JSON: {"error": "..."}.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "serve/runner.h"

namespace panelhost::serve {

struct ServerLimits {
    std::size_t header_bytes = 8 * 1024;    // request line and header fields together (431; 414 for the line)
    std::size_t body_bytes = 4 * 1024;      // a request body, chunked or not (413)
    std::size_t connections = 256;          // open at once; more wait in the listen queue
    std::chrono::milliseconds idle{5000};   // a kept-alive connection waits this long for its next request
    std::chrono::milliseconds header{3000}; // from a request's first byte to the end of its header
    std::chrono::milliseconds body{3000};   // to read a body once its header is in
    std::chrono::milliseconds write{10000}; // to send one answer
    // Token changes, pointer actions and failure switches taken a second,
    // all clients and all three together (429 beyond; a burst of as many is
    // taken at once).
    std::size_t actions_per_second = 100;
};

inline constexpr ServerLimits kLimits{};

class Server {
public:
    explicit Server(Runner& runner, ServerLimits limits = kLimits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port (0: a free port) for this server alone. The
    // port, or the error (input: "port 8080 on 127.0.0.1 is in use (try
    // --port 0 for a free one)").
    Result<int> bind(int port);
    // Serves in the calling thread until stop() (from any thread).
    void listen();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace panelhost::serve
