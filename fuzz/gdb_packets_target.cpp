/*
 * Feeds a debugger's byte stream through the gdb stub and checks each answer. PacketReader cuts
 * packets out of the input, Session answers each one against a Page target, and Page aborts
 * whenever the stub asks something inconsistent: an unknown register, a duplicate or unknown
 * breakpoint, or an impossible watch range. A resume is answered at once with a stop reply. Every
 * reply is checked for framing bytes before the next packet is read.
 */
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "gdb/packet.h"
#include "gdb/session.h"
#include "target.h"

namespace panelhost::fuzz {

namespace {

using namespace panelhost::gdb;

// A small target: one page of memory at 0x401000, registers, breakpoint
// tables, a module whose name holds bytes XML and the framing must escape.
class Page final : public gdb::Target {
public:
    RegisterFile registers() override { return regs_; }
    // Aborts on an out-of-range register number or a value of the wrong size, since the stub must
    // check both before calling. Returns false only for kCs, which gives the stub a refused write
    // to answer.
    bool set_register(int regno, std::span<const std::uint8_t> value) override {
        if (regno < 0 || regno >= kRegisterCount || value.size() != register_size(regno)) std::abort();
        std::memcpy(regs_.data() + register_offset(regno), value.data(), value.size());
        return regno != kCs;
    }
    // Copies bytes while each address lies in the page, so a read that runs off the end is cut
    // short. For example, address 0x401ffe with 4 bytes wanted returns 2.
    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
        std::size_t n = 0;
        while (n < out.size() && inside(address + std::uint32_t(n))) {
            out[n] = page_[address + n - kBase];
            ++n;
        }
        return n;
    }
    std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        std::size_t n = 0;
        while (n < bytes.size() && inside(address + std::uint32_t(n))) {
            page_[address + n - kBase] = bytes[n];
            ++n;
        }
        return n;
    }
    // The stub inserts an address once and removes only what it inserted.
    bool insert_breakpoint(std::uint32_t address) override {
        // A second insert of the same address aborts, just as removing an address never inserted
        // does below.
        if (!breaks_.insert(address).second) std::abort();
        return true;
    }
    void remove_breakpoint(std::uint32_t address) override {
        if (!breaks_.erase(address)) std::abort();
    }
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        // A zero length aborts, as does a range past 4 GiB. Address 0xfffffffe with length 2 ends
        // exactly at 2^32 and is accepted; length 3 aborts.
        if (length == 0 || std::uint64_t(address) + length > (std::uint64_t(1) << 32)) std::abort();
        if (!watches_.insert({int(kind), address, length}).second) std::abort();
        return true;
    }
    void remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        if (!watches_.erase({int(kind), address, length})) std::abort();
    }
    std::vector<Library> libraries() override { return {{std::string(kLibrary), kBase}}; }
    // Host I/O reads the listed file only, and only by its name: bytes the
    // framing must escape.
    std::shared_ptr<const std::vector<std::uint8_t>> file(std::string_view name) override {
        if (name != kLibrary) return nullptr;
        // Built once and shared, so every call returns the same object.
        static const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>{'$', '#', '}', '*', 0, 0xff, 'E', 'L', 'F'});
        return bytes;
    }

private:
    static constexpr std::uint32_t kBase = 0x401000;
    static constexpr std::string_view kLibrary = "/m/a<$#*}\x01&\xff.gau.debug";
    // The unsigned subtraction wraps addresses below kBase to large values, so one compare checks
    // both ends. For example, 0x400fff - 0x401000 gives 0xffffffff.
    static bool inside(std::uint32_t address) { return address - kBase < 0x1000; }
    RegisterFile regs_{};
    std::array<std::uint8_t, 0x1000> page_{};
    std::set<std::uint32_t> breaks_;
    std::set<std::tuple<int, std::uint32_t, std::uint32_t>> watches_;
};

}  // namespace

std::string gdb_packets(Input bytes) {
    Page target;
    Session session(target);
    PacketReader reader;
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t packets = 0, errors = 0, runs = 0;
    // Runs until the reader has no further event in the input; event kinds other than packets are
    // skipped.
    while (auto event = reader.next(in)) {
        if (event->kind != Event::Kind::packet) continue;
        // The framing must never hand out a payload longer than kMaxPacket.
        if (event->payload.size() > kMaxPacket) std::abort();
        ++packets;
        Session::Reply reply = session.handle(event->payload);
        // A reply without a payload is checked as empty text.
        std::string text = reply.payload.value_or("");
        if (reply.next == Session::Next::run) {
            ++runs;
            // The resume's own reply is replaced by the stop the stub reports. Every third run
            // stops at a breakpoint and the others with a trap signal: runs 1 and 2 give a signal,
            // run 3 a breakpoint.
            text = session.stopped(Stop{.why = runs % 3 == 0 ? Stop::Why::breakpoint : Stop::Why::signal,
                                        .signal = Signal::trap, .address = 0x401000});
        }
        // A reply must frame as it is: '$' and '#' would end it early.
        if (text.find_first_of("$#") != std::string::npos) std::abort();
        // Counts the replies that start with 'E'.
        errors += text.starts_with("E");
    }
    return fmt::format("{} packets, {} runs, {} error replies", packets, runs, errors);
}

}  // namespace panelhost::fuzz
