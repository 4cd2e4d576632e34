// A Target for the stub's tests: memory in a few mapped regions, a register
// file, and a scripted run, with drive() playing the emulator's part. The
// "program" is the list of addresses eip takes (a write to eip while
// stopped moves the run there); the instruction at an address may access
// memory (which watchpoints see) or fault. Stepping moves one address on; resuming goes on until a
// breakpoint's address comes next, a watched access happens, the fault is
// reached, the debugger interrupts or the list ends (the run exits, or with
// `spin` it stays on the last address until interrupted).
#pragma once

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdb/server.h"
#include "gdb/target.h"

namespace gdb_test {

using namespace panelhost::gdb;

struct Access {
    std::uint32_t address = 0;
    std::uint32_t length = 4;
    bool write = true;
    std::optional<std::uint32_t> value;   // what a write stores (little-endian, `length` bytes)
};

class FakeTarget : public Target {
public:
    struct Region {
        std::vector<std::uint8_t> bytes;
        bool writable = true;
    };
    std::map<std::uint32_t, Region> memory;    // base -> region
    RegisterFile regs{};
    std::vector<std::uint32_t> path;           // eip, instruction after instruction
    std::size_t at = 0;                        // index into path
    std::map<std::uint32_t, Access> accesses;  // what the instruction at an address touches
    std::map<std::uint32_t, Signal> faults;    // the instruction at an address faults
    bool spin = false;
    std::uint8_t exit_code = 0;
    std::vector<Library> loaded;

    std::set<std::uint32_t> breakpoints;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watches;
    std::vector<std::string> log;   // "detach", "kill", "resume", "step", "signal 11", "from 0x..."

    void map(std::uint32_t base, std::vector<std::uint8_t> bytes, bool writable = true) {
        memory[base] = Region{std::move(bytes), writable};
    }
    std::uint32_t eip() const { return reg32(kEip); }
    std::uint32_t reg32(int regno) const {
        std::uint32_t v;
        std::memcpy(&v, regs.data() + register_offset(regno), 4);
        return v;
    }
    void set_eip(std::uint32_t v) { std::memcpy(regs.data() + register_offset(kEip), &v, 4); }
    void start() {
        at = 0;
        if (!path.empty()) set_eip(path[0]);
    }

    RegisterFile registers() override { return regs; }
    bool set_register(int regno, std::span<const std::uint8_t> value) override {
        if (regno == kCs || regno == kSs) return false;   // fixed segments, as in the machine
        std::memcpy(regs.data() + register_offset(regno), value.data(), value.size());
        return true;
    }

    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
        std::size_t n = 0;
        while (n < out.size()) {
            auto* byte = find(address + std::uint32_t(n));
            if (!byte) break;
            out[n++] = *byte;
        }
        return n;
    }
    std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        std::size_t n = 0;
        while (n < bytes.size()) {
            auto* region = region_of(address + std::uint32_t(n));
            if (!region || !region->second.writable) break;
            region->second.bytes[address + n - region->first] = bytes[n];
            ++n;
        }
        return n;
    }

    bool insert_breakpoint(std::uint32_t address) override {
        return breakpoints.insert(address).second;
    }
    void remove_breakpoint(std::uint32_t address) override {
        if (!breakpoints.erase(address)) log.push_back("removed a breakpoint it did not have");
    }
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        return watches.insert({kind, address, length}).second;
    }
    void remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        if (!watches.erase({kind, address, length})) log.push_back("removed a watchpoint it did not have");
    }

    // Runs as `how` says until something stops it; asks `interrupted`
    // before every instruction.
    Stop run(const Command& how, const std::function<bool()>& interrupted) {
        log.push_back(how.kind == Command::Kind::step ? "step" : "resume");
        if (how.signal != Signal::none) log.push_back("signal " + std::to_string(int(how.signal)));
        // From the address the command names, or from where the debugger
        // moved eip while the thread was stopped.
        std::optional<std::uint32_t> from = how.address;
        if (!from && at < path.size() && eip() != path[at]) from = eip();
        if (from) {
            log.push_back("from " + std::to_string(*from));
            auto it = std::find(path.begin(), path.end(), *from);
            if (it != path.end()) at = std::size_t(it - path.begin());
            set_eip(*from);
        }
        bool first = true;
        while (true) {
            if (interrupted()) return {.why = Stop::Why::signal, .signal = Signal::interrupt};
            if (at >= path.size()) return {.why = Stop::Why::exited, .exit_code = exit_code};
            std::uint32_t pc = path[at];
            set_eip(pc);
            if (!first && breakpoints.contains(pc)) return {.why = Stop::Why::breakpoint, .address = pc};
            if (auto f = faults.find(pc); f != faults.end()) return {.why = Stop::Why::signal, .signal = f->second};
            first = false;
            // Run the instruction at pc.
            std::optional<Stop> watched;
            if (auto a = accesses.find(pc); a != accesses.end()) {
                if (a->second.write && a->second.value) {
                    std::uint8_t bytes[4];
                    std::memcpy(bytes, &*a->second.value, 4);
                    write_memory(a->second.address, std::span(bytes, std::min<std::uint32_t>(a->second.length, 4)));
                }
                watched = watch_hit(a->second);
            }
            if (at + 1 < path.size() || !spin) ++at;
            if (at < path.size()) set_eip(path[at]);
            if (watched) return *watched;
            if (how.kind == Command::Kind::step) return {.why = Stop::Why::signal, .signal = Signal::trap};
        }
    }

    std::vector<Library> libraries() override { return loaded; }

    std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;   // what host I/O may read, by name
    std::shared_ptr<const std::vector<std::uint8_t>> file(std::string_view name) override {
        auto it = files.find(name);
        if (it == files.end()) return nullptr;
        return std::make_shared<const std::vector<std::uint8_t>>(it->second);
    }

private:
    std::pair<const std::uint32_t, Region>* region_of(std::uint32_t address) {
        auto it = memory.upper_bound(address);
        if (it == memory.begin()) return nullptr;
        --it;
        if (address - it->first >= it->second.bytes.size()) return nullptr;
        return &*it;
    }
    std::uint8_t* find(std::uint32_t address) {
        auto* region = region_of(address);
        return region ? &region->second.bytes[address - region->first] : nullptr;
    }
    std::optional<Stop> watch_hit(const Access& access) {
        for (const auto& [kind, address, length] : watches) {
            bool kind_matches = kind == WatchKind::access || (kind == WatchKind::write) == access.write;
            bool overlaps = access.address < std::uint64_t(address) + length &&
                            address < std::uint64_t(access.address) + access.length;
            if (kind_matches && overlaps)
                return Stop{.why = Stop::Why::watchpoint, .watch_kind = kind, .address = std::max(address, access.address)};
        }
        return std::nullopt;
    }
};

// The emulator's part: stopped before the first instruction, then as gdb
// commands, until the session ends or the run does.
inline Ending drive(Stub& stub, FakeTarget& target) {
    Stop stop{.why = Stop::Why::signal, .signal = Signal::trap};
    while (true) {
        Command command = stub.stopped(stop);
        if (command.kind == Command::Kind::detach || command.kind == Command::Kind::kill) {
            target.log.push_back(command.kind == Command::Kind::detach ? "detach" : "kill");
            break;
        }
        stop = target.run(command, [&] { return stub.interrupted(); });
        if (stop.why == Stop::Why::exited) {
            stub.exited(stop.exit_code);
            break;
        }
    }
    return stub.ending();
}

}  // namespace gdb_test
