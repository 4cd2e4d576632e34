// The engine: opening one with its own hooks, the trampolines that tell the
// client, and the idle engines of each thread.
#include "emu/engine.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "emu/layout.h"
#include "emu/vetter.h"

namespace panelhost::emu {

namespace {

// Idle engines kept per thread: enough for one machine after another, and
// for two alive at once.
constexpr std::size_t kIdleEngines = 2;

// Turns Unicorn's refused-access type into the fault kind the client gets; any type not listed
// becomes FaultKind::engine.
FaultKind memory_fault_kind(uc_mem_type type) {
    switch (type) {
    case UC_MEM_READ_UNMAPPED: return FaultKind::read_unmapped;
    case UC_MEM_WRITE_UNMAPPED: return FaultKind::write_unmapped;
    case UC_MEM_FETCH_UNMAPPED: return FaultKind::fetch_unmapped;
    case UC_MEM_READ_PROT: return FaultKind::read_protected;
    case UC_MEM_WRITE_PROT: return FaultKind::write_protected;
    case UC_MEM_FETCH_PROT: return FaultKind::fetch_protected;
    default: return FaultKind::engine;
    }
}

}  // namespace

// Whom the engine's own hooks tell: added once, with this as their user
// pointer, they serve each machine that takes the engine in turn.
struct Engine::Target {
    // Null while the engine waits idle (retire); open() and take() point it at the machine that
    // now holds the engine.
    EngineClient* client = nullptr;
};

// An engine waiting for the next machine of its thread, with the memory it
// still maps.
struct Engine::Idle {
    uc_engine* uc = nullptr;
    // Saved once in open() and restored by take(), so each reusing machine starts from the CPU
    // state uc_open left.
    uc_context* fresh = nullptr;
    Target* target = nullptr;
    // Handed back by take() for the next address space to adopt.
    KeptMemory memory;
};

// Unicorn calls plain functions with a user pointer.
struct Engine::Hooks {
    // Every engine-own hook has the Target as its user pointer, so the client is looked up on each
    // call and one set of hooks serves machine after machine.
    static EngineClient& client(void* user) { return *static_cast<Target*>(user)->client; }

    static void stub(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        client(user).stub_code(static_cast<std::uint32_t>(address));
    }

    static void count(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        client(user).instruction(static_cast<std::uint32_t>(address));
    }

    static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
        const auto a = static_cast<std::uint32_t>(address);
        // Blocks on the stub page are left to the stub hook: a block at 0x10008 is skipped, one at
        // 0x0FFF8 is reported.
        if (a >= kStubBase && a < kStubBase + kStubPageSize) return;
        client(user).block(a, size);
    }

    static void code_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
        client(user).code_written(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size));
    }

    static void interrupt(uc_engine*, std::uint32_t number, void* user) { client(user).interrupt(number); }

    // The user pointer is unused; the leaf comes from EAX and all four answer registers are
    // overwritten.
    static int cpuid(uc_engine* uc, void*) {
        std::uint32_t leaf = 0;
        uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
        const CpuidAnswer a = emu::cpuid(leaf);
        uc_reg_write(uc, UC_X86_REG_EAX, &a.eax);
        uc_reg_write(uc, UC_X86_REG_EBX, &a.ebx);
        uc_reg_write(uc, UC_X86_REG_ECX, &a.ecx);
        uc_reg_write(uc, UC_X86_REG_EDX, &a.edx);
        return 1;   // the instruction itself is skipped
    }

    // True lets Unicorn go on as if the access succeeded (the client made the store itself); false
    // ends the run with a memory error.
    static bool invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                               void* user) {
        return client(user).memory_fault(memory_fault_kind(type), static_cast<std::uint32_t>(address),
                                         static_cast<std::uint32_t>(size), static_cast<std::uint64_t>(value));
    }

    static bool invalid_instruction(uc_engine*, void* user) {
        client(user).invalid_instruction();
        // Always false, so Unicorn stops with its invalid-instruction error.
        return false;
    }

    static void code_watch(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        // This hook's user pointer is the caller's CodeWatch, not the Target; an empty function is
        // skipped.
        const auto& watch = *static_cast<const CodeWatch*>(user);
        if (watch) watch(static_cast<std::uint32_t>(address));
    }
};

// ------------------------------------------------------------ life

Result<std::optional<KeptMemory>> Engine::take(EngineClient& client) {
    // Any engine this object already holds is closed first, so taking never leaks one.
    close();
    auto& waiting = idle();
    // No idle engine: a new one is opened and nullopt tells the caller nothing was kept, so it
    // maps the fixed regions itself.
    if (waiting.empty()) {
        if (auto r = open(client); !r) return std::unexpected(r.error());
        return std::nullopt;
    }
    // The most recently retired engine is taken first.
    Idle e = std::move(waiting.back());
    waiting.pop_back();
    uc_ = e.uc;
    fresh_ = e.fresh;
    target_ = e.target;
    // retire() only keeps engines that were never lent, so the new holder starts unlent.
    lent_ = false;
    target_->client = &client;
    uc_context_restore(uc_, fresh_);
    return std::move(e.memory);
}

