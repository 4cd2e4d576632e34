/*
 * Serves the gdb remote protocol over TCP on the loopback interface. Listener accepts connections
 * but keeps each one waiting until its first byte shows the protocol, closing silent or foreign
 * ones and recording why. Connection owns a socket and sends under a deadline. Stub pairs a
 * connection with a Session: on each stop, stopped() sends the stop reply and serve() handles
 * packets until a command lets the target run. While the target runs, interrupted() polls for 0x03
 * and queues other packets for the next stop; exited() sends the final reply and closes.
 */
#include "gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/strings.h"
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
        // The reader consumes from a view of the unread bytes; used_ records how far it got. A
        // partial packet lives inside reader_, not in buffer_.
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
        // A failed poll is treated like a peer that has gone.
        if (ready < 0) return false;
        // On timeout, nothing is read and the buffer is left as it was.
        if (ready == 0) return true;
        buffer_.resize(kReadChunk);
        ssize_t n;
        do {
            n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        // recv returning 0 is the peer's orderly shutdown.
        if (n <= 0) {
            buffer_.clear();
            used_ = 0;
            return false;
        }
        // The buffer is replaced, not appended to, so fill must only be called once every byte has
        // been taken by next(). serve() and interrupted() both call it only then.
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

std::string errno_text(int error) { return std::strerror(error); }

// What a refused connection began with, as far as its first line, for the
// message (escaped where it is printed).
std::string first_line(std::string_view bytes) {
    // find_first_of gives npos when there is no line break, and min clamps that to the whole text:
    // "GET / HTTP/1.1\r\n..." yields "GET / HTTP/1.1".
    return std::string(bytes.substr(0, std::min(bytes.find_first_of("\r\n"), bytes.size())));
}

std::string seconds_text(std::chrono::milliseconds span) {
    const auto ms = span.count();
    // 2000 ms prints "2 s", and 1500 ms prints "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}


}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The socket this object already holds is closed first, so it is not leaked.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
    // One deadline covers the whole message, not each partial send.
    auto deadline = Clock::now() + kSendTimeout;
    while (!bytes.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT keeps the call from
        // blocking past the poll. A short send loops with the rest of the bytes.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Any first byte gdb sends is one of these: an ack, a nack, a packet start, or an interrupt.
bool begins_the_protocol(char first) { return first == '+' || first == '-' || first == '$' || first == '\x03'; }

Result<Listener> Listener::open(std::uint16_t port, std::chrono::milliseconds first_byte_timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorKind::internal, "cannot make a socket (" + errno_text(errno) + ")");
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only local clients can connect, with a backlog of one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return fail(ErrorKind::usage, port_in_use(port, "--gdb"));
        return fail(ErrorKind::usage,
                    "cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + errno_text(error) + ")");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return Listener(fd, ntohs(address.sin_port), first_byte_timeout);
}

// The moved-from listener's fd becomes -1, so its destructor closes nothing.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      first_byte_timeout_(other.first_byte_timeout_),
      waiting_(std::move(other.waiting_)),
      refusals_(std::move(other.refusals_)),
      untold_(other.untold_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        first_byte_timeout_ = other.first_byte_timeout_;
        waiting_ = std::move(other.waiting_);
        refusals_ = std::move(other.refusals_);
        untold_ = other.untold_;
    }
    return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    waiting_.clear();
}

// At most kMaxRefusalsTold reasons are kept; the rest are only counted.
void Listener::refused(std::string why) {
    if (refusals_.size() < kMaxRefusalsTold)
        refusals_.push_back(std::move(why));
    else
        ++untold_;
}

