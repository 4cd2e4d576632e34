#include "serve/server.h"

#include <httplib.h>

#include "panel/token_store.h"
#include "serve/page_assets.h"

namespace panelhost::serve {

using trace::Json;

struct Server::Impl {
    Engine& engine;
    httplib::Server http;
    int port = 0;

    explicit Impl(Engine& e) : engine(e) {}

    bool allowed_host(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }

    static void headers(httplib::Response& res) {
        // The page loads nothing but its own files.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                       "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
    }

    void routes() {
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            headers(res);
            if (!allowed_host(req)) {
                res.status = 403;
                res.set_content("this server answers only to 127.0.0.1:" + std::to_string(port) + "\n",
                                "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        for (const Asset& asset : page_assets()) {
            const auto serve = [asset](const httplib::Request&, httplib::Response& res) {
                res.set_content(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size(),
                                std::string(asset.type).c_str());
            };
            http.Get(std::string(asset.path), serve);
            if (asset.path == "/index.html") http.Get("/", serve);
        }
        http.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            auto snap = engine.snapshot();
            if (!snap) {
                res.status = 503;
                return;
            }
            res.set_content(snap->state.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
        });
        http.Get("/api/frame", [this](const httplib::Request&, httplib::Response& res) {
            auto snap = engine.snapshot();
            if (!snap || !snap->rgba) {
                res.status = 503;
                return;
            }
            res.set_header("X-Width", std::to_string(snap->width));
            res.set_header("X-Height", std::to_string(snap->height));
            res.set_header("X-Frame", std::to_string(snap->frame));
            res.set_header("X-Applied", std::to_string(snap->applied));
            res.set_content(reinterpret_cast<const char*>(snap->rgba->data()), snap->rgba->size(),
                            "application/octet-stream");
        });
        http.Post("/api/set", [this](const httplib::Request& req, httplib::Response& res) {
            // JSON only: a form on another site cannot send it without
            // asking first, and this server never says yes.
            const auto bad = [&](const std::string& why) {
                res.status = 400;
                res.set_content(Json{{"error", why}}.dump(), "application/json");
            };
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
                return bad("expected application/json");
            const Json body = Json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("token") || !body["token"].is_number_unsigned() ||
                body["token"].get<std::uint64_t>() > 0xFFFFFFFFu || !body.contains("value") || !body["value"].is_string())
                return bad("expected {\"token\": N, \"value\": \"TEXT\"}");
            auto value = panel::parse_value(body["value"].get<std::string>());
            if (!value) return bad(value.error().message);
            const auto id = engine.post(body["token"].get<std::uint32_t>(), *value);
            res.set_content(Json{{"request", id}}.dump(), "application/json");
        });
    }
};

Server::Server(Engine& engine) : impl_(std::make_unique<Impl>(engine)) { impl_->routes(); }

Server::~Server() = default;

std::expected<int, std::string> Server::bind(int port) {
    if (port == 0) {
        const int p = impl_->http.bind_to_any_port("127.0.0.1");
        if (p <= 0) return std::unexpected("cannot bind 127.0.0.1 to a free port");
        impl_->port = p;
    } else {
        if (!impl_->http.bind_to_port("127.0.0.1", port))
            return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port) + " (in use?)");
        impl_->port = port;
    }
    return impl_->port;
}

void Server::listen() { impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

}  // namespace panelhost::serve