Result<void> Engine::open(EngineClient& client) {
    if (uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_); err != UC_ERR_OK) {
        uc_ = nullptr;
        return fail(ErrorKind::internal, std::string("cannot start the emulator: ") + uc_strerror(err));
    }
    // The CPU as the engine starts, for the machines that reuse it.
    if (uc_context_alloc(uc_, &fresh_) != UC_ERR_OK || uc_context_save(uc_, fresh_) != UC_ERR_OK) {
        // A failed save leaves fresh_ null; the engine still runs, but reusable() will not keep
        // it.
        if (fresh_) uc_context_free(fresh_);
        fresh_ = nullptr;
    }
    // The Target lives on the heap so the address given to every hook stays fixed while the engine
    // passes through the idle pool to other Engine objects.
    target_ = new Target{&client};
    struct Hook {
        int type;
        void* callback;
        std::uint64_t begin, end;
        const char* what;
        int instruction = 0;
    };
    // A begin of 1 with an end of 0 is Unicorn's way to cover every address; only the stub hook
    // has a real range.
    const Hook hooks[] = {
        {UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::stub), kStubBase, kStubBase + kStubPageSize - 1, "stub"},
        {UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Hooks::invalid_memory), 1, 0, "memory fault"},
        {UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Hooks::invalid_instruction), 1, 0, "invalid instruction"},
        // Every guest instruction is counted: the per-call budget is exact,
        // and chained calls keep the cost of the hook small.
        {UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::count), 1, 0, "counting"},
        {UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), 1, 0, "block"},
        {UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::interrupt), 1, 0, "interrupt"},
        {UC_HOOK_INSN, reinterpret_cast<void*>(&Hooks::cpuid), 1, 0, "cpuid", UC_X86_INS_CPUID},
    };
    // UC_HOOK_INSN hooks take the instruction id as an extra argument, so only entries with a
    // nonzero instruction pass it.
    for (const Hook& h : hooks) {
        uc_hook handle = 0;
        const uc_err err = h.instruction
                               ? uc_hook_add(uc_, &handle, h.type, h.callback, target_, h.begin, h.end, h.instruction)
                               : uc_hook_add(uc_, &handle, h.type, h.callback, target_, h.begin, h.end);
        if (err != UC_ERR_OK)
            return fail(ErrorKind::internal, fmt::format("cannot add the {} hook: {}", h.what, uc_strerror(err)));
    }
    return {};
}

// The engine is closed before the Target is deleted, because its hooks still hold the Target's
// address.
void Engine::close_handle(uc_engine* uc, uc_context* fresh, Target* target) {
    if (fresh) uc_context_free(fresh);
    uc_close(uc);
    delete target;
}

void Engine::close() {
    // fresh_ and target_ belong to uc_, so they are freed only along with it.
    if (uc_) close_handle(uc_, fresh_, target_);
    uc_ = nullptr;
    fresh_ = nullptr;
    target_ = nullptr;
}

// ------------------------------------------------------------ idle engines

std::vector<Engine::Idle>& Engine::idle() {
    // thread_local gives each thread its own pool, taken without locks; the Pool's destructor
    // closes every idle engine when the thread ends.
    struct Pool {
        std::vector<Idle> engines;
        ~Pool() {
            for (Idle& e : engines) close_handle(e.uc, e.fresh, e.target);
        }
    };
    thread_local Pool pool;
    return pool.engines;
}

// With kIdleEngines at 2, a third engine retiring while two wait is closed instead.
bool Engine::reusable() const { return uc_ && !lent_ && fresh_ && target_ && idle().size() < kIdleEngines; }

void Engine::retire(KeptMemory memory) {
    if (!reusable()) {
        close();
        return;
    }
    // The idle engine's hooks tell no one until take() names the next client.
    target_->client = nullptr;
    // The kept memory travels with the engine, so the host blocks it still maps live as long as
    // those mappings.
    idle().push_back({.uc = uc_, .fresh = fresh_, .target = target_, .memory = std::move(memory)});
    uc_ = nullptr;
    fresh_ = nullptr;
    target_ = nullptr;
}

// ------------------------------------------------------------ state and hooks

Registers Engine::registers() const {
    Registers r;
    int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                 UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
    void* vals[] = {&r.eax, &r.ebx, &r.ecx, &r.edx, &r.esi, &r.edi, &r.ebp, &r.esp, &r.eip, &r.eflags};
    // All ten registers are read in one batch, in the order the two arrays pair them.
    uc_reg_read_batch(uc_, ids, vals, static_cast<int>(std::size(ids)));
    return r;
}

Result<std::uint64_t> Engine::watch_writes(std::uint32_t address, std::uint32_t size) {
    uc_hook hook = 0;
    // The end is computed in 64 bits: address 0xFFFFF000 with size 0x1000 gives 0xFFFFFFFF rather
    // than wrapping to 0xFFFFFFFF - 0x100000000.
    if (uc_err err = uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Hooks::code_write), target_,
                                 address, std::uint64_t{address} + size - 1);
        err != UC_ERR_OK)
        return fail(ErrorKind::internal, uc_strerror(err));
    return hook;
}

Result<std::uint64_t> Engine::watch_code(std::uint32_t address, const CodeWatch& watch) {
    uc_hook hook = 0;
    // Begin and end are both `address`, so the hook fires only for that one instruction; Unicorn
    // keeps the CodeWatch's address, which is why `watch` must not move.
    if (uc_err err = uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::code_watch),
                                 const_cast<CodeWatch*>(&watch), address, address);
        err != UC_ERR_OK)
        return fail(ErrorKind::internal, uc_strerror(err));
    return hook;
}

// Takes a handle returned by watch_writes or watch_code.
void Engine::remove_hook(std::uint64_t hook) { uc_hook_del(uc_, hook); }

}  // namespace panelhost::emu
