// The emulated 32-bit x86 machine: contained calls of guest functions, the
// stub page through which guest code reaches host functions, and the
// observers that follow guest code, over one Unicorn engine (engine.h) and
// the guest address space (address_space.h, laid out as layout.h says).
//
// A guest call (call()) is stdcall: arguments pushed right to left, the
// return address is kReturnTrap, where emulation stops. The call starts in
// the state and is held to the checks of the i386 ABI (abi.h: the FPU as
// Windows sets it up; ESP, callee-saved registers and the x87 stack after
// the return).
//
// Guest code is untrusted, so the machine also bounds and vets it:
//  - a budget of instructions, a wall-clock limit (host time spent in the
//    stubs counts against it) and a number of stub calls per guest call;
//  - a call ends only by returning into the host's trap at its own place in
//    its sequence: jumping there out of turn is a fault, never a restart;
//  - each translated block is checked by the vetter (vetter.h) before it
//    runs: privileged and kernel-entry instructions end the call, aligned
//    SSE accesses are checked for alignment as they run, rdtsc reads a clock
//    derived from the instruction count and cpuid a fixed CPU identity, so
//    that a run replays;
//  - interrupts and CPU exceptions end the call.
// Any failure is a Fault value; the machine stays usable for the next call.
//
// An engine outlives its machine: the next machine of the same thread takes
// it made new, with nothing of the last machine left in it (engine.h), which
// spares it opening an engine and mapping the fixed regions.
//
// The parts, one class each: Machine (machine.cpp: runs of calls, their
// limits and checks, the stubs, the observers), AddressSpace (guest memory
// and the write guard), Engine (the Unicorn handle, its hooks, the idle
// engines); beside them the Vetter (what guest code may run) and the ABI
// checks (abi.h: what a call must leave behind).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fault.h"
#include "emu/abi.h"
#include "emu/address_space.h"
#include "emu/engine.h"
#include "emu/layout.h"
#include "emu/vetter.h"

struct uc_struct;

namespace panelhost::emu {

inline constexpr std::uint32_t kStubSlot = 4;  // bytes per stub: C2 nn nn CC
// Pushed as the return address of the last call of a sequence; emulation
// stops before it executes. It holds `int3` in case anything jumps there.
inline constexpr std::uint32_t kReturnTrap = kStubBase + kStubPageSize - kStubSlot;
// Return address of the other calls of a sequence: its hook checks the call
// that returned and starts the next one within the same emulation run
// (starting the emulator costs about 2 microseconds; chaining 0.1).
inline constexpr std::uint32_t kContinue = kReturnTrap - kStubSlot;
// Return address of the last call of a nested sequence (one started by a
// stub handler, such as an entry point run by LoadLibraryA).
inline constexpr std::uint32_t kNestedTrap = kContinue - kStubSlot;

// Guest instructions one call may take, unless the caller says otherwise:
// the gauges need a few hundred; a call that takes this many loops. Every
// verb and the validator use this one default, so a budget failure replays.
inline constexpr std::uint64_t kDefaultBudget = 1'000'000;

struct GuestCall {
    std::string_view name;                     // for faults and the trace
    std::uint32_t address = 0;
    std::span<const std::uint32_t> args = {};
    Returns returns = Returns::nothing;
    std::optional<std::uint64_t> budget;       // instructions; default: the machine's
};

struct CallResult {
    std::uint32_t eax = 0;
    double st0 = 0.0;                  // the double result (Returns::float64)
    std::uint64_t instructions = 0;    // guest instructions the call executed
};

class Machine;

// Guest calls made one after another in one emulation run (Machine::run).
// Host work between the calls (writing guest memory, tracing) happens in
// before() and after(), in order with the calls.
class CallSequence {
public:
    virtual ~CallSequence() = default;
    virtual std::size_t size() const = 0;
    // Host work before call i, and the call. GuestCall::name must stay valid
    // until the call has returned; args only until before() returns. An
    // error ends the sequence with a host_stop fault.
    virtual Result<GuestCall> before(std::size_t i) = 0;
    // Call i returned and passed the checks.
    virtual void after(std::size_t i, const CallResult& result) = 0;
};

class StubCall;

// A host function: returns EAX for the guest. A plain function: what it
// works on comes from StubCall::context() and tag().
using StubHandler = std::uint32_t (*)(StubCall& call);

struct StubEntry {
    std::string name;
    std::uint16_t arg_count = 0;   // 32-bit arguments the stub pops (stdcall)
    StubHandler handler = nullptr;
    void* context = nullptr;       // handed to the handler: StubCall::context()
    std::uint32_t tag = 0;         // likewise: StubCall::tag()
};

// What a stub handler sees: the arguments on the guest stack (the stack
// words are copied once, as the call arrives) and a way to end the running
// guest call.
class StubCall {
public:
    // Stack words copied at once: the return address and up to this many
    // arguments (any further ones are read one by one).
    static constexpr std::size_t kCopiedArgs = 7;

