// The stub's socket side: a TCP listener on 127.0.0.1 only, one debugger
// at a time, and the Stub that serves it whenever the emulated thread stops.
//
// Anything on this machine can connect to the port, a web page in a
// browser included (a POST to 127.0.0.1 with packets in its body). A
// connection counts as a debugger only once its first byte is one the
// remote protocol begins with ('+', '-', '$', or Ctrl-C, 0x03); any other
// first byte, or none within kFirstByteTimeout, and it is closed while the
// listener goes on listening for the real one.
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
#include <string>
#include <string_view>
#include <vector>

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

// How long a connection may stay silent before its first byte; a debugger
// sends its first within milliseconds of connecting.
inline constexpr std::chrono::milliseconds kFirstByteTimeout{5000};
// Connections waiting for their first byte at once; a new one past these
// lets the one that has waited longest go.
inline constexpr std::size_t kMaxWaiting = 8;

// Whether a connection's first byte is one the remote protocol begins with.
bool begins_the_protocol(char first);

class Listener {
public:
    // Listens on 127.0.0.1:port; port 0 picks a free one (port() says
    // which). A port that cannot be had is a usage error naming it.
    // `first_byte_timeout`: how long a connection may stay silent.
    static Result<Listener> open(std::uint16_t port,
                                 std::chrono::milliseconds first_byte_timeout = kFirstByteTimeout);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const { return port_; }

    // Waits up to `timeout` for a debugger: a connection whose first byte
    // begins the protocol (the byte is left for the Stub to read). Other
    // connections are closed once they show what they are, and the wait
    // goes on; several may wait for their first byte at once, so a silent
    // one holds up none that speaks. Nothing when no debugger came. Call it
    // again to keep waiting.
    Result<std::optional<Connection>> accept(std::chrono::milliseconds timeout);

    // One line for each connection closed since the last call, and why
    // ("... (it began \"POST / HTTP/1.1\")", "a connection sent nothing in
    // 5 s"): at most kMaxRefusalsTold, then how many more there were.
    std::vector<std::string> take_refusals();
    static constexpr std::size_t kMaxRefusalsTold = 16;

    // Stops listening (and closes the connections still waiting): a second
    // debugger is refused while one is attached.
    void close();

private:
    struct Waiting {
        Connection connection;
        std::chrono::steady_clock::time_point deadline;
    };
    Listener(int fd, std::uint16_t port, std::chrono::milliseconds first_byte_timeout)
        : fd_(fd), port_(port), first_byte_timeout_(first_byte_timeout) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds first_byte_timeout_ = kFirstByteTimeout;
    void refused(std::string why);

    std::vector<Waiting> waiting_;
    std::vector<std::string> refusals_;
    std::size_t untold_ = 0;   // refusals past kMaxRefusalsTold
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