std::vector<std::string> Listener::take_refusals() {
    // The refusals that were only counted become a single summary line.
    if (untold_ > 0) refusals_.push_back(std::to_string(std::exchange(untold_, 0)) + " more connections were closed");
    return std::exchange(refusals_, {});
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return fail(ErrorKind::state, "the debugger port is closed");
    const auto until = Clock::now() + timeout;
    while (true) {
        auto now = Clock::now();
        // Those that stayed silent too long go.
        std::erase_if(waiting_, [&](const Waiting& w) {
            if (w.deadline > now) return false;
            refused("a connection sent nothing in " + seconds_text(first_byte_timeout_));
            return true;
        });
        // Index 0 is the listening socket, and index i+1 is waiting_[i]; the loop below relies on
        // this pairing.
        std::vector<pollfd> polled{{.fd = fd_, .events = POLLIN, .revents = 0}};
        auto wake = until;
        for (const Waiting& w : waiting_) {
            polled.push_back({.fd = w.connection.fd(), .events = POLLIN, .revents = 0});
            wake = std::min(wake, w.deadline);
        }
        // Sleeps until the earlier of the caller's deadline and the first waiting connection's
        // deadline. The wait is rounded up so poll does not wake just before either, and capped at
        // 60 s so it fits an int; the loop then re-checks.
        const auto wait = std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
        int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(wait, 60'000)));
        // An EINTR falls through to the deadline check and another round.
        if (ready < 0 && errno != EINTR)
            return fail(ErrorKind::internal, "cannot wait for a debugger (" + errno_text(errno) + ")");
        if (ready > 0) {
            // The first byte of each waiting connection that has one, looked
            // at and left in place: the protocol's, and it is the debugger.
            std::optional<Connection> debugger;
            std::vector<Waiting> still;
            for (std::size_t i = 0; i < waiting_.size(); ++i) {
                Waiting& w = waiting_[i];
                // Once a debugger is found, the other connections keep waiting for a later
                // accept().
                if (debugger || polled[i + 1].revents == 0) {
                    still.push_back(std::move(w));
                    continue;
                }
                char bytes[64];
                ssize_t n;
                do {
                    // MSG_PEEK leaves the bytes in the socket, so Input later reads gdb's first
                    // packet whole.
                    n = ::recv(w.connection.fd(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
                } while (n < 0 && errno == EINTR);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    still.push_back(std::move(w));
                } else if (n > 0 && begins_the_protocol(bytes[0])) {
                    debugger = std::move(w.connection);
                } else if (n > 0) {
                    refused("a connection that does not speak the gdb remote protocol was closed (it began \"" +
                                        first_line(std::string_view(bytes, static_cast<std::size_t>(n))) + "\")");
                }
                // n == 0 or an error: it went away before it spoke.
            }
            waiting_ = std::move(still);
            if (debugger) {
                // Replies are small and each waits on the one before: send them at once.
                int on = 1;
                ::setsockopt(debugger->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                return debugger;
            }
            // A new connection is accepted only after the waiting ones have been looked at.
            if (polled[0].revents & POLLIN) {
                int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // EINTR, EAGAIN and ECONNABORTED are passing conditions and are only skipped.
                if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                    return fail(ErrorKind::internal, "cannot accept the debugger (" + errno_text(errno) + ")");
                if (fd >= 0) {
                    // When the list is full, the oldest waiting connection gives way.
                    if (waiting_.size() >= kMaxWaiting) {
                        refused("a connection that had sent nothing gave way to a newer one (" +
                                            std::to_string(kMaxWaiting) + " waited at once)");
                        waiting_.erase(waiting_.begin());
                    }
                    waiting_.push_back({Connection(fd), Clock::now() + first_byte_timeout_});
                }
            }
        }
        // A timeout gives an empty result, not an error; connections still waiting stay in
        // waiting_ for the next call.
        if (Clock::now() >= until) return std::optional<Connection>{};
    }
}

std::string_view to_string(Ending ending) {
    switch (ending) {
    case Ending::attached: return "attached";
    case Ending::detached: return "detached";
    case Ending::killed: return "killed";
    case Ending::exited: return "exited";
    case Ending::disconnected: return "disconnected";
    }
    // Returned for a value outside the enum's named cases.
    return "?";
}

struct Stub::State {
    State(Connection c, Target& t) : connection(std::move(c)), session(t), input(connection.fd()) {}

    Connection connection;
    Session session;
    Input input;
    std::deque<Event> queued;   // packets that came while the target ran
    // The last framed reply, sent again on a '-'.
    std::string last_reply;
    int resends = 0;
    Ending ending = Ending::attached;
    bool running = false;       // gdb waits for a stop reply
    bool interrupt = false;     // Ctrl-C, or the debugger gone, since the last stop
    bool gone = false;
    std::uint32_t calls = 0;    // to interrupted()
    Clock::time_point last_poll{};

    // Stores the frame for resending before it goes out, and resets the resend count.
    bool reply(std::string_view payload) {
        last_reply = frame(payload);
        resends = 0;
        return connection.send(last_reply);
    }

    // The session is over; the target runs on alone.
    Command end(Ending how) {
        // Except after a kill, the session's breakpoints are forgotten. The returned command tells
        // the target to kill or to detach and run on.
        if (how != Ending::killed) session.forget_breakpoints();
        ending = how;
        running = false;
        connection.close();
        return Command{.kind = how == Ending::killed ? Command::Kind::kill : Command::Kind::detach};
    }

    // Serves packets until gdb lets the target go on, or leaves.
    Command serve() {
        while (true) {
            std::optional<Event> event;
            // Packets that came while the target ran are handled first, in the order they came.
            if (!queued.empty()) {
                event = std::move(queued.front());
                queued.pop_front();
            } else {
                event = input.next();
            }
            if (!event) {
                // Blocks with no time limit; false means the peer has gone.
                if (!input.fill(-1)) return end(Ending::disconnected);
                continue;
            }
            // Once the session has turned acknowledgements off, no '+' or '-' is sent, and a bad
            // checksum is answered with an "E01" reply instead.
            bool acks = !session.no_ack();
            switch (event->kind) {
            case Event::Kind::ack:
                resends = 0;
                break;
            case Event::Kind::nack:
                // Resends stop after kMaxResends; further '-' are ignored until a new reply resets
                // the count.
                if (acks && !last_reply.empty() && resends < kMaxResends) {
                    ++resends;
                    if (!connection.send(last_reply)) return end(Ending::disconnected);
                }
                break;
            case Event::Kind::interrupt:
                break;   // the target is stopped already; its stop reply went out
            case Event::Kind::bad_checksum:
                if (!(acks ? connection.send("-") : reply("E01"))) return end(Ending::disconnected);
                break;
            case Event::Kind::too_long:
                // The oversized packet is acknowledged so gdb does not resend it, then answered
                // with an error.
                if ((acks && !connection.send("+")) || !reply("E01")) return end(Ending::disconnected);
                break;
            case Event::Kind::packet: {
                if (acks && !connection.send("+")) return end(Ending::disconnected);
                Session::Reply answer = session.handle(event->payload);
                // A handler with nothing to reply counts as sent.
                bool sent = !answer.payload || reply(*answer.payload);
                switch (answer.next) {
                case Session::Next::go_on:
                    if (!sent) return end(Ending::disconnected);
                    break;
                case Session::Next::run:
                    // The stop reply for this run comes later from stopped(). Resetting last_poll
                    // to the epoch makes the first interrupted() poll due at once.
                    running = true;
                    interrupt = false;
                    last_poll = {};
                    return answer.command;
                case Session::Next::detached: return end(Ending::detached);
                case Session::Next::killed: return end(Ending::killed);
                }
                break;
            }
            }
        }
    }
};

Stub::Stub(Connection connection, Target& target)
    : state_(std::make_unique<State>(std::move(connection), target)) {}

Stub::~Stub() = default;

Ending Stub::ending() const { return state_->ending; }

Command Stub::stopped(const Stop& stop) {
    State& s = *state_;
    // Once the session has ended, every later stop gets the same command back without touching the
    // connection.
    if (s.ending != Ending::attached) {
        return Command{.kind = s.ending == Ending::killed ? Command::Kind::kill : Command::Kind::detach};
    }
    // Set by interrupted() when the peer vanished while the target ran.
    if (s.gone) return s.end(Ending::disconnected);
    std::string reply = s.session.stopped(stop);
    // The reply goes out only when gdb is waiting after a run command; either way the session has
    // been told of the stop.
    if (s.running) {
        s.running = false;
        if (!s.reply(reply)) return s.end(Ending::disconnected);
    }
    return s.serve();
}

bool Stub::interrupted() {
    State& s = *state_;
    // The flag stays set until the next run command clears it in serve().
    if (s.interrupt) return true;
    if (s.ending != Ending::attached || !s.running) return false;
    // The clock costs more than the rest: it is read on every 16th call
    // (a block of guest code takes longer than that to run).
    if (++s.calls % 16 != 0) return false;
    auto now = Clock::now();
    // Beyond every 16th call, the socket is looked at no more often than every kInterruptPoll.
    if (now - s.last_poll < kInterruptPoll) return false;
    s.last_poll = now;
    // fill(0) does not wait. It is called only when the buffer is drained, so no unread bytes are
    // overwritten; false means the peer has gone, and the next stopped() ends the session as
    // disconnected.
    if (s.input.empty() && !s.input.fill(0)) {
        s.gone = s.interrupt = true;
        return true;
    }
    // Every buffered event is drained: acks are dropped, and other packets are queued for the next
    // stop, up to kMaxQueued, with later ones dropped.
    while (auto event = s.input.next()) {
        if (event->kind == Event::Kind::interrupt) {
            s.interrupt = true;
        } else if (event->kind != Event::Kind::ack && s.queued.size() < kMaxQueued) {
            s.queued.push_back(std::move(*event));
        }
    }
    return s.interrupt;
}

void Stub::exited(std::uint8_t code) {
    State& s = *state_;
    if (s.ending != Ending::attached) return;
    std::string reply = s.session.stopped(Stop{.why = Stop::Why::exited, .exit_code = code});
    // The exit reply is sent only if gdb is waiting and still connected. The connection is closed
    // either way, and later calls to stopped() answer with a detach.
    if (s.running && !s.gone) s.reply(reply);
    s.ending = Ending::exited;
    s.running = false;
    s.connection.close();
}

}  // namespace panelhost::gdb
