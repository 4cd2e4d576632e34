// The stub over a real socket: acknowledgements, resends, no-ack mode,
// bounded packets, Ctrl-C while the target runs, a debugger that goes
// away, and a listener on the loopback address for one debugger at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "fake_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"

namespace {

using namespace gdb_test;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stub serving `target` on a free port, the emulator's part played by
// drive() in a thread of its own.
struct Served {
    explicit Served(FakeTarget& target) : listener(Listener::open(0).value()) {
        ending = std::async(std::launch::async, [this, &target] {
            auto connection = listener.accept(10s).value();
            if (!connection) return Ending::disconnected;
            listener.close();
            Stub stub(std::move(*connection), target);
            return drive(stub, target);
        });
    }
    Listener listener;
    std::future<Ending> ending;
};

// The debugger's side, byte for byte.
struct Client {
    explicit Client(std::uint16_t port) : fd(connect_to(port)) {}
    ~Client() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void send(std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Reads until `expected` bytes have come or 5 s have passed.
    std::string read(std::size_t expected) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
            pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[8192];
            ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, expected - out.size()), 0);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }
    int fd;
};

FakeTarget program() {
    FakeTarget t;
    t.map(0x401000, {0x90, 0x90, 0xeb, 0xfe});
    t.path = {0x401000, 0x401001, 0x401002};
    t.start();
    return t;
}

TEST(Server, AcknowledgesResendsAndDropsAcksInNoAckMode) {
    FakeTarget target = program();
    Served stub(target);
    Client gdb(stub.listener.port());
    ASSERT_GE(gdb.fd, 0);

    const std::string eip = frame("00104000");
    gdb.send("+$p8#a8");
    EXPECT_EQ(gdb.read(1 + eip.size()), "+" + eip);
    gdb.send("-");   // garbled on the way: the same reply again
    EXPECT_EQ(gdb.read(eip.size()), eip);
    gdb.send("$p8#00");   // a bad checksum: asked to send again
    EXPECT_EQ(gdb.read(1), "-");
    gdb.send("$" + std::string(kMaxPacket + 10, 'm') + "#00");
    EXPECT_EQ(gdb.read(1 + 7), "+" + frame("E01"));
    gdb.send("$p8zz#" + frame("p8zz").substr(6));
    EXPECT_EQ(gdb.read(8), "+" + frame("E01"));

    gdb.send(frame("QStartNoAckMode"));
    EXPECT_EQ(gdb.read(7), "+" + frame("OK"));
    gdb.send("+" + frame("p8"));
    EXPECT_EQ(gdb.read(eip.size()), eip) << "no '+' before the reply any more";
    gdb.send("$p8#00");   // no one to ask for a resend: an error reply
    EXPECT_EQ(gdb.read(7), frame("E01"));

    gdb.send(frame("D"));
    EXPECT_EQ(gdb.read(6), frame("OK"));
    ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stub.ending.get(), Ending::detached);
    EXPECT_EQ(target.log, std::vector<std::string>{"detach"});
}

TEST(Server, CtrlCStopsTheRunningTarget) {
    FakeTarget target = program();
    target.spin = true;
    Served stub(target);
    Client gdb(stub.listener.port());
    gdb.send(frame("QStartNoAckMode"));
    EXPECT_EQ(gdb.read(7), "+" + frame("OK"));
    gdb.send(frame("vCont;c"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(target.log, std::vector<std::string>{"resume"});
    gdb.send("\x03");
    std::string stopped = frame("T02thread:1;");
    EXPECT_EQ(gdb.read(stopped.size()), stopped);
    EXPECT_EQ(target.eip(), 0x401002u);
    // The debugger goes away while the target is stopped: it runs on alone.
    gdb.close();
    ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stub.ending.get(), Ending::disconnected);
    EXPECT_EQ(target.log.back(), "detach");
}

TEST(Server, ADebuggerGoingAwayStopsTheRunAndLeavesItToItself) {
    FakeTarget target = program();
    target.spin = true;
    Served stub(target);
    Client gdb(stub.listener.port());
    gdb.send(frame("c"));
    EXPECT_EQ(gdb.read(1), "+");
    gdb.close();
    ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stub.ending.get(), Ending::disconnected);
    EXPECT_EQ(target.log, (std::vector<std::string>{"resume", "detach"}));
}

