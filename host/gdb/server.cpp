#include "gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "gdb/packet.h"
#include "gdb/session.h"

namespace panelhost::gdb {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from the socket at a time.
constexpr std::size_t kReadChunk = 4096;
// How often a running target's connection is looked at for Ctrl-C.
constexpr auto kInterruptPoll = std::chrono::milliseconds(10);
// Packets gdb sends while the target runs (it should send none but 0x03)
// are kept for after the stop, up to this many; later ones are dropped.
constexpr std::size_t kMaxQueued = 16;
// A reply gdb keeps refusing ('-') is sent again at most this many times.
constexpr int kMaxResends = 8;

// The bytes from one debugger, cut into events.
class Input {
public:
    explicit Input(int fd) : fd_(fd) {}

    // The next event of what has been read; nothing when all is used up.
    std::optional<Event> next() {
        std::string_view rest = std::string_view(buffer_).substr(used_);
        auto event = reader_.next(rest);
        used_ = buffer_.size() - rest.size();
        return event;
    }

    // Reads what the socket has, waiting up to `timeout` (negative: for
    // as long as it takes). False when the peer has gone.
    bool fill(int timeout_ms) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return false;
        if (ready == 0) return true;
        buffer_.resize(kReadChunk);
        ssize_t n;
        do {
            n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            buffer_.clear();
            used_ = 0;
            return false;
        }
        buffer_.resize(static_cast<std::size_t>(n));
        used_ = 0;
        return true;
    }

    bool empty() const { return used_ >= buffer_.size(); }

private:
    int fd_;
    PacketReader reader_;
    std::string buffer_;
    std::size_t used_ = 0;
};

// What a running target asks: has the debugger interrupted, or gone?
class ConnectionInterrupt final : public Interrupt {
public:
    ConnectionInterrupt(Input& input, std::deque<Event>& queued) : input_(input), queued_(queued) {}

    bool requested() override {
        if (requested_) return true;
        auto now = Clock::now();
        if (now - last_poll_ < kInterruptPoll) return false;
        last_poll_ = now;
        if (input_.empty() && !input_.fill(0)) {
            gone_ = requested_ = true;
            return true;
        }
        while (auto event = input_.next()) {
            if (event->kind == Event::Kind::interrupt) {
                requested_ = true;
            } else if (event->kind != Event::Kind::ack && queued_.size() < kMaxQueued) {
                queued_.push_back(std::move(*event));
            }
        }
        return requested_;
    }

    // Ready for the next resume: the interrupt it answered is spent.
    void rearm() {
        requested_ = false;
        last_poll_ = {};
    }
    bool gone() const { return gone_; }

private:
    Input& input_;
    std::deque<Event>& queued_;
    Clock::time_point last_poll_{};
    bool requested_ = false;
    bool gone_ = false;
};

std::string errno_text(int error) { return std::strerror(error); }

Ending ending_of(Session::Next next) {
    switch (next) {
    case Session::Next::detached: return Ending::detached;
    case Session::Next::killed: return Ending::killed;
    case Session::Next::exited: return Ending::exited;
    case Session::Next::go_on: break;
    }
    return Ending::disconnected;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
    auto deadline = Clock::now() + kSendTimeout;
    while (!bytes.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<Listener> Listener::open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorKind::internal, "cannot make a socket (" + errno_text(errno) + ")");
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        int error = errno;
        ::close(fd);
        return fail(ErrorKind::usage,
                    "cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + errno_text(error) + ")");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return Listener(fd, ntohs(address.sin_port));
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return fail(ErrorKind::state, "the debugger port is closed");
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return fail(ErrorKind::internal, "cannot wait for a debugger (" + errno_text(errno) + ")");
    if (ready <= 0) return std::optional<Connection>{};
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return std::optional<Connection>{};
        return fail(ErrorKind::internal, "cannot accept the debugger (" + errno_text(errno) + ")");
    }
    // Replies are small and each waits on the one before: send them at once.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::optional<Connection>(Connection(fd));
}

std::string_view to_string(Ending ending) {
    switch (ending) {
    case Ending::detached: return "detached";
    case Ending::killed: return "killed";
    case Ending::exited: return "exited";
    case Ending::disconnected: return "disconnected";
    }
    return "?";
}

Ending serve(Connection& connection, Target& target) {
    Session session(target);
    Input input(connection.fd());
    std::deque<Event> queued;
    ConnectionInterrupt interrupt(input, queued);
    std::string last_reply;
    int resends = 0;
    bool over = false;   // the run ended or was killed: nothing to leave running

    // The debugger is gone: the run goes on by itself, as after 'D'.
    auto gone = [&] {
        if (!over) target.detach();
        return Ending::disconnected;
    };
    auto reply = [&](std::string_view payload) {
        last_reply = frame(payload);
        resends = 0;
        return connection.send(last_reply);
    };

    while (true) {
        std::optional<Event> event;
        if (!queued.empty()) {
            event = std::move(queued.front());
            queued.pop_front();
        } else {
            event = input.next();
        }
        if (!event) {
            if (!input.fill(-1)) return gone();
            continue;
        }
        bool acks = !session.no_ack();
        switch (event->kind) {
        case Event::Kind::ack:
            resends = 0;
            break;
        case Event::Kind::nack:
            if (acks && !last_reply.empty() && resends < kMaxResends) {
                ++resends;
                if (!connection.send(last_reply)) return gone();
            }
            break;
        case Event::Kind::interrupt:
            break;   // the target is stopped already; its stop reply went out
        case Event::Kind::bad_checksum:
            if (!(acks ? connection.send("-") : reply("E01"))) return gone();
            break;
        case Event::Kind::too_long:
            if ((acks && !connection.send("+")) || !reply("E01")) return gone();
            break;
        case Event::Kind::packet: {
            if (acks && !connection.send("+")) return gone();
            interrupt.rearm();
            Session::Reply answer = session.handle(event->payload, interrupt);
            // Once detached, killed or exited, the session is over whatever
            // becomes of the reply.
            if (answer.next != Session::Next::go_on) over = true;
            if (interrupt.gone() || (answer.payload && !reply(*answer.payload)))
                return over ? ending_of(answer.next) : gone();
            if (over) return ending_of(answer.next);
            break;
        }
        }
    }
}

}  // namespace panelhost::gdb
