// The stub's socket side: a TCP listener on 127.0.0.1 only, one debugger
// at a time, and the Stub that serves it whenever the emulated thread stops.
//
// Every read is bounded (a few KiB at a time into a packet of at most
// kMaxPacket bytes) and every wait goes through poll(). While the target
// runs, interrupted() looks at the connection every few milliseconds, so
// gdb's Ctrl-C (the byte 0x03) stops it, and a debugger that goes away
// stops it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "gdb/target.h"

namespace panelhost::gdb {

// One debugger's TCP connection. Move-only; closes on destruction.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    int fd() const { return fd_; }
    void close();
    // Writes all of `bytes`. False when the peer has gone, or has not taken
    // them within the send timeout (a debugger that stopped reading).
    bool send(std::string_view bytes);

private:
    int fd_ = -1;
};

// How long send() waits for a debugger that does not read.
inline constexpr std::chrono::seconds kSendTimeout{30};

class Listener {
public:
    // Listens on 127.0.0.1:port; port 0 picks a free one (port() says
    // which). A port that cannot be had is a usage error naming it.
    static Result<Listener> open(std::uint16_t port);

    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const { return port_; }

    // Waits up to `timeout` for a debugger to connect; nothing when none
    // did. Call it again to keep waiting (and in between, look for Ctrl-C).
    Result<std::optional<Connection>> accept(std::chrono::milliseconds timeout);

    // Stops listening: a second debugger is refused while one is attached.
    void close();

private:
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

enum class Ending {
    attached,      // gdb still holds the session
    detached,      // 'D': the target runs on alone
    killed,        // 'k' or vKill
    exited,        // the run ended while the debugger held it
    disconnected,  // the debugger went away (or stopped reading); the target runs on alone
};
std::string_view to_string(Ending ending);

// One debugger's session. The emulator calls stopped() whenever the thread
// stops, and does what it answers; while the thread runs, it asks
// interrupted() (from its block hook, say) and stops with Signal::interrupt
// when told to. Wall-clock limits should not count the time spent in
// stopped(): that is the debugger's.
class Stub {
public:
    Stub(Connection connection, Target& target);
    ~Stub();
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    // The thread stopped: before its first instruction (gdb then asks why
    // with '?'), or after a step or resume gdb asked for (the stop reply
    // goes out now). Serves gdb until it lets the thread go on, and says
    // how; Command::detach once the session is over (detached, or the
    // debugger gone), Command::kill when gdb ends the run.
    Command stopped(const Stop& stop);

    // True once gdb has interrupted (Ctrl-C) or gone away since the last
    // stopped(). Cheap: it reads the clock on every 16th call and looks at
    // the connection every 10 ms at most.
    bool interrupted();

    // The run is over: gdb is told (with the exit code) if it holds the
    // session, and the session ends.
    void exited(std::uint8_t code);

    Ending ending() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace panelhost::gdb