TEST(Server, TheRunEndingEndsTheSession) {
    FakeTarget target = program();
    target.exit_code = 1;
    Served stub(target);
    Client gdb(stub.listener.port());
    gdb.send(frame("c"));
    EXPECT_EQ(gdb.read(1 + 7), "+" + frame("W01"));
    ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stub.ending.get(), Ending::exited);
}

// The listening sockets of this machine on IPv4, from /proc/net/tcp:
// "0100007F:1F90" is 127.0.0.1:8080 (state 0A: listening).
std::vector<std::string> listening_on(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::vector<std::string> out;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(fmt::format(":{:04X}", port))) out.push_back(local);
    }
    return out;
}

TEST(Server, ListensOnTheLoopbackAddressForOneDebuggerAtATime) {
    FakeTarget target = program();
    Served stub(target);
    std::uint16_t port = stub.listener.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listening_on(port), std::vector<std::string>{fmt::format("0100007F:{:04X}", port)});

    auto taken = Listener::open(port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, panelhost::ErrorKind::usage);
    // The same sentence as serve's for a port in use.
    EXPECT_EQ(taken.error().message, fmt::format("port {} on 127.0.0.1 is in use (try --gdb 0 for a free one)", port));

    Client first(port);
    ASSERT_GE(first.fd, 0);
    first.send(frame("?"));
    EXPECT_EQ(first.read(1 + 16), "+" + frame("T05thread:1;"));
    EXPECT_LT(connect_to(port), 0) << "a second debugger is refused";
    first.send(frame("D"));
    EXPECT_EQ(stub.ending.get(), Ending::detached);
}

