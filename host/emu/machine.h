// The emulated 32-bit x86 machine: one Unicorn engine, the guest address
// space, the stub page through which guest code reaches host functions, and
// contained calls of guest functions.
//
// Address space (everything else unmapped, so stray accesses fail loudly):
//   0x00000000-0x0000FFFF  never mapped: null-pointer accesses fault
//   kStubBase              stub page: one `ret imm16` per host function; a
//                          code hook on this page only runs the handler
//   kHostDataBase          host data: panel-services table, strings the
//                          host hands to guest code
//   kStackBase             the guest stack
//   image arena            module images (preferred base when it is free)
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
// it made new, with nothing of the last machine left in it (machine.cpp,
// engines), which spares it opening an engine and mapping the base regions.
//
// The parts, one file each: machine.cpp (the engine, its hooks, the stub
// page and runs of calls), memory.cpp (guest memory), vetter.cpp (what
// guest code may run), abi.cpp (what a call must leave behind).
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
#include "emu/vetter.h"

struct uc_struct;
struct uc_context;

namespace panelhost::emu {

inline constexpr std::uint32_t kPageSize = 0x1000;
inline constexpr std::uint32_t kStubBase = 0x00010000;
inline constexpr std::uint32_t kStubPageSize = 0x1000;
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
inline constexpr std::uint32_t kHostDataBase = 0x00020000;
inline constexpr std::uint32_t kHostDataSize = 0x00010000;
inline constexpr std::uint32_t kStackBase = 0x00100000;
inline constexpr std::uint32_t kStackSize = 0x00100000;
inline constexpr std::uint32_t kImageArenaBase = 0x01000000;
inline constexpr std::uint32_t kImageArenaEnd = 0x80000000;

enum Perm : std::uint32_t { kRead = 1, kWrite = 2, kExec = 4 };

// Pages of an image with one protection: [offset, offset + size) from the
// image's start, Perm bits (Machine::map_runs).
struct PageRun {
    std::uint32_t offset, size, perms;
};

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
    // the faulting instruction left them.
    virtual void faulted(const Fault&) {}
};

// Called for the guest writes the write guard hands over (see
// Machine::add_write_watch).
using WriteWatch = std::function<void(std::uint32_t pc, std::uint32_t address, std::uint32_t size)>;

// What the guest code at an address may write without its writes being
// handed to the write watchers: the code that shares the answer
// [code_begin, code_end), and the ranges [begin, end) open to it.
struct WriteScope {
    std::uint32_t code_begin = 0;
    std::uint64_t code_end = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> open;
};
// Called when guest code reaches a watched address.
using CodeWatch = std::function<void(std::uint32_t address)>;