    StubCall(Machine& machine, std::uint32_t esp, const StubEntry& stub);
    Machine& machine() { return machine_; }
    std::string_view name() const { return stub_.name; }
    template <class T> T& context() const { return *static_cast<T*>(stub_.context); }
    std::uint32_t tag() const { return stub_.tag; }
    // The i-th 32-bit argument ([esp + 4 + 4 i]); 0 when it cannot be read.
    std::uint32_t arg(std::size_t i) const;
    std::uint32_t return_address() const;
    // A zero-terminated 8-bit string at `address`, read into `buffer` (no
    // allocation): the text without its terminator, or nullopt when the
    // memory cannot be read or no terminator comes within buffer.size()
    // bytes (so a string of at most buffer.size() - 1 characters reads).
    // It is Machine::read_string(address, buffer).
    std::optional<std::string_view> string(std::uint32_t address, std::span<char> buffer) const;
    // Ends the running guest call with a host_stop fault carrying `reason`.
    void fail(std::string reason);

private:
    // Stack word i ([esp + 4 i]): from the copy, else read.
    std::uint32_t word(std::size_t i) const;

    Machine& machine_;
    std::uint32_t esp_;
    const StubEntry& stub_;
    std::size_t copied_ = 0;   // words in stack_
    std::uint32_t stack_[kCopiedArgs + 1] = {};
};

struct MachineOptions {
    std::uint64_t default_budget = kDefaultBudget;   // instructions per guest call
    // Wall-clock time a guest call may take, host time in stubs included.
    std::chrono::milliseconds timeout{5000};
    // Stub calls (system calls, panel services) one guest call may make.
    std::uint32_t max_stub_calls = 10'000;
    // Report instruction counts in the trace ("instructions" on every
    // host-made call). Counting itself is always on: the budget needs it.
    bool count_instructions = false;
};

// Someone who follows guest code as it runs: the coverage recorder, a
// debugger. The machine calls it from its own hooks, and not at all while
// no observer is attached.
class Observer {
public:
    virtual ~Observer() = default;
    // A translated block of guest code [address, address + size) is about
    // to run (code on the stub page, the host's, is not reported). True
    // ends the running call with a host_stop fault giving stop_reason().
    virtual bool block(std::uint32_t address, std::uint32_t size) = 0;
    virtual std::string stop_reason() const { return "stopped by the host"; }
    // A guest call (of any nesting) is about to start: the block that ran
    // last does not lead into the next one.
    virtual void call_begins() {}
    // The running call is about to end with `fault`; the registers are as
    // the faulting instruction left them. A call that broke the calling
    // convention shows the instruction that returned from it, about to
    // run: EIP and ESP as they were before that return (the fault itself
    // names the trap and keeps the registers after it).
    virtual void faulted(const Fault&) {}
    // A guest call returned into the host's trap at `trap` (kReturnTrap,
    // kContinue or kNestedTrap) and kept the calling convention: the
    // registers are as the return left them, before the host takes its
    // result and goes on. What the observer changes in them is what the
    // host then takes.
    virtual void returned(std::uint32_t /*trap*/) {}
};

class Machine : private EngineClient {
public:
    static Result<std::unique_ptr<Machine>> create(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- memory (the address space's: address_space.h)
    Result<void> map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what) {
        return space_.map(address, size, perms, std::move(what));
    }
    Result<void> map_runs(std::uint32_t address, std::uint32_t size, std::span<const PageRun> runs, std::string what) {
        return space_.map_runs(address, size, runs, std::move(what));
    }
    Result<void> unmap(std::uint32_t address, std::uint32_t size) { return space_.unmap(address, size); }
    Result<void> unmap_range(std::uint32_t address, std::uint32_t size) { return space_.unmap_range(address, size); }
    Result<void> protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms) {
        return space_.protect(address, size, perms);
    }
    bool is_free(std::uint32_t address, std::uint64_t size) const { return space_.is_free(address, size); }
    Result<std::uint32_t> find_free(std::uint32_t size) const { return space_.find_free(size); }
    std::string region_name(std::uint32_t address) const { return space_.region_name(address); }

