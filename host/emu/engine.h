// The Unicorn engine under a machine: the handle, the CPU state it starts
// with, the hooks it adds once when it opens, and the idle engines of a
// thread, which the next machine takes made new.
//
// The engine's own hooks tell the machine that holds it what the guest does,
// through EngineClient; they stay for the engine's life and serve each
// machine that takes the engine in turn.
//
// An engine outlives its machine: opening one and mapping the fixed regions
// costs more than all the rest of starting a machine (validate starts a
// dozen, one after another), so a used engine waits for the next machine of
// its thread (two at most wait), made new: every region but the fixed ones
// unmapped with its translations (AddressSpace::retire), the CPU as uc_open
// left it, no hook but its own, the host data and the stack zero. The host
// memory it still maps and the spare blocks go with it (KeptMemory). An
// engine lent out (lend(): a debugger adds hooks of its own) is closed with
// its machine, never reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/fault.h"
#include "emu/host_blocks.h"

struct uc_struct;
struct uc_context;

namespace panelhost::emu {

// What the engine's own hooks tell the machine that holds it, each before
// the guest instruction or block it names runs. The client may stop the run
// (uc_emu_stop).
class EngineClient {
public:
    // Code on the stub page is about to run at `address` (no block is
    // reported there).
    virtual void stub_code(std::uint32_t address) = 0;
    // Every guest instruction, before it runs.
    virtual void instruction(std::uint32_t address) = 0;
    // A translated block of guest code [address, address + size) outside
    // the stub page is about to run.
    virtual void block(std::uint32_t address, std::uint32_t size) = 0;
    // A guest store into memory watched with Engine::watch_writes.
    virtual void code_written(std::uint32_t address, std::uint32_t size) = 0;
    // An interrupt or CPU exception, by its vector.
    virtual void interrupt(std::uint32_t vector) = 0;
    // An access the engine refused (`kind` one of FaultKind's memory kinds,
    // `engine` for any other). True when the client made it itself (a
    // store), so the guest goes on.
    virtual bool memory_fault(FaultKind kind, std::uint32_t address, std::uint32_t size, std::uint64_t value) = 0;
    // An instruction the engine cannot decode.
    virtual void invalid_instruction() = 0;

protected:
    ~EngineClient() = default;
};

// What an idle engine keeps for the next address space: the host memory it
// still maps (the fixed regions'), which must live as long as the mappings,
// and the spare blocks that go with it.
struct KeptMemory {
    std::vector<std::shared_ptr<std::uint8_t>> mapped;
    std::shared_ptr<HostBlocks> blocks;
};

// Called when guest code reaches a watched address.
using CodeWatch = std::function<void(std::uint32_t address)>;

class Engine {
public:
    Engine() = default;
    ~Engine() { close(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // An idle engine of this thread, made new, its hooks now telling
    // `client`, with the memory it kept (for the caller's address space to
    // take over); or, when none waits, a new engine (nullopt).
    Result<std::optional<KeptMemory>> take(EngineClient& client);
    uc_struct* uc() const { return uc_; }
    // The engine for a debugger that reads and changes registers and adds
    // hooks of its own: it is closed with its machine, never reused.
    uc_struct* lend() {
        lent_ = true;
        return uc_;
    }
    // Whether retire() keeps the engine: it was never lent, its starting
    // state is saved, and another engine may wait on this thread.
    bool reusable() const;
    // Hands the engine, with `memory` (still mapped), to this thread's idle
    // engines when reusable(), its hooks telling no one; closes it otherwise.
    void retire(KeptMemory memory);
    void close();

    // The registers a fault shows.
    Registers registers() const;
    // A hook that tells the client of guest stores into
    // [address, address + size): its handle for remove_hook(), or the
    // engine's reason.
    Result<std::uint64_t> watch_writes(std::uint32_t address, std::uint32_t size);
    // A hook that calls `watch` before the instruction at `address` runs;
    // `watch` must stay where it is until the hook is removed.
    Result<std::uint64_t> watch_code(std::uint32_t address, const CodeWatch& watch);
    void remove_hook(std::uint64_t hook);

private:
    struct Target;   // the user pointer of the engine's own hooks: whom they tell
    struct Hooks;    // the trampolines Unicorn calls
    struct Idle;
    static std::vector<Idle>& idle();
    static void close_handle(uc_struct* uc, uc_context* fresh, Target* target);
    Result<void> open(EngineClient& client);

    uc_struct* uc_ = nullptr;
    uc_context* fresh_ = nullptr;   // the CPU as the engine started
    Target* target_ = nullptr;
    bool lent_ = false;
};

}  // namespace panelhost::emu