class Machine {
public:
    static Result<std::unique_ptr<Machine>> create(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- memory
    // Maps [address, address + size) (page-aligned) with Perm bits.
    Result<void> map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what);
    // Maps the adjacent runs, in order from `address` and covering
    // [address, address + size), each a region of its own named `what` with
    // its protection, over one block of host memory. Runs the engine sees
    // alike (read-only or read-execute; writable data is read-only to it)
    // share one engine mapping: mapping an image then costs a few region
    // transactions, not one per section.
    Result<void> map_runs(std::uint32_t address, std::uint32_t size, std::span<const PageRun> runs, std::string what);
    Result<void> unmap(std::uint32_t address, std::uint32_t size);
    // Unmaps every region that lies within [address, address + size).
    Result<void> unmap_range(std::uint32_t address, std::uint32_t size);
    Result<void> protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms);
    bool is_free(std::uint32_t address, std::uint64_t size) const;
    // A free, 64 KiB-aligned range in the image arena.
    Result<std::uint32_t> find_free(std::uint32_t size) const;
    // What is mapped at address ("" when nothing).
    std::string region_name(std::uint32_t address) const;

    Result<void> read(std::uint32_t address, std::span<std::uint8_t> out) const;
    Result<void> write(std::uint32_t address, std::span<const std::uint8_t> bytes);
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
    // A zero-terminated 8-bit string of at most max_length characters.
    Result<std::string> read_string(std::uint32_t address, std::size_t max_length = 4096) const;
    // The same string copied into `buffer` (at most buffer.size() bytes
    // before its NUL): a view of it, or nullopt when it cannot be read or
    // does not end within the buffer.
    std::optional<std::string_view> read_string(std::uint32_t address, std::span<char> buffer) const;
    // Host-owned guest memory (never freed; the host data region is small).
    Result<std::uint32_t> allocate(std::uint32_t size, std::uint32_t alignment = 8);
    // After writing over code that already ran.
    void invalidate_code(std::uint32_t address, std::uint32_t size);

    // ---- host functions reachable from guest code
    // Returns the stub's guest address.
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
    // The instruction at `address`, disassembled ("mov eax, dword ptr [ecx]"),
    // or empty when it cannot be read.
    std::string disassemble(std::uint32_t address) const;

    // ---- observation
    // Several watchers may watch guest writes; the id removes one. While any
    // is set, the write guard hands them every guest write that the running
    // code's scope (set_write_scope) does not open to it (the write is then
    // made), every write to read-only memory and to unmapped addresses (both
    // then faults, as without watchers). Writes to regions the scope opens
    // whole cost nothing extra; in a region it opens in part, a write within
    // an open range costs a look-up in the scope. Without a scope, every
    // guest write is handed over.
    int add_write_watch(WriteWatch watch);
    void remove_write_watch(int id);
    // The scope of the code at an address, asked again whenever code
    // outside the running scope's code begins to run, after memory is mapped
    // or unmapped, and after rescope() (the answers may have changed).
    void set_write_scope(std::function<WriteScope(std::uint32_t pc)> scope) {
        write_scope_ = std::move(scope);
        writer_known_ = false;
    }
    void rescope() { writer_known_ = false; }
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
    uc_struct* engine() {
        engine_lent_ = true;
        return uc_;
    }

    struct Impl;   // hook trampolines (machine.cpp)

