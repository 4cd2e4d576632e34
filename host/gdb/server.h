// The stub's socket side: a TCP listener on 127.0.0.1 only, one debugger
// at a time, and the loop that reads its packets, answers them through a
// Session and acknowledges them.
//
// Every read is bounded (a few KiB at a time into a packet of at most
// kMaxPacket bytes) and every wait goes through poll(): while the target
// runs, the connection is looked at every few milliseconds, so gdb's Ctrl-C
// (the byte 0x03) stops it, and a debugger that goes away stops it too.
#pragma once

#include <chrono>
#include <cstdint>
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
    detached,      // 'D': the target runs on alone
    killed,        // 'k' or vKill
    exited,        // the run ended while the debugger held it
    disconnected,  // the debugger went away (or stopped reading)
};
std::string_view to_string(Ending ending);

// Serves one debugger until it leaves or the run ends. The target starts
// stopped; the session resumes it as gdb asks.
Ending serve(Connection& connection, Target& target);

}  // namespace panelhost::gdb
