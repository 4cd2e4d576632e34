#include "emu/machine.h"
#include <fmt/format.h>

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace panelhost::emu {

namespace {

// Values the callee must preserve; distinct so a swap shows too.
constexpr std::uint32_t kCanaryEbx = 0xB0B0B0B1, kCanaryEsi = 0xB0B0B0B2,
                        kCanaryEdi = 0xB0B0B0B3, kCanaryEbp = 0xB0B0B0B4;
// Room left between a running call's stack and a nested call's arguments.
constexpr std::uint32_t kNestedGap = 256;
constexpr std::uint32_t kTopLevelEsp = kStackBase + kStackSize - 64;
// The wall clock is read once every this many instructions.
constexpr std::uint64_t kClockEvery = 4096;
// Physical x87 register 7: where a callback's one double result lies.
constexpr std::uint32_t kResultRegister = 7;
// The guest's time-stamp counter: instructions since the machine started,
// times a fixed rate, so that a replay reads the same clock.
constexpr std::uint64_t kTicksPerInstruction = 4;
// Nested emulation runs one machine allows (see run()).
constexpr std::uint64_t kMaxNestedStarts = 1'000'000;
// Watched instructions (rdtsc, aligned SSE accesses) the machine keeps; a
// module needing more is refused rather than left unchecked.
constexpr std::size_t kMaxSites = 65536;

std::uint32_t uc_perms(std::uint32_t perms) {
    std::uint32_t p = 0;
    if (perms & kRead) p |= UC_PROT_READ;
    if (perms & kWrite) p |= UC_PROT_WRITE;
    if (perms & kExec) p |= UC_PROT_EXEC;
    return p;
}

std::string uc_message(uc_err err) { return uc_strerror(err); }

Registers read_registers(uc_engine* uc) {
    Registers r;
    int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                 UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
    void* vals[] = {&r.eax, &r.ebx, &r.ecx, &r.edx, &r.esi, &r.edi, &r.ebp, &r.esp, &r.eip, &r.eflags};
    uc_reg_read_batch(uc, ids, vals, static_cast<int>(std::size(ids)));
    return r;
}

// An x87 80-bit register as Unicorn hands it out, converted exactly (every
// double is representable in 80 bits; NaN stays NaN, -0.0 keeps its sign).
double from_float80(const std::array<std::uint8_t, 10>& raw) {
    static_assert(sizeof(long double) >= 10);
    long double v = 0.0L;
    std::memcpy(&v, raw.data(), raw.size());
    return static_cast<double>(v);
}

}  // namespace

// ------------------------------------------------------------ call frames

struct Machine::Frame {
    CallSequence* sequence = nullptr;
    std::size_t index = 0;            // the call now running
    std::uint32_t base_esp = 0;       // stack top for every call of the sequence
    // The running call.
    std::string_view name;
    std::uint32_t address = 0;
    std::uint32_t nargs = 0;
    Returns returns = Returns::nothing;
    std::uint32_t esp = 0;            // ESP at its entry (pointing at the return address)
    std::uint64_t start = 0;          // counter when it began
    std::uint64_t budget = 0;
    std::chrono::steady_clock::time_point deadline{};   // of the sequence, outer calls' included
    std::uint32_t stub_calls = 0;     // made by the running call and its outer calls' share
    std::optional<Fault> stop;        // set by a hook that ended the run
    Frame* outer = nullptr;
};

// Hook trampolines: Unicorn calls plain functions with a user pointer.
struct Machine::Impl {
    static void on_stub(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
        auto& m = *static_cast<Machine*>(user);
        if (address == kContinue) {
            m.continue_sequence();
            return;
        }
        if (address == kReturnTrap || address == kNestedTrap) {
            m.return_trap(static_cast<std::uint32_t>(address));
            return;
        }
        std::uint32_t offset = static_cast<std::uint32_t>(address) - kStubBase;
        if (offset % kStubSlot != 0) return;
        std::size_t index = offset / kStubSlot;
        if (index >= m.stubs_.size()) return;
        Frame* f = m.frame_;
        if (!f || f->stop) return;
        // Every running call made this stub call (the innermost directly,
        // the outer ones through it).
        for (Frame* outer = f; outer; outer = outer->outer) {
            if (++outer->stub_calls > m.options_.max_stub_calls) {
                Fault fault;
                fault.kind = FaultKind::syscall_limit;
                fault.detail = fmt::format("more than {} system calls in one call", m.options_.max_stub_calls);
                m.stop_with(fault);
                return;
            }
        }
        std::uint32_t esp = 0;
        if (uc_reg_read(uc, UC_X86_REG_ESP, &esp) != UC_ERR_OK) return;
        const Stub& stub = m.stubs_[index];
        StubCall call(m, esp, stub.name);
        std::uint32_t eax = stub.handler ? stub.handler(call) : 0;
        uc_reg_write(uc, UC_X86_REG_EAX, &eax);
        // Host time inside the stub counts against the call's limit.
        if (m.frame_ == f && !f->stop && m.past_deadline()) {
            Fault fault;
            fault.kind = FaultKind::timeout;
            fault.detail = fmt::format("ran longer than {} ms (in {})",
                                     static_cast<long long>(m.options_.timeout.count()), stub.name.c_str());
            m.stop_with(fault);
        }
    }

    static void on_count(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        auto& m = *static_cast<Machine*>(user);
        ++m.instructions_;
        Frame* f = m.frame_;
        if (!f || f->stop) return;
        if (f->budget && m.instructions_ - f->start > f->budget) {
            Fault fault;
            fault.kind = FaultKind::budget_exceeded;
            fault.detail = fmt::format("{} instructions", static_cast<unsigned long long>(f->budget));
            m.stop_with(fault);
            return;
        }
        if (m.instructions_ % kClockEvery == 0 && m.past_deadline()) {
            Fault fault;
            fault.kind = FaultKind::timeout;
            fault.detail = fmt::format("ran longer than {} ms", static_cast<long long>(m.options_.timeout.count()));
            m.stop_with(fault);
            return;
        }
        const auto a = static_cast<std::uint32_t>(address);
        if (m.site_pages_[a / kPageSize]) m.run_site(a);
    }

    static void on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
        auto& m = *static_cast<Machine*>(user);
        const auto a = static_cast<std::uint32_t>(address);
        if (a >= kStubBase && a < kStubBase + kStubPageSize) return;
        if (auto it = m.vetted_.find(a); it != m.vetted_.end() && it->second == size) return;
        m.vet_block(a, size);
    }

    static void on_code_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
        auto& m = *static_cast<Machine*>(user);
        m.code_written(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size));
    }

    static void on_interrupt(uc_engine* uc, std::uint32_t number, void* user) {
        auto& m = *static_cast<Machine*>(user);
        Fault fault;
        fault.kind = FaultKind::interrupt;
        uc_reg_read(uc, UC_X86_REG_EIP, &fault.pc);
        static constexpr const char* kNames[] = {"divide error", "debug", "non-maskable interrupt", "breakpoint",
                                                 "overflow", "bound range exceeded", "invalid opcode",
                                                 "device not available", "double fault", "coprocessor overrun",
                                                 "invalid TSS", "segment not present", "stack fault",
                                                 "general protection", "page fault", "reserved",
                                                 "x87 floating-point error", "alignment check"};
        fault.detail = number < std::size(kNames) ? fmt::format("vector {} ({})", number, kNames[number])
                                                  : fmt::format("vector 0x{:02x}", number);
        m.stop_with(fault);
        // The instruction after `int n` would run on otherwise.
        uc_emu_stop(uc);
    }

    // A fixed CPU: an i686 with x87, TSC, CMPXCHG8B, CMOV, MMX, FXSR, SSE
    // and SSE2, named "PanelhostX86"; every other leaf reads zero.
    static int on_cpuid(uc_engine* uc, void*) {
        std::uint32_t leaf = 0;
        uc_reg_read(uc, UC_X86_REG_EAX, &leaf);
        std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (leaf == 0) {
            eax = 1;
            std::memcpy(&ebx, "Pane", 4);
            std::memcpy(&edx, "lhos", 4);
            std::memcpy(&ecx, "tX86", 4);
        } else if (leaf == 1) {
            eax = 0x00000633;   // family 6, model 3, stepping 3
            edx = (1u << 0) | (1u << 4) | (1u << 8) | (1u << 15) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);
        } else if (leaf == 0x80000000u) {
            eax = 0x80000000u;
        }
        uc_reg_write(uc, UC_X86_REG_EAX, &eax);
        uc_reg_write(uc, UC_X86_REG_EBX, &ebx);
        uc_reg_write(uc, UC_X86_REG_ECX, &ecx);
        uc_reg_write(uc, UC_X86_REG_EDX, &edx);
        return 1;   // the instruction itself is skipped
    }

    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int,
                                  std::int64_t, void* user) {
        auto& m = *static_cast<Machine*>(user);
        Frame* f = m.frame_;
        if (!f || f->stop) return false;
        Fault fault;
        switch (type) {
        case UC_MEM_READ_UNMAPPED: fault.kind = FaultKind::read_unmapped; break;
        case UC_MEM_WRITE_UNMAPPED: fault.kind = FaultKind::write_unmapped; break;
        case UC_MEM_FETCH_UNMAPPED: fault.kind = FaultKind::fetch_unmapped; break;
        case UC_MEM_READ_PROT: fault.kind = FaultKind::read_protected; break;
        case UC_MEM_WRITE_PROT: fault.kind = FaultKind::write_protected; break;
        case UC_MEM_FETCH_PROT: fault.kind = FaultKind::fetch_protected; break;
        default: fault.kind = FaultKind::engine; break;
        }
        fault.address = static_cast<std::uint32_t>(address);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &pc);
        // A fetch fault happens at the target itself.
        fault.pc = (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) ? fault.address : pc;
        fault.registers = read_registers(uc);
        f->stop = fault;
        return false;
    }

    static bool on_invalid_instruction(uc_engine* uc, void* user) {
        auto& m = *static_cast<Machine*>(user);
        Frame* f = m.frame_;
        if (f && !f->stop) {
            Fault fault;
            fault.kind = FaultKind::invalid_instruction;
            uc_reg_read(uc, UC_X86_REG_EIP, &fault.pc);
            fault.registers = read_registers(uc);
            f->stop = fault;
        }
        return false;
    }

    static void on_write(uc_engine* uc, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                         void* user) {
        auto& m = *static_cast<Machine*>(user);
        if (m.write_watches_.empty()) return;
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &pc);
        for (const auto& [id, watch] : m.write_watches_)
            watch(pc, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size));
    }

    static void on_watch(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        auto* entry = static_cast<CodeWatchEntry*>(user);
        if (entry->watch) entry->watch(static_cast<std::uint32_t>(address));
    }
};