private:
    explicit Machine(MachineOptions options) : options_(options) {}
    Result<void> init();
    // Engines outlive their machines, made new for the next one
    // (machine.cpp, engines).
    struct IdleEngine;
    struct HookTarget;
    static std::vector<IdleEngine>& idle_engines();
    static void close_engine(uc_struct* uc, uc_context* fresh, HookTarget* target);
    Result<void> add_engine_hooks();
    void settle_stubs();
    std::uint8_t* stub_page();   // its host memory, while mapped whole
    bool retire();
    void adopt(IdleEngine engine);

    // A mapped region over host memory of its own (a region split by
    // protect() shares it with its other pieces).
    struct Region {
        std::uint32_t size;
        std::uint32_t perms;                    // as the caller mapped it
        std::string what;
        std::shared_ptr<std::uint8_t> block;    // host memory, page aligned
        std::uint8_t* host = nullptr;           // the region's first byte in it
        // Writable data: Unicorn maps it read-only and the machine makes
        // its stores (memory.cpp, guest stores).
        bool direct = false;
        bool open = true;                       // the write guard lets the running code write it unjudged
        bool withheld = false;                  // writable code whose write permission the guard withholds
    };
    // One entry of the page look-up: a guest page and its region.
    struct Page {
        std::uint32_t number = 0;
        std::uint32_t start = 0;                // the region's
        Region* region = nullptr;
    };
    struct CodeWatchEntry {
        std::uint64_t hook;
        CodeWatch watch;
    };
    struct Frame;   // state of one running sequence
    Result<void> prepare(Frame& frame, const GuestCall& request, bool set_eip);
    std::expected<CallResult, Fault> finish(Frame& frame);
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
    // A watched instruction about to run (rdtsc answered, an aligned SSE
    // address checked).
    void run_site(std::uint32_t address, const Site& site);
    // The bytes under vetted code changed.
    void code_written(std::uint32_t address, std::uint32_t size);
    // The engine's translations of [address, address + size), which must be
    // mapped (memory.cpp).
    void drop_translations(std::uint32_t address, std::uint32_t size);
    void watch_code_writes(std::uint32_t address, std::uint32_t size);
    // The mapped page holding address, or null (direct-mapped, before the
    // region map); forget_pages() after the regions change.
    const Page* page(std::uint32_t address) const;
    void forget_pages();
    // Both read_string()s: the string's bytes up to its NUL copied into
    // `buffer`, a region at a time (a string just before an unmapped page
    // still reads); its length, or why not.
    enum class CStringFault { unreadable, no_end };
    std::expected<std::size_t, CStringFault> copy_c_string(std::uint32_t address, std::span<char> buffer) const;
    Result<void> split_at(std::uint32_t address);
    // Regions sharing one engine mapping (map_runs) get a mapping each
    // again, before one of them changes alone: the engine cannot change
    // part of a mapping over host memory without copying it.
    Result<void> unshare(std::uint32_t address, std::uint64_t end);
    // Writable code keeps an engine mapping of its own (the write guard
    // changes its engine permissions); other regions can share one.
    static bool shares_mapping(const Region& region) { return !((region.perms & kWrite) && (region.perms & kExec)); }
    // The write guard (memory.cpp).
    bool guarding() const { return !write_watches_.empty(); }
    bool open_to_writer(std::uint32_t address, std::uint32_t size) const;
    void set_writer(std::uint32_t pc);
    void guard_regions();
    void judge_region(std::uint32_t address, Region& region) const;
    static std::uint32_t engine_perms(const Region& region);
    int engine_map(std::uint32_t address, const Region& region);   // a uc_err
    bool guest_store(std::uint32_t address, std::uint32_t size, std::uint64_t value, bool unmapped);
    // The observers' share of the block hook, and of a fault.
    void observe_block(std::uint32_t address, std::uint32_t size);
    void tell_fault(const Fault& fault);

    MachineOptions options_;
    // The engine and its hooks (machine.cpp).
    uc_struct* uc_ = nullptr;
    uc_context* fresh_ = nullptr;   // the CPU as the engine started
    bool engine_lent_ = false;             // engine() was called
    HookTarget* target_ = nullptr;         // the user pointer of the engine's own hooks
    // An adopted engine's stub page as the last machine left it, until
    // settle_stubs() has dropped the translations of what changed.
    std::unique_ptr<std::array<std::uint8_t, kStubPageSize>> previous_stubs_;
    // Guest memory (memory.cpp): regions by start, the page look-up, the
    // host data region's next free byte, and the write hooks on writable
    // code (start -> size, hook).
    std::map<std::uint32_t, Region> regions_;
    // Engine mappings that hold several regions (start -> size); every
    // other region is an engine mapping of its own.
    std::map<std::uint32_t, std::uint32_t> shared_;
    mutable std::array<Page, 64> pages_{};
    std::uint32_t host_data_next_ = kHostDataBase;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> code_write_hooks_;
    // Host functions on the stub page, in slot order; stable addresses: a
    // handler may add stubs.
    std::deque<StubEntry> stubs_;
    // What guest code may run (vetter.h).
    std::unique_ptr<Vetter> vetter_;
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
    std::map<int, WriteWatch> write_watches_;
    std::function<WriteScope(std::uint32_t)> write_scope_;
    WriteScope writer_;                    // the running code's scope
    bool writer_known_ = false;
    // The last unaligned store handed to the watchers in the running block:
    // the engine makes it again a byte at a time, and those bytes are not
    // handed over again.
    struct HandedStore {
        std::uint32_t pc = 0, address = 0, size = 0;
    } handed_{};
    std::map<int, CodeWatchEntry> code_watches_;
    int next_watch_ = 1;
    std::function<void()> on_idle_;
    bool in_idle_ = false;
    std::function<Place(std::uint32_t)> describe_;
    std::vector<Observer*> observers_;
};

}  // namespace panelhost::emu