    Result<void> read(std::uint32_t address, std::span<std::uint8_t> out) const { return space_.read(address, out); }
    Result<void> write(std::uint32_t address, std::span<const std::uint8_t> bytes) { return space_.write(address, bytes); }
    template <class T> Result<T> read_as(std::uint32_t address) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        auto r = read(address, std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
        if (!r) return std::unexpected(r.error());
        return value;
    }
    template <class T> Result<void> write_as(std::uint32_t address, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return write(address, std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value));
    }
    Result<std::string> read_string(std::uint32_t address, std::size_t max_length = 4096) const {
        return space_.read_string(address, max_length);
    }
    std::optional<std::string_view> read_string(std::uint32_t address, std::span<char> buffer) const {
        return space_.read_string(address, buffer);
    }
    Result<std::uint32_t> allocate(std::uint32_t size, std::uint32_t alignment = 8) {
        return space_.allocate(size, alignment);
    }
    void invalidate_code(std::uint32_t address, std::uint32_t size) { space_.invalidate_code(address, size); }

    // ---- host functions reachable from guest code
    // Returns the stub's guest address. The host adds a fixed set of stubs
    // (its system calls and panel services) whatever a module imports, so a
    // full stub page is panelhost's own failure (internal).
    Result<std::uint32_t> add_stub(StubEntry request);
    // The name of the stub at address, or nullptr.
    const std::string* stub_name(std::uint32_t address) const;

    // ---- guest calls
    std::expected<CallResult, Fault> call(const GuestCall& request);
    // Runs the sequence's calls; stops at the first fault, which names the
    // call. Calls made from a stub handler (nested) keep every register of
    // the running call.
    std::expected<void, Fault> run(CallSequence& sequence);
    // Nesting depth of guest calls now running (0 outside any call).
    int call_depth() const { return depth_; }

    // Told when the outermost guest call has returned (or faulted), with no
    // guest code running: the moment to finish what had to wait for it.
    void on_idle(std::function<void()> f) { on_idle_ = std::move(f); }
    // Says where a guest address lies (module, RVA, section, symbol), for
    // the faults the machine reports; without it, only the region's name.
    void on_describe(std::function<Place(std::uint32_t)> f) { describe_ = std::move(f); }
    // Names the source line of the instruction a fault happened at, when
    // it lies in a module; asked only when a fault is reported.
    void on_locate(std::function<std::optional<SourceLine>(std::uint32_t)> f) { locate_ = std::move(f); }
    // The instruction at `address`, disassembled ("mov eax, dword ptr [ecx]"),
    // or empty when it cannot be read.
    std::string disassemble(std::uint32_t address) const;

    // ---- observation
    // Guest writes handed to watchers by the write guard (AddressSpace).
    int add_write_watch(WriteWatch watch) { return space_.add_write_watch(std::move(watch)); }
    void remove_write_watch(int id) { space_.remove_write_watch(id); }
    void set_write_scope(std::function<WriteScope(std::uint32_t pc)> scope) { space_.set_write_scope(std::move(scope)); }
    void rescope() { space_.rescope(); }
    Result<int> add_code_watch(std::uint32_t address, CodeWatch watch);
    void remove_code_watch(int id);
    // Guest instructions executed since create().
    std::uint64_t instructions() const { return instructions_; }
    bool counting() const { return options_.count_instructions; }

    // Ends the innermost running guest call with a host_stop fault.
    void stop_call(std::string where, std::string reason);

    // Observers, each told of every block in the order they were added.
    void add_observer(Observer* observer);
    void remove_observer(Observer* observer);
    // Time the host spent that no running call should be charged for (a
    // debugger holding the machine): every running call's wall-clock
    // deadline moves on by it.
    void pause_clock(std::chrono::steady_clock::duration spent);
    // The engine, for a debugger that reads and changes registers and adds
    // hooks of its own. An engine handed out is closed with the machine,
    // never reused by the next one.
    uc_struct* engine() { return engine_.lend(); }

private:
    Machine(MachineOptions options, std::unique_ptr<Vetter> vetter)
        : options_(options), vetter_(std::move(vetter)), space_(engine_, *vetter_) {}
    Result<void> init();
    // What the engine's hooks report (EngineClient).
    void stub_code(std::uint32_t address) override;
    void instruction(std::uint32_t address) override;
    void block(std::uint32_t address, std::uint32_t size) override;
    void code_written(std::uint32_t address, std::uint32_t size) override { space_.code_written(address, size); }
    void interrupt(std::uint32_t vector) override;
    bool memory_fault(FaultKind kind, std::uint32_t address, std::uint32_t size, std::uint64_t value) override;
    void invalid_instruction() override;