// ------------------------------------------------------------ life

Result<std::unique_ptr<Machine>> Machine::create(MachineOptions options) {
    std::unique_ptr<Machine> m(new Machine(options));
    if (auto r = m->init(); !r) return std::unexpected(r.error());
    return m;
}

Machine::~Machine() {
    if (uc_) uc_close(uc_);
    if (disassembler_) {
        csh handle = disassembler_;
        cs_close(&handle);
    }
}

Result<void> Machine::init() {
    if (uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_); err != UC_ERR_OK) {
        uc_ = nullptr;
        return fail(ErrorKind::internal, "cannot start the emulator: " + uc_message(err));
    }
    if (auto r = map(kStubBase, kStubPageSize, kRead | kExec, "stubs"); !r) return r;
    std::vector<std::uint8_t> int3(kStubPageSize, 0xCC);
    if (auto r = write(kStubBase, int3); !r) return r;
    if (auto r = map(kHostDataBase, kHostDataSize, kRead | kWrite, "host data"); !r) return r;
    if (auto r = map(kStackBase, kStackSize, kRead | kWrite, "stack"); !r) return r;

    auto check = [](uc_err err, const char* what) -> Result<void> {
        if (err != UC_ERR_OK) return fail(ErrorKind::internal, fmt::format("cannot add the {} hook: {}", what, uc_strerror(err)));
        return {};
    };
    if (auto r = check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_stub),
                                   this, kStubBase, kStubBase + kStubPageSize - 1),
                       "stub");
        !r)
        return r;
    if (auto r = check(uc_hook_add(uc_, &invalid_hook_, UC_HOOK_MEM_INVALID,
                                   reinterpret_cast<void*>(&Impl::on_invalid_memory), this, 1, 0),
                       "memory fault");
        !r)
        return r;
    std::uint64_t insn_hook = 0;
    if (auto r = check(uc_hook_add(uc_, &insn_hook, UC_HOOK_INSN_INVALID,
                                   reinterpret_cast<void*>(&Impl::on_invalid_instruction), this, 1, 0),
                       "invalid instruction");
        !r)
        return r;
    // Every guest instruction is counted: the per-call budget is exact, and
    // chained calls keep the cost of the hook small (about 3% of a cycle).
    if (auto r = check(uc_hook_add(uc_, &count_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_count), this, 1, 0),
                       "counting");
        !r)
        return r;
    std::uint64_t hook = 0;
    if (auto r = check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), this, 1, 0),
                       "block");
        !r)
        return r;
    if (auto r = check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), this, 1, 0),
                       "interrupt");
        !r)
        return r;
    if (auto r = check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&Impl::on_cpuid), this, 1, 0,
                                   UC_X86_INS_CPUID),
                       "cpuid");
        !r)
        return r;
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return fail(ErrorKind::internal, "cannot start the disassembler");
    disassembler_ = handle;
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    site_pages_.assign(std::size_t{1} << 20, false);
    return {};
}

