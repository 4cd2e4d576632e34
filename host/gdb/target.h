// What the gdb stub debugs: one 32-bit x86 thread, its registers and
// memory, breakpoints and watchpoints, and the modules loaded. The emulator
// drives the run: whenever the thread stops (before its first instruction,
// at a breakpoint, after a step, after a watched access, at a fault, on
// Ctrl-C) it hands the stub a Stop and the stub answers, once gdb says so,
// with a Command: what to do next. While gdb holds the thread, the stub
// reads and changes it through this Target. Everything the stub hands a
// Target is already checked (hex fields, register numbers, address ranges
// that do not wrap), so a Target only says whether it could.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::gdb {

// gdb's numbering of the i386 registers with the x87 unit, the order of the
// target description and of the 'g' packet: the eight general registers,
// eip, eflags, the six segment registers, st0-st7 (80 bits each) and the
// eight x87 control registers.
enum Register : int {
    kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi,
    kEip, kEflags, kCs, kSs, kDs, kEs, kFs, kGs,
    kSt0, kSt1, kSt2, kSt3, kSt4, kSt5, kSt6, kSt7,
    kFctrl, kFstat, kFtag, kFiseg, kFioff, kFoseg, kFooff, kFop,
    kRegisterCount
};

constexpr std::size_t register_size(int regno) { return regno >= kSt0 && regno <= kSt7 ? 10 : 4; }
constexpr std::size_t register_offset(int regno) {
    return regno <= kSt0 ? std::size_t(regno) * 4 : regno <= kFctrl ? 64 + std::size_t(regno - kSt0) * 10
                                                                      : 144 + std::size_t(regno - kFctrl) * 4;
}
inline constexpr std::size_t kRegisterBytes = register_offset(kRegisterCount);   // 176

// All registers in that order, each little-endian (as the guest holds them).
using RegisterFile = std::array<std::uint8_t, kRegisterBytes>;

// Signal numbers as gdb's remote protocol numbers them.
enum class Signal : std::uint8_t {
    none = 0,
    interrupt = 2,    // SIGINT: the debugger's Ctrl-C
    illegal = 4,      // SIGILL: an instruction the machine refuses
    trap = 5,         // SIGTRAP: a breakpoint, a step, a watchpoint, a budget stop
    abort = 6,        // SIGABRT
    fpe = 8,          // SIGFPE
    kill = 9,         // SIGKILL
    bus = 10,         // SIGBUS: a misaligned access the machine refuses
    segv = 11,        // SIGSEGV: memory
};

enum class WatchKind { write, read, access };

// Why the thread stopped (the stop reply).
struct Stop {
    enum class Why {
        signal,       // `signal`, nothing more to say (a step, an interrupt, a fault)
        breakpoint,   // a breakpoint's address was reached; the instruction there has not run
        watchpoint,   // an access to a watched range; the accessing instruction has run
        exited,       // the run is over (`exit_code`; Stub::exited)
        libraries,    // a module was loaded or unloaded: gdb reads the library
                      // list again, places the symbols, and resumes as before
                      // by itself (report it between instructions, not in
                      // place of a step's or a breakpoint's stop)
    };
    Why why = Why::signal;
    Signal signal = Signal::trap;
    WatchKind watch_kind = WatchKind::write;
    std::uint32_t address = 0;   // the breakpoint's address, or the address a watchpoint saw accessed
    std::uint8_t exit_code = 0;
};

// What gdb asks for once the thread is stopped.
struct Command {
    enum class Kind {
        step,     // run one instruction (a host service the guest calls is one), then stop
        resume,   // run until a breakpoint, a watched access, a fault or an interrupt
        detach,   // the debugger left (or went away): run on alone; the stub has
                  // removed every breakpoint and watchpoint
        kill,     // end the run
    };
    Kind kind = Kind::resume;
    std::optional<std::uint32_t> address;   // step or resume from here instead of eip
    Signal signal = Signal::none;           // gdb passes this signal on (after a fault: let it happen)
};

// A loaded module, for gdb's library list: `name` is the file gdb reads
// symbols from (the module's debug copy, by path), `segment_address` where
// that file's lowest section lies in guest memory (the image base plus the
// first section's RVA).
struct Library {
    std::string name;
    std::uint32_t segment_address = 0;
};

class Target {
public:
    virtual ~Target() = default;

    virtual RegisterFile registers() = 0;
    // `value` holds register_size(regno) bytes. False: the register cannot
    // take this value.
    virtual bool set_register(int regno, std::span<const std::uint8_t> value) = 0;

    // Guest memory. Both return how many bytes, from the start, were read or
    // written before the first address that is not mapped (or not writable);
    // what follows that address is left alone.
    virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    virtual std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;

    // A breakpoint stops before the instruction at `address` runs (but not
    // when the thread resumes at that address); guest bytes never change.
    // The stub inserts each address once and removes only what it inserted.
    virtual bool insert_breakpoint(std::uint32_t address) = 0;
    virtual void remove_breakpoint(std::uint32_t address) = 0;
    // A watchpoint stops after an instruction that accessed [address,
    // address + length) in the way `kind` says; length >= 1, no wrap.
    virtual bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual void remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;

    virtual std::vector<Library> libraries() = 0;

    // A file gdb reads through the stub (host I/O): the bytes of a file the
    // library list names, by that name; null for any other name.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> file(std::string_view name) = 0;
};

}  // namespace panelhost::gdb
