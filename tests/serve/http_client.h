// A raw HTTP/1.1 client over a real socket on 127.0.0.1, for the server's
// tests: it sends bytes exactly as given (duplicate headers, NULs, bodies
// that never end) and reads answers within a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace serve_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;
    std::string head;   // status line and header fields
    std::string body;

    // A header field's value ("" when absent); names are case-insensitive.
    std::string header(std::string_view name) const {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string_view line(head.data() + at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
            const std::size_t colon = line.find(':');
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
            at = end;
        }
        return {};
    }
};

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)) {}

    bool connected() const { return fd_ >= 0; }

    // Sends all of `bytes` within `limit`; false when the server closed or
    // stopped reading.
    bool send(std::string_view bytes, std::chrono::milliseconds limit = 2000ms) {
        const auto deadline = Clock::now() + limit;
        while (!bytes.empty()) {
            if (!wait(POLLOUT, deadline)) return false;
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer within `limit` (an interim "100 Continue" is one),
    // or nothing when the connection closed or the time ran out first.
    // `head_only`: the answer to a HEAD request, whose body is not sent.
    std::optional<Reply> answer(std::chrono::milliseconds limit = 2000ms, bool head_only = false) {
        const auto deadline = Clock::now() + limit;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        Reply r;
        r.head = in_.substr(0, end);
        in_.erase(0, end + 4);
        if (r.head.size() < 12 || !r.head.starts_with("HTTP/1.")) return std::nullopt;
        r.status = std::stoi(r.head.substr(9, 3));
        const std::string length = r.header("Content-Length");
        const std::size_t size = head_only || length.empty() ? 0 : std::stoul(length);
        while (in_.size() < size)
            if (!fill(deadline)) return std::nullopt;
        r.body = in_.substr(0, size);
        in_.erase(0, size);
        return r;
    }

    // Whether the server closes the connection within `limit` (what it
    // sends before is dropped).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (!wait(POLLIN, deadline)) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }

private:
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    bool fill(Clock::time_point deadline) {
        if (!wait(POLLIN, deadline)) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string in_;
};

// One request on a connection of its own, and its answer.
inline std::optional<Reply> ask(int port, std::string_view request, std::chrono::milliseconds limit = 2000ms) {
    Connection c(port);
    if (!c.send(request, limit)) return std::nullopt;
    return c.answer(limit);
}

}  // namespace serve_test