// ------------------------------------------------------------ memory

Result<void> Machine::map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what) {
    if (address % kPageSize || size == 0 || size % kPageSize)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {} bytes are not whole pages", what.c_str(), address, size));
    if (!is_free(address, size)) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: the range is in use", what.c_str(), address));
    if (uc_err err = uc_mem_map(uc_, address, size, uc_perms(perms)); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {}", what.c_str(), address, uc_strerror(err)));
    regions_[address] = Region{size, perms, std::move(what)};
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    return {};
}

Result<void> Machine::unmap(std::uint32_t address, std::uint32_t size) {
    auto it = regions_.find(address);
    if (it == regions_.end() || it->second.size != size)
        return fail(ErrorKind::internal, fmt::format("nothing of {} bytes is mapped at 0x{:08x}", size, address));
    if (uc_err err = uc_mem_unmap(uc_, address, size); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot unmap 0x{:08x}: {}", address, uc_strerror(err)));
    invalidate_code(address, size);
    for (auto w = code_write_hooks_.lower_bound(address); w != code_write_hooks_.end() && w->first - address < size;) {
        uc_hook_del(uc_, w->second.second);
        w = code_write_hooks_.erase(w);
    }
    regions_.erase(it);
    return {};
}

Result<void> Machine::unmap_range(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inside;
    for (auto it = regions_.lower_bound(address); it != regions_.end() && it->first < end; ++it)
        if (std::uint64_t{it->first} + it->second.size <= end) inside.emplace_back(it->first, it->second.size);
    for (const auto& [start, length] : inside)
        if (auto r = unmap(start, length); !r) return r;
    return {};
}

Result<void> Machine::protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms) {
    if (uc_err err = uc_mem_protect(uc_, address, size, uc_perms(perms)); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot protect 0x{:08x}+0x{:x}: {}", address, size, uc_strerror(err)));
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    forget_code(address, size);
    return {};
}

// Code the guest can write needs its vetting redone when it changes.
void Machine::watch_code_writes(std::uint32_t address, std::uint32_t size) {
    for (const auto& [start, watch] : code_write_hooks_)
        if (start <= address && std::uint64_t{address} + size <= std::uint64_t{start} + watch.first) return;
    std::uint64_t hook = 0;
    if (uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_code_write), this, address,
                    std::uint64_t{address} + size - 1) == UC_ERR_OK)
        code_write_hooks_[address] = {size, hook};
}

bool Machine::is_free(std::uint32_t address, std::uint64_t size) const {
    std::uint64_t end = std::uint64_t{address} + size;
    if (address < 0x10000 || end > 0x100000000ull) return false;
    auto it = regions_.upper_bound(address);
    if (it != regions_.end() && it->first < end) return false;
    if (it != regions_.begin()) {
        auto prev = std::prev(it);
        if (std::uint64_t{prev->first} + prev->second.size > address) return false;
    }
    return true;
}

Result<std::uint32_t> Machine::find_free(std::uint32_t size) const {
    constexpr std::uint32_t kGranule = 0x10000;
    std::uint64_t rounded = (std::uint64_t{size} + kGranule - 1) / kGranule * kGranule;
    for (std::uint64_t a = kImageArenaBase; a + rounded <= kImageArenaEnd; a += kGranule)
        if (is_free(static_cast<std::uint32_t>(a), rounded)) return static_cast<std::uint32_t>(a);
    return fail(ErrorKind::internal, fmt::format("no free range of {} bytes for an image", size));
}

std::string Machine::region_name(std::uint32_t address) const {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return {};
    --it;
    if (std::uint64_t{it->first} + it->second.size <= address) return {};
    return it->second.what;
}

