// The HTTP side of `panelhost serve` (cpp-httplib): the page's files from
// the binary, the engine's snapshots as JSON and raw RGBA, and token changes
// posted to the engine. Bound to 127.0.0.1 only; a request whose Host header
// is not this server (127.0.0.1:PORT or localhost:PORT) is refused, so no
// other site can reach it through a name of its own (DNS rebinding).
//
//   GET  /                 the page (index.html, app.js, style.css)
//   GET  /api/state        JSON: tokens, gauges with elements, tooltips and
//                          faults, trace tail, frame and request numbers
//   GET  /api/frame        the picture: width * height RGBA bytes, straight
//                          alpha; X-Width, X-Height, X-Frame, X-Applied
//   POST /api/set          {"token": 752, "value": "28"} (JSON; any value
//                          `--set` takes, "nan", "inf", "-inf", "-0"
//                          included) -> {"request": N}
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serve/engine.h"

namespace panelhost::serve {

class Server {
public:
    explicit Server(Engine& engine);
    ~Server();

    // Binds 127.0.0.1:port (0: a free port). The port, or an error message.
    std::expected<int, std::string> bind(int port);
    // Serves until stop() (from any thread).
    void listen();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace panelhost::serve
