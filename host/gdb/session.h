// One debugger's session with a Target: each packet gdb sends in, its
// reply out. The dispatcher checks every field of every packet (hex digits
// only, numbers that fit, lengths that match, ranges that do not wrap) before
// the Target sees it; a packet it cannot take gets an error reply:
//   E01  malformed: a field missing, not hex, too long, or a length that
//        does not match its data
//   E02  well formed, but not a value this target takes: a register number
//        or thread it lacks, a length over the limits, an unknown document,
//        a register value the target refused, breakpoint tables full
//   E03  the run is over: nothing left to read or resume
//   E0e  memory that is not mapped (or not writable) at the address given
// A command the stub does not know gets the empty reply, which the
// protocol reads as "not supported".
//
// gdb reads the files of the libraries through the stub (host I/O,
// vFile:open, pread, fstat and close): only those the target hands out by
// name (Target::file), read-only, a few open at once; any other name is
// "no such file", whatever the path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "gdb/target.h"

namespace panelhost::gdb {

// At most this many breakpoints and watchpoints at once, together.
inline constexpr std::size_t kMaxBreakpoints = 1024;
// The longest range one watchpoint covers (1 to this many bytes); gdb
// watches a longer one in software once told so (set remote
// hardware-watchpoint-length-limit 65536).
inline constexpr std::uint32_t kMaxWatchLength = 0x10000;
// Files gdb may hold open through host I/O at once.
inline constexpr std::size_t kMaxOpenFiles = 16;

class Session {
public:
    explicit Session(Target& target) : target_(target) {}

    enum class Next {
        go_on,     // wait for the next packet
        run,       // gdb let the target go (`command`: step or resume); stopped() gives the reply
        detached,  // 'D': every breakpoint and watchpoint removed; the reply goes out, then the session ends
        killed,    // 'k' or vKill: the run is to end
    };
    struct Reply {
        std::optional<std::string> payload;   // nothing: no reply now ('k', or a resume)
        Next next = Next::go_on;
        Command command;                       // with Next::run
    };

    // One packet's payload (framing and checksum already taken off).
    Reply handle(std::string_view packet);

    // The target stopped after a Next::run (or the run ended): the reply
    // gdb waits for.
    std::string stopped(const Stop& stop);

    // After QStartNoAckMode: neither side sends '+' or '-' any more.
    bool no_ack() const { return no_ack_; }

    // The reply to '?': why the target last stopped. A new session starts
    // stopped by SIGTRAP, before the guest's first instruction.
    std::string stop_reply() const;

    // Takes every breakpoint and watchpoint out of the target (the
    // debugger left).
    void forget_breakpoints();

private:
    std::string dispatch(std::string_view packet, Reply& reply);
    std::string query(std::string_view packet);
    std::string xfer(std::string_view packet);
    std::string run(Command command, Reply& reply);
    std::string vcont(std::string_view actions, Reply& reply);
    std::string breakpoint(std::string_view packet, bool insert);
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view field);
    std::string write_register(std::string_view field);
    std::string read_memory(std::string_view field);
    std::string write_memory(std::string_view field, bool binary);
    std::string host_io(std::string_view request);

    Target& target_;
    bool no_ack_ = false;
    bool exited_ = false;
    bool gdb_swbreak_ = false, gdb_hwbreak_ = false;   // stop reasons gdb understands
    Stop last_{};
    // gdb reads the symbols of the libraries it is told of at connection
    // only when it was given a file of its own; so the first resume
    // reports the modules already loaded as a library event, before the
    // guest runs, and gdb places their symbols (and pending breakpoints)
    // and resumes again.
    bool libraries_told_ = false;
    // type (0..4 as in Z packets), address, length
    std::set<std::tuple<int, std::uint32_t, std::uint32_t>> points_;
    // Files open through host I/O, by descriptor.
    std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> files_;
    std::uint32_t next_file_ = 1;
};

}  // namespace panelhost::gdb
