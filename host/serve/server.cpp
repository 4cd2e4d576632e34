#include "serve/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gauge/records.h>

#include "base/strings.h"
#include "panel/token_store.h"
#include "records/names.h"
#include "serve/page_assets.h"

namespace panelhost::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using json::Json;

namespace {

// What a request gets back, decided before its body (if any) is read.
struct Answer {
    http::status status = http::status::ok;
    std::string_view type = "application/json";
    std::string text;                          // an owned body, or
    std::span<const char> bytes;               // bytes kept alive by `keep`
    std::shared_ptr<const void> keep;
    std::vector<std::pair<std::string, std::string>> headers;
    bool read_body = false;                    // read the body, then take_body()
    std::string_view post;                     // which POST the body is for: its path
    bool close = false;                        // close the connection after answering
};

Answer refuse(http::status status, std::string_view why, bool close = false) {
    Answer a;
    a.status = status;
    a.text = json::dump(Json{{"error", why}});
    a.close = close;
    return a;
}

// RFC 3986's host [":" port]: an IP literal in brackets, or a name of
// unreserved characters, sub-delimiters and %HH escapes.
bool host_grammar(std::string_view host) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    };
    std::size_t i = 0;
    if (!host.empty() && host[0] == '[') {
        const auto end = host.find(']');
        if (end == std::string_view::npos || end == 1) return false;
        for (char c : host.substr(1, end - 1))
            if (!name_char(c) && c != ':') return false;
        i = end + 1;
    } else {
        while (i < host.size() && host[i] != ':') {
            if (host[i] == '%') {
                if (i + 2 >= host.size() || !hex(host[i + 1]) || !hex(host[i + 2])) return false;
                i += 3;
            } else if (name_char(host[i])) {
                ++i;
            } else {
                return false;
            }
        }
    }
    if (i == host.size()) return true;
    if (host[i] != ':') return false;
    for (char c : host.substr(i + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A request that breaks HTTP's grammar (as opposed to one cut short).
bool malformed(error_code ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
    const auto e = static_cast<http::error>(ec.value());
    return e >= http::error::bad_line_ending && e <= http::error::bad_obs_fold;
}

// The server's state, shared by its connections; every part of it is used
// on the server's one thread.
struct Shared {
    Runner& runner;
    const ServerLimits limits;
    int port = 0;
    // Declared before the io_context: the sessions it still holds when it
    // is destroyed read these on their way out.
    bool stopping = false;
    std::size_t open = 0;
    bool accepting = false;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    // The page's state changes (token changes, pointer actions, failure
    // switches), as a bucket of tokens: `actions_per_second` of them,
    // refilled at that rate.
    mutable double bucket = 0.0;
    mutable std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();

    Shared(Runner& e, ServerLimits l) : runner(e), limits(l), bucket(double(l.actions_per_second)) {}
    ~Shared() { stopping = true; }

    void accept();
    void closed() {
        --open;
        if (!stopping && !accepting) accept();
    }

    bool own_host(std::string_view host) const {
        const std::string p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }
    bool own_origin(std::string_view origin) const {
        const std::string p = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
    }

    // Takes one action from the bucket; false when it is empty.
    bool take_action() const {
        const auto now = std::chrono::steady_clock::now();
        const double rate = double(limits.actions_per_second);
        bucket = std::min(rate, bucket + std::chrono::duration<double>(now - refilled).count() * rate);
        refilled = now;
        if (bucket < 1.0) return false;
        bucket -= 1.0;
        return true;
    }

    // Whom the request is from and where it goes: a refusal, or the answer
    // (for a POST, that its body is to be read).
    Answer route(const http::request<http::string_body>& req, bool has_body) const {
        const auto hosts = req.count(http::field::host);
        if (hosts != 1) return refuse(http::status::bad_request, hosts ? "more than one Host header" : "no Host header", true);
        const std::string_view host = req[http::field::host];
        if (!host_grammar(host)) return refuse(http::status::bad_request, "a Host header that is no host name", true);
        if (!own_host(host))
            return refuse(http::status::forbidden, "this server answers only to 127.0.0.1:" + std::to_string(port), has_body);

        std::string_view path = req.target();
        path = path.substr(0, path.find('?'));
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        const auto wrong_method = [&](const char* allow) {
            Answer a = refuse(http::status::method_not_allowed, std::string("use ") + allow, has_body);
            a.headers.emplace_back("Allow", allow);
            return a;
        };

        if (path == "/api/record/timeline.csv" || path == "/api/record/session.actions") return recording(path, get, has_body);
        if (path == "/api/set" || path == "/api/pointer" || path == "/api/fail" || path == "/api/record" ||
            path == "/api/playback") {
            if (req.method() != http::verb::post) return wrong_method("POST");
            // A state change comes from this server's own page, or from a
            // client that is no browser (which sends no Origin).
            const auto origins = req.count(http::field::origin);
            if (origins > 1 || (origins == 1 && !own_origin(req[http::field::origin])))
                return refuse(http::status::forbidden,
                              std::string(path == "/api/set"      ? "token changes"
                                          : path == "/api/fail"   ? "failure switches"
                                          : path == "/api/record" ? "recorder switches"
                                          : path == "/api/playback" ? "playback controls"
                                                                  : "pointer actions") +
                                  " are taken from this server's own page only",
                              has_body);
            // JSON only: a form on another site cannot send it without
            // asking first, and this server never says yes.
            if (!req[http::field::content_type].starts_with("application/json"))
                return refuse(http::status::bad_request, "expected application/json", has_body);
            // Each state change is queued for the runner, and a pointer
            // action or a failure switch costs guest calls: the page may
            // send so many a second, all kinds together, and no more.
            if (!take_action()) {
                Answer a = refuse(http::status::too_many_requests,
                                  "too many token changes, pointer actions, failure switches, recorder and player controls: at most " +
                                      std::to_string(limits.actions_per_second) + " a second",
                                  has_body);
                a.headers.emplace_back("Retry-After", "1");
                return a;
            }
            Answer a;
            a.read_body = true;
            a.post = path == "/api/set"      ? "/api/set"
                     : path == "/api/fail"   ? "/api/fail"
                     : path == "/api/record" ? "/api/record"
                     : path == "/api/playback" ? "/api/playback"
                                             : "/api/pointer";
            return a;
        }
        if (path == "/api/state" || path == "/api/frame") {
            if (!get) return wrong_method("GET, HEAD");
            auto snap = runner.snapshot();
            if (!snap || (path == "/api/frame" && !snap->rgba))
                return refuse(http::status::service_unavailable, "no picture yet", has_body);
            Answer a;
            if (path == "/api/state") {
                if (runner.held()) {
                    State held = snap->state;
                    held.paused = true;
                    a.text = json::dump(to_json(held));
                } else {
                    a.text = json::dump(to_json(snap->state));
                }
            } else {
                a.type = "application/octet-stream";
                a.bytes = {reinterpret_cast<const char*>(snap->rgba->data()), snap->rgba->size()};
                a.headers = {{"X-Width", std::to_string(snap->state.width)},
                             {"X-Height", std::to_string(snap->state.height)},
                             {"X-Frame", std::to_string(snap->state.frame)},
                             {"X-Applied", std::to_string(snap->state.applied)}};
                a.keep = snap;
            }
            a.close = has_body;
            return a;
        }
        // "/" is the page; "/favicon.ico", where browsers look for an icon
        // unasked, is the page's icon.
        const std::string_view file = path == "/" ? "/index.html" : path == "/favicon.ico" ? "/favicon.svg" : path;
        for (const Asset& asset : page_assets()) {
            if (file != asset.path) continue;
            if (!get) return wrong_method("GET, HEAD");
            Answer a;
            a.type = asset.type;
            a.bytes = {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()};
            a.close = has_body;
            return a;
        }
        return refuse(http::status::not_found, "no such page", has_body);
    }

    // The page recorder's last finished recording, as a file to save.
    Answer recording(std::string_view path, bool get, bool has_body) const {
        if (!get) {
            Answer a = refuse(http::status::method_not_allowed, "use GET, HEAD", has_body);
            a.headers.emplace_back("Allow", "GET, HEAD");
            return a;
        }
        auto record = runner.page_record();
        if (!record) return refuse(http::status::not_found, "no recording yet: start and stop the recorder first", has_body);
        const bool timeline = path == "/api/record/timeline.csv";
        const std::string& text = timeline ? record->timeline : record->actions;
        Answer a;
        a.type = timeline ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
        a.bytes = {text.data(), text.size()};
        a.keep = record;
        a.headers.emplace_back("Content-Disposition", "attachment; filename=\"session-" + std::to_string(record->number) +
                                                           (timeline ? ".csv\"" : ".actions\""));
        a.close = has_body;
        return a;
    }

    // POST /api/record's body: {"on": true|false}.
    Answer switch_recorder(const std::string& body) const {
        const Json request = Json::parse(body, nullptr, false);
        if (!request.is_object() || request.size() != 1 || !request.contains("on") || !request["on"].is_boolean())
            return refuse(http::status::bad_request, "expected {\"on\": true or false}");
        return posted(runner.post_record(request["on"].get<bool>()));
    }

    // POST /api/playback's body: one of {"playing": true|false},
    // {"position": SECONDS} (clamped to the flight) and {"speed": X}.
    Answer playback(const std::string& body) const {
        const auto snap = runner.snapshot();
        if (!snap || !snap->state.playback)
            return refuse(http::status::not_found, "no flight is played here: serve --timeline FILE plays one");
        const Json request = Json::parse(body, nullptr, false);
        const auto usage = [] {
            return refuse(http::status::bad_request,
                          "expected one of {\"playing\": true or false}, {\"position\": SECONDS} and {\"speed\": "
                          "0.1 to 16}");
        };
        if (!request.is_object() || request.size() != 1) return usage();
        PlaybackPost change;
        const auto number = [&](const char* key, double low, double high) -> std::optional<double> {
            if (!request[key].is_number()) return std::nullopt;
            const double v = request[key].get<double>();
            if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
            return v;
        };
        if (request.contains("playing") && request["playing"].is_boolean()) {
            change.playing = request["playing"].get<bool>();
        } else if (request.contains("position")) {
            change.position = number("position", 0.0, 1e6);
            if (!change.position) return usage();
        } else if (request.contains("speed")) {
            change.speed = number("speed", 0.1, 16.0);
            if (!change.speed) return usage();
        } else {
            return usage();
        }
        return posted(runner.post_playback(change));
    }

    // A POST's body, for the path route() gave.
    Answer take_body(std::string_view post, const std::string& body) const {
        if (post == "/api/playback") return playback(body);
        if (post == "/api/record") return switch_recorder(body);
        if (post == "/api/pointer") return pointer(body);
        if (post == "/api/fail") return switch_failure(body);
        return set_token(body);
    }

    // POST /api/pointer's body: {"action": "left_press", "x": X, "y": Y}
    // (window pixels, whole numbers within the host's bound), or
    // {"action": "gone"} when the pointer left the picture.
    Answer pointer(const std::string& body) const {
        const Json request = Json::parse(body, nullptr, false);
        const auto usage = [] {
            return refuse(http::status::bad_request,
                          "expected {\"action\": NAME, \"x\": X, \"y\": Y} (whole numbers from -" +
                              std::to_string(gauge::kMaxMouseCoordinate) + " to " +
                              std::to_string(gauge::kMaxMouseCoordinate) + ") or {\"action\": \"gone\"}");
        };
        if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) return usage();
        const std::string name = request["action"].get<std::string>();
        if (name == "gone" && request.size() == 1)
            return posted(runner.post_pointer_gone());
        const std::uint32_t action = records::mouse_action_named(name);
        if (action == 0 || action == gauge::kMouseLeave)
            return refuse(http::status::bad_request,
                          "unknown pointer action: expected one of left_press, left_release, right_press, "
                          "right_release, middle_press, middle_release, double_click, drag, wheel_up, wheel_down, "
                          "move, or gone");
        const auto coordinate = [&](const char* key) -> std::optional<int> {
            if (!request.contains(key) || !request[key].is_number_integer()) return std::nullopt;
            if (request[key].is_number_unsigned() && request[key].get<std::uint64_t>() > std::uint64_t(gauge::kMaxMouseCoordinate))
                return std::nullopt;
            const auto v = request[key].get<std::int64_t>();
            if (v < -gauge::kMaxMouseCoordinate || v > gauge::kMaxMouseCoordinate) return std::nullopt;
            return static_cast<int>(v);
        };
        const auto x = coordinate("x"), y = coordinate("y");
        if (!x || !y || request.size() != 3) return usage();
        return posted(runner.post_pointer(action, *x, *y));
    }

    // POST /api/fail's body: {"key": N, "on": true|false}.
    Answer switch_failure(const std::string& body) const {
        const Json request = Json::parse(body, nullptr, false);
        if (!request.is_object() || request.size() != 2 || !request.contains("key") || !request["key"].is_number_unsigned() ||
            request["key"].get<std::uint64_t>() == 0 || request["key"].get<std::uint64_t>() > 0xFFFFFFFFu ||
            !request.contains("on") || !request["on"].is_boolean())
            return refuse(http::status::bad_request, "expected {\"key\": 1 to 4294967295, \"on\": true or false}");
        return posted(runner.post_failure(request["key"].get<std::uint32_t>(), request["on"].get<bool>()));
    }

    static Answer posted(std::uint64_t request) {
        Answer a;
        a.text = json::dump(Json{{"request", request}});
        return a;
    }

    // POST /api/set's body: {"token": N, "value": "TEXT"}.
    Answer set_token(const std::string& body) const {
        const Json request = Json::parse(body, nullptr, false);
        if (!request.is_object() || !request.contains("token") || !request["token"].is_number_unsigned() ||
            request["token"].get<std::uint64_t>() > 0xFFFFFFFFu || !request.contains("value") || !request["value"].is_string())
            return refuse(http::status::bad_request, "expected {\"token\": N, \"value\": \"TEXT\"}");
        auto value = panel::parse_value(request["value"].get<std::string>());
        if (!value) return refuse(http::status::bad_request, value.error().message);
        Answer a;
        a.text = json::dump(Json{{"request", runner.post(request["token"].get<std::uint32_t>(), *value)}});
        return a;
    }
};

// One connection: requests read one after the other, each within the
// limits; every wait has its deadline (beast::tcp_stream closes the socket
// when it passes).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Shared& server)
        : server_(server), stream_(std::move(socket)), buffer_(2 * server.limits.header_bytes) {}
    ~Session() { server_.closed(); }

    void start() { next_request(); }

private:
    // Waits for the first bytes of the next request (the keep-alive wait),
    // unless they are here already.
    void next_request() {
        if (buffer_.size() > 0) return read_header();
        stream_.expires_after(server_.limits.idle);
        stream_.async_read_some(buffer_.prepare(buffer_.max_size() - buffer_.size()),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->stop();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
        // The body's size is judged once the request is known to be wanted
        // (on_header); until then none of it is read. (No limit here would
        // be boost::none, which Beast 1.74 compares as below every length.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(server_.limits.header);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            // Still in the request line: the parser has no target yet.
            const bool line = parser_->get().target().empty();
            return answer(line ? refuse(http::status::uri_too_long, "request line over " + std::to_string(server_.limits.header_bytes) + " bytes", true)
                               : refuse(http::status::request_header_fields_too_large,
                                        "request header over " + std::to_string(server_.limits.header_bytes) + " bytes", true));
        }
        if (malformed(ec))
            return answer(refuse(http::status::bad_request, "malformed request: " + ec.message(), true));
        if (ec) return stop();   // closed, timed out, or broken

        const auto& req = parser_->get();
        head_ = req.method() == http::verb::head;
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        Answer a = server_.route(req, !parser_->is_done());
        if (!a.read_body) return answer(std::move(a));
        if (const auto length = parser_->content_length(); length && *length > server_.limits.body_bytes)
            return answer(refuse(http::status::payload_too_large, body_too_large(), true));
        post_ = a.post;
        if (parser_->is_done()) return answer(server_.take_body(post_, parser_->get().body()));
        parser_->body_limit(server_.limits.body_bytes);   // chunks are counted as they come
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            continue_.emplace(http::status::continue_, version_);
            stream_.expires_after(server_.limits.write);
            return http::async_write(stream_, *continue_, [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->stop();
                self->read_body();
            });
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(server_.limits.body);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec == http::error::body_limit)
                return self->answer(refuse(http::status::payload_too_large, self->body_too_large(), true));
            if (malformed(ec))
                return self->answer(refuse(http::status::bad_request, "malformed body: " + ec.message(), true));
            if (ec) return self->stop();
            self->answer(self->server_.take_body(self->post_, self->parser_->get().body()));
        });
    }

    std::string body_too_large() const { return "request body over " + std::to_string(server_.limits.body_bytes) + " bytes"; }

    void answer(Answer a) {
        answer_ = std::move(a);
        const bool keep = keep_alive_ && !answer_.close;
        auto& res = response_;
        res = {};
        res.version(version_ == 10 ? 10 : 11);
        res.result(answer_.status);
        res.set(http::field::content_type, answer_.type);
        // The page loads nothing but its own files.
        res.set("Content-Security-Policy",
                "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
        res.set("X-Content-Type-Options", "nosniff");
        res.set(http::field::cache_control, "no-store");
        for (const auto& [name, value] : answer_.headers) res.set(name, value);
        res.body() = answer_.text.empty() ? answer_.bytes : std::span<const char>(answer_.text);
        res.prepare_payload();
        if (head_) res.body() = {};
        res.keep_alive(keep);
        stream_.expires_after(server_.limits.write);
        http::async_write(stream_, res, [self = shared_from_this(), keep](error_code ec, std::size_t) {
            if (ec) return self->stop();
            self->answer_ = {};
            self->head_ = false;
            if (keep) return self->next_request();
            self->linger();
        });
    }

    // Closing with unread bytes would reset the connection, and the client
    // could lose the answer; so the sending side is shut and what the client
    // still sends is read and dropped (never kept) for a second at most.
    void linger() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }
    void drain() {
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->stop();
            self->drain();
        });
    }

    void stop() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Shared& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string_view post_;   // the POST whose body is being read
    std::optional<http::response<http::empty_body>> continue_;
    http::response<http::span_body<const char>> response_;
    Answer answer_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool head_ = false;
    std::array<char, 4096> scratch_{};
};