    // An adopted engine's stub page as the last machine left it: the
    // translations of the slots that changed go (settle_stubs()).
    void settle_stubs();
    std::uint8_t* stub_page() { return space_.host(kStubBase, kStubPageSize); }   // while mapped whole

    struct CodeWatchEntry {
        std::uint64_t hook = 0;
        CodeWatch watch;
    };
    struct Frame;   // state of one running sequence
    Result<void> prepare(Frame& frame, const GuestCall& request, bool set_eip);
    // The call returned into `trap` from the instruction at `from`: the
    // ABI checks, the observers told, then its result.
    std::expected<CallResult, Fault> finish(Frame& frame, std::uint32_t trap, std::uint32_t from);
    // For the observers of a call that broke the convention: EIP and ESP
    // back at the instruction that returned into `trap`, when that was a
    // near `ret` at `from`.
    void back_to_return(std::uint32_t trap, std::uint32_t from);
    void continue_sequence();
    void return_trap(std::uint32_t trap);
    // Adds what a person needs to act on a fault: registers (unless taken
    // already), the instruction, and where pc and the accessed address lie.
    void complete(Fault& fault) const;
    Place place(std::uint32_t address) const;
    // Ends the innermost running call with `fault` (the first reason wins).
    void stop_with(Fault fault);
    bool past_deadline() const;

    // A translated block about to run for the first time since its code
    // last changed: the vetter's verdict, a refusal ending the call.
    void vet_block(std::uint32_t address, std::uint32_t size);
    // A block starting where the machine's region may not run: ends the call
    // with a fetch fault (true).
    bool fetch_refused(std::uint32_t address);
    // The running call took its budget, or (read every kClockEvery
    // instructions) its time: ends it (true).
    [[gnu::noinline]] bool over_limit();
    // A watched instruction about to run (rdtsc answered, an aligned SSE
    // address checked).
    void run_site(std::uint32_t address, const Site& site);
    // The observers' share of the block hook, and of a fault.
    void observe_block(std::uint32_t address, std::uint32_t size);
    void tell_fault(const Fault& fault);

    MachineOptions options_;
    // What guest code may run (vetter.h).
    std::unique_ptr<Vetter> vetter_;
    // The engine, and the guest memory mapped into it.
    Engine engine_;
    AddressSpace space_;
    // An adopted engine's stub page as the last machine left it, until
    // settle_stubs() has dropped the translations of what changed.
    std::unique_ptr<std::array<std::uint8_t, kStubPageSize>> previous_stubs_;
    // Host functions on the stub page, in slot order; stable addresses: a
    // handler may add stubs.
    std::deque<StubEntry> stubs_;
    // Runs of guest calls.
    std::uint64_t instructions_ = 0;
    // The guest instruction that began last (the counting hook sees each):
    // where an interrupt was raised.
    std::uint32_t last_instruction_ = 0;
    int depth_ = 0;
    Frame* frame_ = nullptr;              // innermost running call
    std::uint64_t nested_starts_ = 0;     // nested emulation runs so far
    // Which of the FPU and SSE control and status words (kFpu* bits) may not
    // hold what a fresh call starts with: prepare() writes only those. The
    // last call to return tells (finish() reads them); anything else that
    // may have changed them marks them all.
    static constexpr unsigned kFpuControlWord = 1, kFpuTagWord = 2, kFpuStatusWord = 4, kMxcsrWord = 8,
                              kFpuAllWords = 15;
    unsigned fpu_stale_ = kFpuAllWords;
    // Observation and the host's callbacks.
    std::map<int, CodeWatchEntry> code_watches_;
    int next_watch_ = 1;
    std::function<void()> on_idle_;
    bool in_idle_ = false;
    std::function<Place(std::uint32_t)> describe_;
    std::function<std::optional<SourceLine>(std::uint32_t)> locate_;
    std::vector<Observer*> observers_;
};

}  // namespace panelhost::emu