Result<void> Machine::read(std::uint32_t address, std::span<std::uint8_t> out) const {
    if (out.empty()) return {};
    if (uc_err err = uc_mem_read(uc_, address, out.data(), out.size()); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot read {} bytes at 0x{:08x}", out.size(), address));
    return {};
}

Result<void> Machine::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (uc_err err = uc_mem_write(uc_, address, bytes.data(), bytes.size()); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot write {} bytes at 0x{:08x}", bytes.size(), address));
    code_written(address, static_cast<std::uint32_t>(bytes.size()));
    return {};
}

Result<std::string> Machine::read_string(std::uint32_t address, std::size_t max_length) const {
    std::string s;
    std::array<std::uint8_t, 64> chunk{};
    while (s.size() < max_length) {
        // Read up to the end of the page, so a string just before an
        // unmapped page still reads.
        std::uint32_t cursor = address + static_cast<std::uint32_t>(s.size());
        std::size_t n = std::min<std::size_t>({chunk.size(), kPageSize - cursor % kPageSize, max_length - s.size()});
        if (!read(cursor, std::span(chunk.data(), n)))
            return fail(ErrorKind::internal, fmt::format("cannot read the string at 0x{:08x}", address));
        for (std::size_t i = 0; i < n; ++i) {
            if (chunk[i] == 0) return s;
            s.push_back(static_cast<char>(chunk[i]));
        }
    }
    return fail(ErrorKind::internal, fmt::format("the string at 0x{:08x} has no end within {} bytes", address, max_length));
}

Result<std::uint32_t> Machine::allocate(std::uint32_t size, std::uint32_t alignment) {
    std::uint32_t a = (host_data_next_ + alignment - 1) / alignment * alignment;
    if (std::uint64_t{a} + size > kHostDataBase + kHostDataSize) return fail(ErrorKind::internal, "host data region is full");
    host_data_next_ = a + size;
    return a;
}

void Machine::invalidate_code(std::uint32_t address, std::uint32_t size) {
    if (size) uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
    forget_code(address, size);
}

// ------------------------------------------------------------ stubs

Result<std::uint32_t> Machine::add_stub(StubSpec request) {
    std::size_t limit = (kNestedTrap - kStubBase) / kStubSlot;
    if (stubs_.size() >= limit) return fail(ErrorKind::internal, "the stub page is full");
    std::uint32_t address = kStubBase + static_cast<std::uint32_t>(stubs_.size()) * kStubSlot;
    std::uint16_t pop = static_cast<std::uint16_t>(request.arg_count * 4);
    std::array<std::uint8_t, kStubSlot> code{0xC2, static_cast<std::uint8_t>(pop & 0xFF),
                                             static_cast<std::uint8_t>(pop >> 8), 0xCC};
    if (auto r = write(address, code); !r) return std::unexpected(r.error());
    invalidate_code(address, kStubSlot);
    stubs_.push_back(Stub{std::move(request.name), request.arg_count, std::move(request.handler)});
    return address;
}

const std::string* Machine::stub_name(std::uint32_t address) const {
    if (address < kStubBase || (address - kStubBase) % kStubSlot) return nullptr;
    std::size_t index = (address - kStubBase) / kStubSlot;
    return index < stubs_.size() ? &stubs_[index].name : nullptr;
}

std::uint32_t StubCall::arg(std::size_t i) const {
    auto v = machine_.read_as<std::uint32_t>(esp_ + 4 + 4 * static_cast<std::uint32_t>(i));
    return v ? *v : 0;
}

std::uint32_t StubCall::return_address() const {
    auto v = machine_.read_as<std::uint32_t>(esp_);
    return v ? *v : 0;
}

void StubCall::fail(std::string reason) { machine_.stop_call(std::string(name_), std::move(reason)); }

void Machine::stop_call(std::string where, std::string reason) {
    Fault fault;
    fault.kind = FaultKind::host_stop;
    fault.detail = where.empty() ? std::move(reason) : where + ": " + reason;
    stop_with(std::move(fault));
}

void Machine::stop_with(Fault fault) {
    if (!frame_ || frame_->stop) return;
    if (fault.pc == 0) uc_reg_read(uc_, UC_X86_REG_EIP, &fault.pc);
    if (!fault.registers) fault.registers = read_registers(uc_);
    frame_->stop = std::move(fault);
    uc_emu_stop(uc_);
}

bool Machine::past_deadline() const {
    return frame_ && std::chrono::steady_clock::now() > frame_->deadline;
}

// ------------------------------------------------------------ faults

Place Machine::place(std::uint32_t address) const {
    if (describe_) {
        Place p = describe_(address);
        if (!p.module.empty() || !p.region.empty()) return p;
    }
    Place p;
    p.region = region_name(address);
    if (p.region.empty()) p.region = "unmapped";
    return p;
}

std::string Machine::disassemble(std::uint32_t address) const {
    if (address >= kStubBase && address < kStubBase + kStubPageSize) return {};
    std::array<std::uint8_t, 16> bytes{};
    std::size_t n = 0;
    // As many bytes as can be read, up to the longest x86 instruction.
    while (n < bytes.size() && read(address + static_cast<std::uint32_t>(n), std::span(bytes.data() + n, 1))) ++n;
    if (n == 0) return {};
    auto handle = static_cast<csh>(disassembler_);
    cs_insn* insn = nullptr;
    std::string text;
    if (cs_disasm(handle, bytes.data(), n, address, 1, &insn) == 1) {
        text = insn[0].mnemonic;
        if (insn[0].op_str[0]) text += std::string(" ") + insn[0].op_str;
    }
    if (insn) cs_free(insn, 1);
    return text;
}

void Machine::complete(Fault& fault) const {
    if (!fault.registers) fault.registers = read_registers(uc_);
    if (fault.instruction.empty() && fault.kind != FaultKind::fetch_unmapped &&
        fault.kind != FaultKind::fetch_protected)
        fault.instruction = disassemble(fault.pc);
    fault.at = place(fault.pc);
    if (touches_memory(fault.kind)) fault.target = place(fault.address);
}

// ------------------------------------------------------------ vetting


namespace {

int unicorn_register(unsigned capstone_register) {
    switch (capstone_register) {
    case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_EDI: return UC_X86_REG_EDI;
    case X86_REG_EBP: return UC_X86_REG_EBP;
    case X86_REG_ESP: return UC_X86_REG_ESP;
    default: return -1;
    }
}

bool control_or_debug(unsigned reg) {
    return (reg >= X86_REG_CR0 && reg <= X86_REG_CR15) || (reg >= X86_REG_DR0 && reg <= X86_REG_DR15);
}

// Instructions that only the kernel may run, or that enter it.
bool privileged(const cs_insn& insn) {
    switch (insn.id) {
    case X86_INS_IN: case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
    case X86_INS_OUT: case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
    case X86_INS_HLT: case X86_INS_CLI: case X86_INS_STI:
    case X86_INS_RDMSR: case X86_INS_WRMSR: case X86_INS_RDPMC:
    case X86_INS_SYSCALL: case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSRET:
    case X86_INS_LGDT: case X86_INS_LIDT: case X86_INS_LLDT: case X86_INS_LTR: case X86_INS_LMSW:
    case X86_INS_CLTS: case X86_INS_INVD: case X86_INS_WBINVD: case X86_INS_INVLPG:
        return true;
    case X86_INS_INT:
        // int 0x2e: the Windows kernel's system-call gate.
        return insn.detail->x86.op_count == 1 && insn.detail->x86.operands[0].type == X86_OP_IMM &&
               insn.detail->x86.operands[0].imm == 0x2e;
    default: break;
    }
    for (std::uint8_t g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == X86_GRP_PRIVILEGE) return true;
    const cs_x86& x86 = insn.detail->x86;
    for (std::uint8_t i = 0; i < x86.op_count; ++i)
        if (x86.operands[i].type == X86_OP_REG && control_or_debug(x86.operands[i].reg)) return true;
    return false;
}

// A legacy-encoded SSE instruction with a 16-byte memory operand faults on
// Windows unless the address is a multiple of 16; the few unaligned forms
// do not.
const cs_x86_op* aligned_memory_operand(const cs_insn& insn) {
    switch (insn.id) {
    case X86_INS_MOVUPS: case X86_INS_MOVUPD: case X86_INS_MOVDQU: case X86_INS_LDDQU:
    case X86_INS_PCMPESTRI: case X86_INS_PCMPESTRM: case X86_INS_PCMPISTRI: case X86_INS_PCMPISTRM:
        return nullptr;
    default: break;
    }
    for (std::uint8_t g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == X86_GRP_AVX || insn.detail->groups[g] == X86_GRP_AVX2 ||
            insn.detail->groups[g] == X86_GRP_AVX512)
            return nullptr;
    const cs_x86& x86 = insn.detail->x86;
    const bool fx = insn.id == X86_INS_FXSAVE || insn.id == X86_INS_FXRSTOR;
    bool xmm = false;
    const cs_x86_op* memory = nullptr;
    for (std::uint8_t i = 0; i < x86.op_count; ++i) {
        const cs_x86_op& op = x86.operands[i];
        if (op.type == X86_OP_REG && op.reg >= X86_REG_XMM0 && op.reg <= X86_REG_XMM7) xmm = true;
        if (op.type == X86_OP_MEM && (op.size == 16 || fx)) memory = &op;
    }
    return (xmm || fx) ? memory : nullptr;
}

std::string instruction_text(const cs_insn& insn) {
    std::string text = insn.mnemonic;
    if (insn.op_str[0]) text += std::string(" ") + insn.op_str;
    return text;
}

}  // namespace

void Machine::vet_block(std::uint32_t address, std::uint32_t size) {
    if (size == 0) return;
    std::vector<std::uint8_t> bytes(size);
    if (!read(address, bytes)) return;   // the fetch itself will fault
    auto handle = static_cast<csh>(disassembler_);
    cs_insn* insn = cs_malloc(handle);
    if (!insn) return;
    const std::uint8_t* code = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = address;
    std::vector<std::pair<std::uint32_t, Site>> found;
    bool clean = true;
    while (left > 0 && cs_disasm_iter(handle, &code, &left, &at, insn)) {
        const auto pc = static_cast<std::uint32_t>(insn->address);
        if (privileged(*insn)) {
            Fault fault;
            fault.kind = FaultKind::privileged_instruction;
            fault.pc = pc;
            fault.detail = instruction_text(*insn);
            stop_with(std::move(fault));
            clean = false;
            break;
        }
        std::optional<Site> site;
        if (insn->id == X86_INS_RDTSC || insn->id == X86_INS_RDTSCP) {
            site.emplace();
            site->kind = insn->id == X86_INS_RDTSC ? Site::Kind::time_stamp : Site::Kind::time_stamp_and_id;
        } else if (const cs_x86_op* op = aligned_memory_operand(*insn)) {
            const int base = op->mem.base == X86_REG_INVALID ? 0 : unicorn_register(op->mem.base);
            const int index = op->mem.index == X86_REG_INVALID ? 0 : unicorn_register(op->mem.index);
            if (base >= 0 && index >= 0) {
                site.emplace();
                site->kind = Site::Kind::aligned;
                site->base = base;
                site->index = index;
                site->scale = static_cast<std::uint32_t>(op->mem.scale);
                site->displacement = static_cast<std::int32_t>(op->mem.disp);
            }
        }
        if (site) {
            site->length = static_cast<std::uint8_t>(insn->size);
            site->text = instruction_text(*insn);
            found.emplace_back(pc, std::move(*site));
        }
    }
    cs_free(insn, 1);
    if (!clean) return;
    if (sites_.size() + found.size() > kMaxSites) {
        Fault fault;
        fault.kind = FaultKind::engine;
        fault.pc = address;
        fault.detail = fmt::format("more than {} time-stamp and aligned SSE instructions to watch", kMaxSites);
        stop_with(std::move(fault));
        return;
    }
    for (auto& [pc, site] : found) {
        site_pages_[pc / kPageSize] = true;
        sites_[pc] = std::move(site);
    }
    vetted_[address] = size;
    const std::uint64_t end = std::uint64_t{address} + size;
    for (std::uint64_t page = address / kPageSize; page * kPageSize < end; ++page)
        vetted_pages_[static_cast<std::uint32_t>(page)].push_back(address);
}

void Machine::run_site(std::uint32_t address) {
    auto it = sites_.find(address);
    if (it == sites_.end()) return;
    const Site& site = it->second;
    if (site.kind == Site::Kind::aligned) {
        std::uint32_t base = 0, index = 0;
        if (site.base) uc_reg_read(uc_, site.base, &base);
        if (site.index) uc_reg_read(uc_, site.index, &index);
        const std::uint32_t ea = base + index * site.scale + static_cast<std::uint32_t>(site.displacement);
        if (ea % 16 != 0) {
            Fault fault;
            fault.kind = FaultKind::misaligned_access;
            fault.pc = address;
            fault.address = ea;
            fault.detail = site.text + " needs an address aligned to 16 bytes";
            stop_with(std::move(fault));
        }
        return;
    }
    // rdtsc / rdtscp: run here, from the instruction count.
    const std::uint64_t ticks = instructions_ * kTicksPerInstruction;
    std::uint32_t eax = static_cast<std::uint32_t>(ticks), edx = static_cast<std::uint32_t>(ticks >> 32);
    std::uint32_t ecx = 0, eip = address + site.length;
    uc_reg_write(uc_, UC_X86_REG_EAX, &eax);
    uc_reg_write(uc_, UC_X86_REG_EDX, &edx);
    if (site.kind == Site::Kind::time_stamp_and_id) uc_reg_write(uc_, UC_X86_REG_ECX, &ecx);
    uc_reg_write(uc_, UC_X86_REG_EIP, &eip);
}

void Machine::forget_code(std::uint32_t address, std::uint64_t size) {
    if (vetted_pages_.empty() || size == 0) return;
    const std::uint64_t end = std::uint64_t{address} + size;
    for (std::uint64_t page = address / kPageSize; page * kPageSize < end; ++page) {
        auto it = vetted_pages_.find(static_cast<std::uint32_t>(page));
        if (it == vetted_pages_.end()) continue;
        auto& blocks = it->second;
        std::erase_if(blocks, [&](std::uint32_t start) {
            auto v = vetted_.find(start);
            if (v == vetted_.end()) return true;   // dropped through another page
            const std::uint64_t block_end = std::uint64_t{start} + v->second;
            if (block_end <= address || start >= end) return false;
            for (std::uint64_t pc = start; pc < block_end; ++pc) sites_.erase(static_cast<std::uint32_t>(pc));
            vetted_.erase(v);
            return true;
        });
        if (blocks.empty()) vetted_pages_.erase(it);
    }
}

void Machine::code_written(std::uint32_t address, std::uint32_t size) {
    if (vetted_pages_.empty()) return;
    forget_code(address, size);
}


// ------------------------------------------------------------ calls

namespace {

// call(): a sequence of one.
class SingleCall final : public CallSequence {
public:
    explicit SingleCall(const CallSpec& request) : spec_(request) {}
    std::size_t size() const override { return 1; }
    Result<CallSpec> before(std::size_t) override { return spec_; }
    void after(std::size_t, const CallResult& r) override { result = r; }
    CallResult result;

private:
    const CallSpec& spec_;
};

}  // namespace

std::expected<CallResult, Fault> Machine::call(const CallSpec& request) {
    SingleCall single(request);
    if (auto r = run(single); !r) return std::unexpected(r.error());
    return single.result;
}

Result<void> Machine::prepare(Frame& f, const CallSpec& request, bool set_eip) {
    f.name = request.name;
    f.address = request.address;
    f.nargs = static_cast<std::uint32_t>(request.args.size());
    f.returns = request.returns;
    f.budget = request.budget.value_or(options_.default_budget);
    f.esp = f.base_esp - 4 * (f.nargs + 1);
    if (f.nargs > 64) return fail(ErrorKind::internal, "too many arguments");

    std::uint32_t words[65];
    words[0] = f.index + 1 < f.sequence->size() ? kContinue : f.outer ? kNestedTrap : kReturnTrap;
    if (f.nargs) std::memcpy(words + 1, request.args.data(), 4 * f.nargs);   // an empty span may hold null
    if (auto r = write(f.esp, std::span(reinterpret_cast<const std::uint8_t*>(words), 4 * (f.nargs + 1))); !r)
        return fail(ErrorKind::internal, "cannot write the arguments: " + r.error().message);

    // Registers as a fresh stdcall call sees them, and the FPU as Windows
    // sets it up (Unicorn's own reset state runs the x87 at 24-bit precision).
    std::uint32_t zero = 0, eflags = 0x202, fpcw = 0x27F, fptag = 0xFFFF, fpsw = 0, mxcsr = 0x1F80;
    std::uint32_t ebx = kCanaryEbx, esi = kCanaryEsi, edi = kCanaryEdi, ebp = kCanaryEbp;
    std::uint32_t esp = f.esp, eip = request.address;
    int ids[] = {UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                 UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_EFLAGS, UC_X86_REG_FPCW,
                 UC_X86_REG_FPTAG, UC_X86_REG_FPSW, UC_X86_REG_MXCSR, UC_X86_REG_EIP};
    void* vals[] = {&esp, &zero, &zero, &zero, &ebx, &esi, &edi, &ebp, &eflags, &fpcw, &fptag, &fpsw, &mxcsr, &eip};
    int count = static_cast<int>(std::size(ids)) - (set_eip ? 0 : 1);
    if (uc_reg_write_batch(uc_, ids, vals, count) != UC_ERR_OK) return fail(ErrorKind::internal, "cannot set up the registers");
    f.start = instructions_;
    return {};
}

// The checks after a call returned: what the i386 stdcall ABI promises.
std::expected<CallResult, Fault> Machine::finish(Frame& f) {
    auto fault_of = [&](FaultKind kind, std::uint32_t pc, std::string detail) {
        Fault fault;
        fault.kind = kind;
        fault.function = std::string(f.name);
        fault.entry = f.address;
        fault.pc = pc;
        fault.detail = std::move(detail);
        return std::unexpected(std::move(fault));
    };
    CallResult result;
    result.instructions = instructions_ - f.start;
    std::uint32_t eip = 0, esp_after = 0, eax = 0, fpsw_after = 0, fptag_after = 0;
    std::uint32_t ebx_after = 0, esi_after = 0, edi_after = 0, ebp_after = 0;
    int ids[] = {UC_X86_REG_EIP, UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_FPSW, UC_X86_REG_FPTAG,
                 UC_X86_REG_EBX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
    void* vals[] = {&eip, &esp_after, &eax, &fpsw_after, &fptag_after, &ebx_after, &esi_after, &edi_after, &ebp_after};
    if (uc_reg_read_batch(uc_, ids, vals, static_cast<int>(std::size(ids))) != UC_ERR_OK)
        return fault_of(FaultKind::engine, 0, "cannot read the registers");

    std::uint32_t expected_esp = f.esp + 4 + 4 * f.nargs;
    if (esp_after != expected_esp)
        return fault_of(FaultKind::stack_unbalanced, eip,
                        fmt::format("ESP moved by {} bytes, expected {}", static_cast<std::int32_t>(esp_after - f.esp),
                                  4 + 4 * f.nargs));
    std::string clobbered;
    auto note = [&](const char* name, std::uint32_t got, std::uint32_t want) {
        if (got != want) clobbered += clobbered.empty() ? name : std::string(", ") + name;
    };
    note("EBX", ebx_after, kCanaryEbx);
    note("ESI", esi_after, kCanaryEsi);
    note("EDI", edi_after, kCanaryEdi);
    note("EBP", ebp_after, kCanaryEbp);
    if (!clobbered.empty()) return fault_of(FaultKind::register_clobbered, eip, clobbered);

    // TOP is 0 after a call that leaves the x87 stack empty, 7 after one
    // that returns a double in ST0 (the physical register TOP names). TOP
    // alone wraps round (nine pushes leave it where one does), so the tag
    // word must agree: every register empty (tag 3) but the result's.
    std::uint32_t top = (fpsw_after >> 11) & 7;
    const bool has_result = f.returns == Returns::float64;
    std::uint32_t want_top = has_result ? kResultRegister : 0;
    if (top != want_top) return fault_of(FaultKind::fpu_stack, eip, fmt::format("x87 TOP is {}, expected {}", top, want_top));
    int full = 0;
    for (std::uint32_t r = 0; r < 8; ++r)
        if (((fptag_after >> (2 * r)) & 3) != 3) ++full;
    const bool result_there = !has_result || ((fptag_after >> (2 * kResultRegister)) & 3) != 3;
    if (full != (has_result ? 1 : 0) || !result_there)
        return fault_of(FaultKind::fpu_stack, eip,
                        fmt::format("{} x87 register(s) hold values (tag word 0x{:04x}), expected {}", full, fptag_after,
                                  has_result ? 1 : 0));
    result.eax = eax;
    if (f.returns == Returns::float64) {
        std::array<std::uint8_t, 10> raw{};
        if (uc_reg_read(uc_, UC_X86_REG_FP0 + static_cast<int>(top), raw.data()) != UC_ERR_OK)
            return fault_of(FaultKind::engine, eip, "cannot read ST0");
        result.st0 = from_float80(raw);
    }
    return result;
}

// At kContinue: the running call returned, if it is not the last of its
// sequence (whose return address is kReturnTrap).
void Machine::continue_sequence() {
    Frame* f = frame_;
    if (!f || f->stop) {
        uc_emu_stop(uc_);
        return;
    }
    if (f->index + 1 >= f->sequence->size()) {
        Fault fault;
        fault.kind = FaultKind::bad_return;
        fault.pc = kContinue;
        fault.detail = "the last call of its sequence reached the host's continuation trap";
        stop_with(std::move(fault));
        return;
    }
    auto r = finish(*f);
    if (!r) {
        f->stop = r.error();
        uc_emu_stop(uc_);
        return;
    }
    f->sequence->after(f->index, *r);
    ++f->index;
    auto request = f->sequence->before(f->index);
    Result<void> ready = request ? prepare(*f, *request, true) : std::unexpected(request.error());
    if (!ready) {
        Fault fault;
        fault.kind = FaultKind::host_stop;
        fault.function = request ? std::string(request->name) : "(host)";
        fault.entry = request ? request->address : 0;
        fault.pc = kContinue;
        fault.detail = ready.error().message;
        f->stop = fault;
        uc_emu_stop(uc_);
    }
}

// At a return trap: the last call of the sequence returned (run() checks
// that it was the last), or code jumped there. A nested run normally stops
// at kNestedTrap before this hook runs.
void Machine::return_trap(std::uint32_t trap) {
    Frame* f = frame_;
    if (!f || f->stop) return;
    if (trap != (f->outer ? kNestedTrap : kReturnTrap)) {
        Fault fault;
        fault.kind = FaultKind::bad_return;
        fault.pc = trap;
        fault.detail = "the call reached a return trap of another nesting level";
        stop_with(std::move(fault));
        return;
    }
    uc_emu_stop(uc_);
}

std::expected<void, Fault> Machine::run(CallSequence& sequence) {
    auto host_fault = [](std::string_view name, std::uint32_t address, std::string detail) {
        Fault f;
        f.kind = FaultKind::host_stop;
        f.function = std::string(name);
        f.entry = address;
        f.pc = address;
        f.detail = std::move(detail);
        return std::unexpected(std::move(f));
    };
    const std::size_t n = sequence.size();
    if (n == 0) return {};
    if (depth_ >= 16) return host_fault("(host)", 0, "guest calls nested too deeply");

    // A nested run (from a stub handler) goes below the running call's
    // stack and must leave every register of the running call as it was.
    const bool nested = depth_ > 0;
    uc_context* saved = nullptr;
    std::uint32_t base = kTopLevelEsp;
    if (nested) {
        if (uc_context_alloc(uc_, &saved) != UC_ERR_OK || uc_context_save(uc_, saved) != UC_ERR_OK) {
            if (saved) uc_context_free(saved);
            return host_fault("(host)", 0, "cannot save the running call's registers");
        }
        std::uint32_t outer_esp = 0;
        uc_reg_read(uc_, UC_X86_REG_ESP, &outer_esp);
        base = (outer_esp - kNestedGap) & ~3u;
    }
    struct Restore {
        uc_engine* uc;
        uc_context* ctx;
        ~Restore() {
            if (ctx) {
                uc_context_restore(uc, ctx);
                uc_context_free(ctx);
            }
        }
    } restore{uc_, saved};

    Frame frame;
    frame.sequence = &sequence;
    frame.base_esp = base;
    frame.outer = frame_;
    auto first = sequence.before(0);
    if (!first) return host_fault("(host)", 0, first.error().message);
    if (auto r = prepare(frame, *first, false); !r) return host_fault(first->name, first->address, r.error().message);

    frame.deadline = std::chrono::steady_clock::now() + options_.timeout;
    if (frame.outer) frame.deadline = std::min(frame.deadline, frame.outer->deadline);
    frame_ = &frame;
    // A top-level run ends in the hook at kReturnTrap: every start with an
    // `until` address leaves Unicorn a little memory for good (about 50
    // bytes), which would grow with every update cycle. A nested run ends at
    // kNestedTrap as its `until` address. One that a hook stops instead (a
    // fault) leaves Unicorn's stop request set, and the outer run's code
    // hooks would no longer run; an empty start clears it. Nested runs are
    // rare (entry points run by LoadLibraryA and FreeLibrary) and bounded.
    if (nested && ++nested_starts_ > kMaxNestedStarts)
        return host_fault("(host)", 0, fmt::format("more than {} nested guest calls in one host",
                                                 static_cast<unsigned long long>(kMaxNestedStarts)));
    ++depth_;
    uc_err err = uc_emu_start(uc_, first->address, nested ? kNestedTrap : 0, 0, 0);
    std::uint32_t eip = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    if (nested) uc_emu_start(uc_, kNestedTrap, kNestedTrap, 0, 0);
    --depth_;
    frame_ = frame.outer;
    struct Idle {
        Machine& m;
        ~Idle() {
            if (m.depth_ == 0 && m.on_idle_ && !m.in_idle_) {
                m.in_idle_ = true;
                m.on_idle_();
                m.in_idle_ = false;
            }
        }
    } idle{*this};

    if (frame.stop) {
        Fault f = *frame.stop;
        if (f.function.empty()) {
            f.function = std::string(frame.name);
            f.entry = frame.address;
        }
        if (f.pc == 0) f.pc = eip;
        complete(f);
        return std::unexpected(std::move(f));
    }
    auto engine_fault = [&](std::string detail) {
        Fault f;
        f.kind = FaultKind::engine;
        f.function = std::string(frame.name);
        f.entry = frame.address;
        f.pc = eip;
        f.detail = std::move(detail);
        complete(f);
        return std::unexpected(std::move(f));
    };
    if (err != UC_ERR_OK) return engine_fault(uc_strerror(err));
    if (eip != (nested ? kNestedTrap : kReturnTrap)) return engine_fault("emulation stopped before the return");
    if (frame.index + 1 != n) {
        Fault f;
        f.kind = FaultKind::bad_return;
        f.function = std::string(frame.name);
        f.entry = frame.address;
        f.pc = eip;
        f.detail = fmt::format("call {} of {} reached the host's return trap", frame.index + 1, n);
        complete(f);
        return std::unexpected(std::move(f));
    }
    auto r = finish(frame);
    if (!r) {
        Fault f = r.error();
        complete(f);
        return std::unexpected(std::move(f));
    }
    sequence.after(frame.index, *r);
    return {};
}

// ------------------------------------------------------------ observation

int Machine::add_write_watch(WriteWatch watch) {
    const int id = next_watch_++;
    write_watches_.emplace(id, std::move(watch));
    if (!write_hook_)
        uc_hook_add(uc_, &write_hook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_write), this, 1, 0);
    return id;
}

void Machine::remove_write_watch(int id) {
    write_watches_.erase(id);
    if (write_watches_.empty() && write_hook_) {
        uc_hook_del(uc_, write_hook_);
        write_hook_ = 0;
    }
}

Result<int> Machine::add_code_watch(std::uint32_t address, CodeWatch watch) {
    int id = next_watch_++;
    auto& entry = code_watches_[id];
    entry.watch = std::move(watch);
    if (uc_err err = uc_hook_add(uc_, &entry.hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_watch), &entry,
                                 address, address);
        err != UC_ERR_OK) {
        code_watches_.erase(id);
        return fail(ErrorKind::internal, fmt::format("cannot watch 0x{:08x}: {}", address, uc_strerror(err)));
    }
    invalidate_code(address, 1);
    return id;
}

void Machine::remove_code_watch(int id) {
    auto it = code_watches_.find(id);
    if (it == code_watches_.end()) return;
    uc_hook_del(uc_, it->second.hook);
    code_watches_.erase(it);
}

}  // namespace panelhost::emu