// Accepts while fewer than the limit of connections are open; the next one
// waits in the listen queue until one closes.
void Shared::accept() {
    if (stopping || open >= limits.connections) {
        accepting = false;
        return;
    }
    accepting = true;
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        accepting = false;
        if (ec == asio::error::operation_aborted || stopping) return;
        if (ec) {   // out of file descriptors, or a connection gone before it was taken
            accepting = true;
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](error_code e) {
                accepting = false;
                if (!e) accept();
            });
            return;
        }
        ++open;
        std::make_shared<Session>(std::move(socket), *this)->start();
        accept();
    });
}

}  // namespace

struct Server::Impl {
    Shared shared;
    Impl(Runner& runner, ServerLimits limits) : shared(runner, limits) {}
};

Server::Server(Runner& runner, ServerLimits limits) : impl_(std::make_unique<Impl>(runner, limits)) {}

Server::~Server() = default;

Result<int> Server::bind(int port) {
    auto& acceptor = impl_->shared.acceptor;
    const tcp::endpoint where(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    const std::string name = "127.0.0.1:" + std::to_string(port);
    error_code ec;
    acceptor.open(where.protocol(), ec);
    if (ec) return fail(ErrorKind::input, name + ": cannot open a socket: " + ec.message());
    // SO_REUSEADDR only: a restart binds past the last run's closing
    // connections, but never beside a socket that listens on the port (Linux
    // refuses that without SO_REUSEPORT on both, which is never set here).
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close();
        if (ec == asio::error::address_in_use) return fail(ErrorKind::input, port_in_use(port, "--port"));
        if (ec == asio::error::access_denied) return fail(ErrorKind::input, name + ": port not allowed (below 1024?)");
        return fail(ErrorKind::input, name + ": cannot listen: " + ec.message());
    }
    impl_->shared.port = acceptor.local_endpoint().port();
    return impl_->shared.port;
}

void Server::listen() {
    impl_->shared.accept();
    for (;;) {
        try {
            impl_->shared.io.run();
            return;
        } catch (const std::exception&) {
            // A handler threw (out of memory): its connection is gone, the
            // others go on.
        }
    }
}

void Server::stop() { impl_->shared.io.stop(); }

}  // namespace panelhost::serve