// Whether the stub closed the connection without sending it a byte
// (waiting up to 5 s for it to do so).
bool closed_unanswered(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A stub on a free port whose listener lets a connection stay silent for
// `first_byte`, and keeps what it refused.
struct Listening {
    Listening(FakeTarget& target, std::chrono::milliseconds first_byte)
        : listener(Listener::open(0, first_byte).value()) {
        ending = std::async(std::launch::async, [this, &target] {
            std::optional<Connection> connection;
            for (auto give_up = std::chrono::steady_clock::now() + 20s;
                 !connection && std::chrono::steady_clock::now() < give_up;) {
                connection = listener.accept(20ms).value();
                for (auto& r : listener.take_refusals()) refusals.push_back(r);
            }
            listener.close();
            if (!connection) return Ending::disconnected;
            Stub stub(std::move(*connection), target);
            return drive(stub, target);
        });
    }
    Listener listener;
    std::vector<std::string> refusals;   // read once `ending` is ready
    std::future<Ending> ending;
};

// Anything on this machine can connect to the port, a web page among them.
// A connection is the debugger only once its first byte is one the
// protocol begins with; any other, or none in time, and it is closed
// unanswered while the stub goes on listening for the real debugger.
TEST(Server, OnlyAPeerSpeakingTheProtocolTakesTheDebuggerSlot) {
    struct Peer {
        const char* name;
        std::string sends;
        const char* refused;   // part of the refusal; nullptr: the peer is the debugger
    };
    const Peer peers[] = {
        {"http_post_with_packets_in_its_body",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n$g#67$k#6b",
         "it began \"POST / HTTP/1.1\""},
        {"garbage", std::string("\x16\x03\x01\x00\xa5", 5), "it began \"\x16\x03\x01"},
        {"silent", "", "sent nothing in 300 ms"},
        {"ctrl_c_first", "\x03" + frame("?"), nullptr},
        {"ack_first", "+" + frame("?"), nullptr},
        {"nack_first", "-" + frame("?"), nullptr},
        {"packet_first", frame("?"), nullptr},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        FakeTarget target = program();
        Listening stub(target, 300ms);
        Client first(stub.listener.port());
        ASSERT_GE(first.fd, 0);
        if (!peer.sends.empty()) first.send(peer.sends);
        const std::string stopped = "+" + frame("T05thread:1;");
        if (peer.refused) {
            EXPECT_TRUE(closed_unanswered(first.fd));
            // The real debugger comes next, and is served.
            Client gdb(stub.listener.port());
            ASSERT_GE(gdb.fd, 0);
            gdb.send(frame("?"));
            EXPECT_EQ(gdb.read(stopped.size()), stopped);
            gdb.send(frame("D"));
            ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(stub.ending.get(), Ending::detached);
            ASSERT_EQ(stub.refusals.size(), 1u);
            EXPECT_NE(stub.refusals[0].find(peer.refused), std::string::npos) << stub.refusals[0];
        } else {
            EXPECT_EQ(first.read(stopped.size()), stopped);
            first.send(frame("D"));
            ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(stub.ending.get(), Ending::detached);
            EXPECT_TRUE(stub.refusals.empty());
        }
        // Nothing the refused peer sent reached the target ('k' did not end the run).
        EXPECT_EQ(target.log, std::vector<std::string>{"detach"});
    }
}

// Silent connections wait side by side, so none holds up a debugger that
// speaks, however many there are: past kMaxWaiting the oldest gives way.
TEST(Server, SilentConnectionsHoldUpNoDebugger) {
    FakeTarget target = program();
    Listening stub(target, 60s);
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i < kMaxWaiting; ++i) {
        silent.push_back(std::make_unique<Client>(stub.listener.port()));
        ASSERT_GE(silent.back()->fd, 0);
    }
    Client gdb(stub.listener.port());
    ASSERT_GE(gdb.fd, 0);
    gdb.send(frame("?"));
    EXPECT_EQ(gdb.read(1 + 16), "+" + frame("T05thread:1;"));
    EXPECT_TRUE(closed_unanswered(silent.front()->fd)) << "the one that waited longest gave way";
    gdb.send(frame("D"));
    ASSERT_EQ(stub.ending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stub.ending.get(), Ending::detached);
    // The debugger attached: the others are let go with the listener.
    for (auto& s : silent) EXPECT_TRUE(closed_unanswered(s->fd));
    ASSERT_EQ(stub.refusals.size(), 1u);
    EXPECT_NE(stub.refusals[0].find("gave way to a newer one"), std::string::npos) << stub.refusals[0];
}

// A flood of refused connections is told in brief: the first ones each
// with its reason, then how many more.
TEST(Server, AFloodOfRefusedConnectionsIsToldInBrief) {
    auto listener = Listener::open(0).value();
    const std::size_t flood = Listener::kMaxRefusalsTold + 4;
    std::vector<std::unique_ptr<Client>> pages;
    for (std::size_t i = 0; i < flood; ++i) {
        pages.push_back(std::make_unique<Client>(listener.port()));
        ASSERT_GE(pages.back()->fd, 0);
        pages.back()->send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_FALSE(listener.accept(10ms).value().has_value());
    }
    // Until every page has been closed.
    const auto all_closed = [&] {
        for (auto& page : pages) {
            pollfd p{.fd = page->fd, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 0) <= 0) return false;
        }
        return true;
    };
    for (auto give_up = std::chrono::steady_clock::now() + 5s; !all_closed() && std::chrono::steady_clock::now() < give_up;)
        ASSERT_FALSE(listener.accept(20ms).value().has_value());
    for (auto& page : pages) EXPECT_TRUE(closed_unanswered(page->fd));
    const auto told = listener.take_refusals();
    ASSERT_EQ(told.size(), Listener::kMaxRefusalsTold + 1);
    EXPECT_NE(told.front().find("it began \"GET / HTTP/1.1\""), std::string::npos) << told.front();
    EXPECT_EQ(told.back(), "4 more connections were closed");
    EXPECT_TRUE(listener.take_refusals().empty());
}

TEST(Server, AcceptWaitsOnlyAsLongAsAsked) {
    auto listener = Listener::open(0).value();
    auto start = std::chrono::steady_clock::now();
    auto none = listener.accept(50ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
