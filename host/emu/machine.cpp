// The machine: runs of guest calls with their limits, what the engine's hooks
// report during them, the stub page, and the observers. The engine is
// engine.h's, guest memory the address space's (address_space.h); what guest
// code may run is the vetter's (vetter.h); what a call must leave behind is
// the ABI checks' (abi.h).
#include "emu/machine.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <utility>

namespace panelhost::emu {

namespace {

// Room left between a running call's stack and a nested call's arguments.
constexpr std::uint32_t kNestedGap = 256;
constexpr std::uint32_t kTopLevelEsp = kStackBase + kStackSize - 64;
// The wall clock is read once every this many instructions.
constexpr std::uint64_t kClockEvery = 4096;
// Nested emulation runs one machine allows (see run()).
constexpr std::uint64_t kMaxNestedStarts = 1'000'000;
// Guest calls nested inside each other (stub handlers calling guest code).
constexpr int kMaxDepth = 16;

const char* const kVectorNames[] = {"divide error", "debug", "non-maskable interrupt", "breakpoint", "overflow",
                                    "bound range exceeded", "invalid opcode", "device not available", "double fault",
                                    "coprocessor overrun", "invalid TSS", "segment not present", "stack fault",
                                    "general protection", "page fault", "reserved", "x87 floating-point error",
                                    "alignment check"};

// A fault in a call the host made (not a guest instruction): where the host
// was and why.
std::unexpected<Fault> host_fault(std::string_view function, std::uint32_t address, std::string detail) {
    return std::unexpected(Fault{.kind = FaultKind::host_stop, .function = std::string(function), .entry = address,
                                 .pc = address, .detail = std::move(detail)});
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
    std::uint32_t returned_from = 0;  // the instruction that returned into kReturnTrap
    Frame* outer = nullptr;

    // The fault of the running call, as the host called it.
    Fault fault(FaultKind kind, std::uint32_t pc, std::string detail) const {
        return Fault{.kind = kind, .function = std::string(name), .entry = address, .pc = pc, .detail = std::move(detail)};
    }
};

// ------------------------------------------------------------ what the engine reports

void Machine::stub_code(std::uint32_t address) {
    if (address == kContinue) {
        continue_sequence();
        return;
    }
    if (address == kReturnTrap || address == kNestedTrap) {
        return_trap(address);
        return;
    }
    std::uint32_t offset = address - kStubBase;
    if (offset % kStubSlot != 0) return;
    std::size_t index = offset / kStubSlot;
    if (index >= stubs_.size()) return;
    Frame* f = frame_;
    if (!f || f->stop) return;
    // Every running call made this stub call (the innermost directly,
    // the outer ones through it).
    for (Frame* outer = f; outer; outer = outer->outer) {
        if (++outer->stub_calls > options_.max_stub_calls) {
            stop_with({.kind = FaultKind::syscall_limit,
                       .detail = fmt::format("more than {} system calls in one call", options_.max_stub_calls)});
            return;
        }
    }
    uc_engine* uc = engine_.uc();
    std::uint32_t esp = 0;
    if (uc_reg_read(uc, UC_X86_REG_ESP, &esp) != UC_ERR_OK) return;
    const StubEntry& stub = stubs_[index];
    StubCall call(*this, esp, stub);
    std::uint32_t eax = stub.handler ? stub.handler(call) : 0;
    uc_reg_write(uc, UC_X86_REG_EAX, &eax);
    // Host time inside the stub counts against the call's limit.
    if (frame_ == f && !f->stop && past_deadline())
        stop_with({.kind = FaultKind::timeout,
                   .detail = fmt::format("ran longer than {} ms (in {})", static_cast<long long>(options_.timeout.count()),
                                         stub.name)});
}

// Every guest instruction: kept small, what is rare is out of line.
void Machine::instruction(std::uint32_t address) {
    ++instructions_;
    last_instruction_ = address;
    const Frame* f = frame_;
    if (!f || f->stop) return;
    if (((f->budget && instructions_ - f->start > f->budget) || instructions_ % kClockEvery == 0) && over_limit())
        return;
    if (const Site* site = vetter_->site(address)) run_site(address, *site);
}

bool Machine::over_limit() {
    const Frame* f = frame_;
    if (f->budget && instructions_ - f->start > f->budget) {
        stop_with({.kind = FaultKind::budget_exceeded,
                   .detail = fmt::format("{} instructions", static_cast<unsigned long long>(f->budget))});
        return true;
    }
    if (instructions_ % kClockEvery == 0 && past_deadline()) {
        stop_with({.kind = FaultKind::timeout,
                   .detail = fmt::format("ran longer than {} ms", static_cast<long long>(options_.timeout.count()))});
        return true;
    }
    return false;
}

void Machine::block(std::uint32_t address, std::uint32_t size) {
    space_.block_begins(address);
    const bool vetted = vetter_->vetted(address, size);
    if (!vetted && fetch_refused(address)) return;
    if (!observers_.empty()) observe_block(address, size);
    if (vetted) return;
    vet_block(address, size);
}

void Machine::interrupt(std::uint32_t vector) {
    uc_engine* uc = engine_.uc();
    // The instruction that raised it: EIP is already past a software
    // interrupt (int n, int3, into), the return address of its handler.
    const std::uint32_t pc = last_instruction_;
    stop_with({.kind = FaultKind::interrupt, .pc = pc,
               .detail = vector < std::size(kVectorNames) ? fmt::format("vector {} ({})", vector, kVectorNames[vector])
                                                          : fmt::format("vector 0x{:02x}", vector)});
    // The instruction after `int n` would run on otherwise.
    uc_emu_stop(uc);
}

bool Machine::memory_fault(FaultKind kind, std::uint32_t address, std::uint32_t size, std::uint64_t value) {
    if ((kind == FaultKind::write_protected || kind == FaultKind::write_unmapped) &&
        space_.guest_store(address, size, value, kind == FaultKind::write_unmapped))
        return true;
    Frame* f = frame_;
    if (!f || f->stop) return false;
    std::uint32_t pc = 0;
    uc_reg_read(engine_.uc(), UC_X86_REG_EIP, &pc);
    // A fetch fault happens at the target itself.
    const bool fetch = kind == FaultKind::fetch_unmapped || kind == FaultKind::fetch_protected;
    f->stop = Fault{.kind = kind, .pc = fetch ? address : pc, .address = address, .registers = engine_.registers()};
    tell_fault(*f->stop);
    return false;
}

void Machine::invalid_instruction() {
    Frame* f = frame_;
    if (f && !f->stop) {
        std::uint32_t pc = 0;
        uc_reg_read(engine_.uc(), UC_X86_REG_EIP, &pc);
        f->stop = Fault{.kind = FaultKind::invalid_instruction, .pc = pc, .registers = engine_.registers()};
        tell_fault(*f->stop);
    }
}

// ------------------------------------------------------------ life

Result<std::unique_ptr<Machine>> Machine::create(MachineOptions options) {
    auto vetter = Vetter::create();
    if (!vetter) return std::unexpected(vetter.error());
    std::unique_ptr<Machine> m(new Machine(options, std::move(*vetter)));
    if (auto r = m->init(); !r) return std::unexpected(r.error());
    return m;
}

Result<void> Machine::init() {
    auto kept = engine_.take(*this);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return space_.map_fixed();
    // A used engine made new (engine.h).
    space_.adopt(std::move(**kept));
    // The stub page starts as int3 throughout, as on a new engine; the
    // engine's translations of the last machine's stubs are checked
    // against the new ones before any guest code runs (settle_stubs).
    std::uint8_t* stubs = stub_page();
    previous_stubs_ = std::make_unique<std::array<std::uint8_t, kStubPageSize>>();
    std::memcpy(previous_stubs_->data(), stubs, kStubPageSize);
    std::memset(stubs, 0xCC, kStubPageSize);
    return {};
}

// The engine goes to the next machine of the thread when it can be made
// new: nobody else added hooks to it, no call is running, and the fixed
// regions are as they were mapped. Otherwise it closes.
Machine::~Machine() {
    if (depth_ == 0 && engine_.reusable()) {
        if (auto memory = space_.retire()) {
            // The stub page keeps its bytes and their translations: the
            // next machine most likely adds the same stubs (settle_stubs).
            settle_stubs();
            for (const auto& [id, entry] : code_watches_) engine_.remove_hook(entry.hook);
            engine_.retire(std::move(*memory));
            return;
        }
    }
    engine_.close();
}

// ------------------------------------------------------------ stubs

Result<std::uint32_t> Machine::add_stub(StubEntry request) {
    std::size_t limit = (kNestedTrap - kStubBase) / kStubSlot;
    if (stubs_.size() >= limit) return fail(ErrorKind::internal, "the stub page is full");
    std::uint32_t address = kStubBase + static_cast<std::uint32_t>(stubs_.size()) * kStubSlot;
    std::uint16_t pop = static_cast<std::uint16_t>(request.arg_count * 4);
    std::array<std::uint8_t, kStubSlot> code{0xC2, static_cast<std::uint8_t>(pop & 0xFF),
                                             static_cast<std::uint8_t>(pop >> 8), 0xCC};
    if (std::uint8_t* page = previous_stubs_ ? stub_page() : nullptr)
        std::memcpy(page + (address - kStubBase), code.data(), code.size());
    else if (auto r = write(address, code); !r)   // the stub page is the host's own: mapped while the machine lives
        return fail(ErrorKind::internal, "cannot write a stub: " + r.error().message);
    stubs_.push_back(std::move(request));
    return address;
}

// An adopted engine still holds the translations of the last machine's stub
// page: those of every slot whose bytes changed go before guest code runs
// (or the engine goes idle); the others translate the same bytes.
void Machine::settle_stubs() {
    if (!previous_stubs_) return;
    if (const std::uint8_t* now = stub_page()) {
        for (std::uint32_t slot = 0; slot < kStubPageSize; slot += kStubSlot)
            if (std::memcmp(now + slot, previous_stubs_->data() + slot, kStubSlot) != 0)
                space_.drop_translations(kStubBase + slot, kStubSlot);
    } else {
        space_.drop_translations(kStubBase, kStubPageSize);
    }
    previous_stubs_.reset();
}

const std::string* Machine::stub_name(std::uint32_t address) const {
    if (address < kStubBase || (address - kStubBase) % kStubSlot) return nullptr;
    std::size_t index = (address - kStubBase) / kStubSlot;
    return index < stubs_.size() ? &stubs_[index].name : nullptr;
}

StubCall::StubCall(Machine& machine, std::uint32_t esp, const StubEntry& stub)
    : machine_(machine), esp_(esp), stub_(stub) {
    // One read for the return address and the arguments; when the block
    // cannot be read whole, each word is read on its own as it is asked for.
    const std::size_t words = 1 + std::min<std::size_t>(stub.arg_count, kCopiedArgs);
    if (machine_.read(esp, std::span(reinterpret_cast<std::uint8_t*>(stack_), 4 * words))) copied_ = words;
}

std::uint32_t StubCall::word(std::size_t i) const {
    if (i < copied_) return stack_[i];
    auto v = machine_.read_as<std::uint32_t>(esp_ + 4 * static_cast<std::uint32_t>(i));
    return v ? *v : 0;
}

std::uint32_t StubCall::arg(std::size_t i) const { return word(i + 1); }

std::uint32_t StubCall::return_address() const { return word(0); }

std::optional<std::string_view> StubCall::string(std::uint32_t address, std::span<char> buffer) const {
    return machine_.read_string(address, buffer);
}

void StubCall::fail(std::string reason) { machine_.stop_call(stub_.name, std::move(reason)); }

void Machine::stop_call(std::string where, std::string reason) {
    stop_with({.kind = FaultKind::host_stop, .detail = where.empty() ? std::move(reason) : where + ": " + reason});
}

void Machine::stop_with(Fault fault) {
    if (!frame_ || frame_->stop) return;
    if (fault.pc == 0) uc_reg_read(engine_.uc(), UC_X86_REG_EIP, &fault.pc);
    if (!fault.registers) fault.registers = engine_.registers();
    frame_->stop = std::move(fault);
    tell_fault(*frame_->stop);
    uc_emu_stop(engine_.uc());
}

// ------------------------------------------------------------ observers

void Machine::add_observer(Observer* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

void Machine::remove_observer(Observer* observer) { std::erase(observers_, observer); }

void Machine::observe_block(std::uint32_t address, std::uint32_t size) {
    for (Observer* o : observers_) {
        if (o->block(address, size) && frame_ && !frame_->stop) {
            stop_with({.kind = FaultKind::host_stop, .pc = address, .detail = o->stop_reason()});
            return;
        }
    }
}

void Machine::tell_fault(const Fault& fault) {
    for (Observer* o : observers_) o->faulted(fault);
}

void Machine::pause_clock(std::chrono::steady_clock::duration spent) {
    for (Frame* f = frame_; f; f = f->outer) f->deadline += spent;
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
    return vetter_->disassemble(std::span(bytes.data(), n), address);
}

void Machine::complete(Fault& fault) const {
    if (!fault.registers) fault.registers = engine_.registers();
    if (fault.instruction.empty() && fault.kind != FaultKind::fetch_unmapped &&
        fault.kind != FaultKind::fetch_protected)
        fault.instruction = disassemble(fault.pc);
    fault.at = place(fault.pc);
    if (!fault.source && locate_ && !fault.at.module.empty()) fault.source = locate_(fault.pc);
    if (touches_memory(fault.kind)) fault.target = place(fault.address);
}

// ------------------------------------------------------------ vetting

// A block that starts in a region without execute permission whose engine
// mapping has it (read-only pages sharing a mapping with the code after
// them, AddressSpace::map_runs): the fetch fault the engine gives for such a region of
// its own, before any of the block runs.
bool Machine::fetch_refused(std::uint32_t address) {
    if (!space_.refuses_fetch(address)) return false;
    if (frame_) stop_with({.kind = FaultKind::fetch_protected, .pc = address, .address = address});
    else uc_emu_stop(engine_.uc());
    return true;
}

void Machine::vet_block(std::uint32_t address, std::uint32_t size) {
    if (size == 0) return;
    std::vector<std::uint8_t> bytes(size);
    if (!read(address, bytes)) return;   // the fetch itself will fault
    if (auto refused = vetter_->vet(address, bytes))
        stop_with({.kind = refused->kind, .pc = refused->pc, .detail = std::move(refused->detail)});
}

void Machine::run_site(std::uint32_t address, const Site& site) {
    if (site.kind == Site::Kind::aligned) {
        std::uint32_t base = 0, index = 0;
        if (site.base) uc_reg_read(engine_.uc(), site.base, &base);
        if (site.index) uc_reg_read(engine_.uc(), site.index, &index);
        const std::uint32_t ea = effective_address(site, base, index);
        if (ea % 16 != 0)
            stop_with({.kind = FaultKind::misaligned_access, .pc = address, .address = ea,
                       .detail = site.text + " needs an address aligned to 16 bytes"});
        return;
    }
    // rdtsc / rdtscp: run here, from the instruction count.
    const std::uint64_t ticks = time_stamp(instructions_);
    std::uint32_t eax = static_cast<std::uint32_t>(ticks), edx = static_cast<std::uint32_t>(ticks >> 32);
    std::uint32_t ecx = 0, eip = address + site.length;
    uc_reg_write(engine_.uc(), UC_X86_REG_EAX, &eax);
    uc_reg_write(engine_.uc(), UC_X86_REG_EDX, &edx);
    if (site.kind == Site::Kind::time_stamp_and_id) uc_reg_write(engine_.uc(), UC_X86_REG_ECX, &ecx);
    uc_reg_write(engine_.uc(), UC_X86_REG_EIP, &eip);
}

// ------------------------------------------------------------ calls

namespace {

// call(): a sequence of one.
class SingleCall final : public CallSequence {
public:
    explicit SingleCall(const GuestCall& request) : call_(request) {}
    std::size_t size() const override { return 1; }
    Result<GuestCall> before(std::size_t) override { return call_; }
    void after(std::size_t, const CallResult& r) override { result = r; }
    CallResult result;

private:
    const GuestCall& call_;
};

}  // namespace

std::expected<CallResult, Fault> Machine::call(const GuestCall& request) {
    SingleCall single(request);
    if (auto r = run(single); !r) return std::unexpected(r.error());
    return single.result;
}

Result<void> Machine::prepare(Frame& f, const GuestCall& request, bool set_eip) {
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
    // A nested call's stack lies below the guest's own ESP, so it may not be
    // mapped: the write's error, of the module's kind, says so.
    if (auto r = write(f.esp, std::span(reinterpret_cast<const std::uint8_t*>(words), 4 * (f.nargs + 1))); !r)
        return fail("cannot write the arguments: ", r.error());

    // Registers as a fresh stdcall call sees them, and the FPU and SSE
    // state as Windows sets it up: written only when the call before did not
    // leave it so (finish() reads it).
    std::uint32_t zero = 0, eflags = abi::kEflags;
    std::uint32_t ebx = abi::kCanaryEbx, esi = abi::kCanaryEsi, edi = abi::kCanaryEdi, ebp = abi::kCanaryEbp;
    std::uint32_t esp = f.esp, eip = request.address;
    int ids[] = {UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                 UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_EFLAGS, UC_X86_REG_EIP};
    void* vals[] = {&esp, &zero, &zero, &zero, &ebx, &esi, &edi, &ebp, &eflags, &eip};
    int count = static_cast<int>(std::size(ids)) - (set_eip ? 0 : 1);
    if (uc_reg_write_batch(engine_.uc(), ids, vals, count) != UC_ERR_OK) return fail(ErrorKind::internal, "cannot set up the registers");
    if (fpu_stale_) {
        // Only the words the last call changed (most often the status
        // word's condition codes after a comparison).
        std::uint32_t fpcw = abi::kFpuControl, fptag = abi::kFpuTagsEmpty, fpsw = abi::kFpuStatus, mxcsr = abi::kMxcsr;
        const struct {
            unsigned bit;
            int id;
            void* value;
        } words[] = {{kFpuControlWord, UC_X86_REG_FPCW, &fpcw},
                     {kFpuTagWord, UC_X86_REG_FPTAG, &fptag},
                     {kFpuStatusWord, UC_X86_REG_FPSW, &fpsw},
                     {kMxcsrWord, UC_X86_REG_MXCSR, &mxcsr}};
        int fpu_ids[std::size(words)];
        void* fpu_vals[std::size(words)];
        int n = 0;
        for (const auto& w : words)
            if (fpu_stale_ & w.bit) {
                fpu_ids[n] = w.id;
                fpu_vals[n++] = w.value;
            }
        if (uc_reg_write_batch(engine_.uc(), fpu_ids, fpu_vals, n) != UC_ERR_OK)
            return fail(ErrorKind::internal, "cannot set up the FPU");
    }
    fpu_stale_ = kFpuAllWords;   // until this call has returned
    f.start = instructions_;
    for (Observer* o : observers_) o->call_begins();
    return {};
}

// A call returned: the ABI checks, the observers, then its result.
std::expected<CallResult, Fault> Machine::finish(Frame& f, std::uint32_t trap, std::uint32_t from) {
    CallResult result;
    result.instructions = instructions_ - f.start;
    std::uint32_t eip = 0, eax = 0, fpcw = 0, mxcsr = 0;
    abi::After after;
    int ids[] = {UC_X86_REG_EIP, UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_EBX,
                 UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_FPCW, UC_X86_REG_MXCSR};
    void* vals[] = {&eip,      &after.esp, &eax,       &after.fpsw, &after.fptag, &after.ebx,
                    &after.esi, &after.edi, &after.ebp, &fpcw,       &mxcsr};
    // Observers see the call return before the host takes its result, and
    // may change the registers then (a debugger): those are read again.
    for (bool told = observers_.empty();; told = true) {
        if (uc_reg_read_batch(engine_.uc(), ids, vals, static_cast<int>(std::size(ids))) != UC_ERR_OK)
            return std::unexpected(f.fault(FaultKind::engine, 0, "cannot read the registers"));
        // The next call sets up only the words this one left changed.
        fpu_stale_ = (fpcw != abi::kFpuControl ? kFpuControlWord : 0u) |
                     (after.fptag != abi::kFpuTagsEmpty ? kFpuTagWord : 0u) |
                     (after.fpsw != abi::kFpuStatus ? kFpuStatusWord : 0u) | (mxcsr != abi::kMxcsr ? kMxcsrWord : 0u);
        if (auto violation = abi::check_return(after, f.esp, f.nargs, f.returns)) {
            Fault fault = f.fault(violation->kind, eip, std::move(violation->detail));
            if (!observers_.empty()) {
                // The fault keeps the registers as the return left them;
                // the observers see the return about to run.
                fault.registers = engine_.registers();
                if (!told) back_to_return(trap, from);
                tell_fault(fault);
            }
            return std::unexpected(std::move(fault));
        }
        if (told) break;
        // A hook of an observer that ends the call (stop_call) ends this one.
        Frame* running = std::exchange(frame_, &f);
        for (Observer* o : observers_) o->returned(trap);
        frame_ = running;
        if (f.stop) return std::unexpected(*f.stop);
    }
    result.eax = eax;
    if (f.returns == Returns::float64) {
        std::array<std::uint8_t, 10> raw{};
        if (uc_reg_read(engine_.uc(), UC_X86_REG_FP0 + static_cast<int>(abi::top(after.fpsw)), raw.data()) != UC_ERR_OK)
            return std::unexpected(f.fault(FaultKind::engine, eip, "cannot read ST0"));
        result.st0 = abi::from_float80(raw);
    }
    return result;
}

void Machine::back_to_return(std::uint32_t trap, std::uint32_t from) {
    // `ret`, `rep ret` or `ret imm16`: the bytes that can be read of it.
    std::array<std::uint8_t, 4> code{};
    std::size_t n = 0;
    while (n < code.size() && read(from + static_cast<std::uint32_t>(n), std::span(code.data() + n, 1))) ++n;
    std::size_t at = n > 0 && code[0] == 0xF3 ? 1 : 0;
    std::uint32_t popped = 0;
    if (at < n && code[at] == 0xC3) {
        popped = 0;
    } else if (at + 2 < n && code[at] == 0xC2) {
        popped = code[at + 1] | std::uint32_t{code[at + 2]} << 8;
    } else {
        return;
    }
    std::uint32_t esp = 0;
    uc_reg_read(engine_.uc(), UC_X86_REG_ESP, &esp);
    const std::uint32_t before = esp - 4 - popped;
    // Only if it popped this very trap as its return address.
    auto word = read_as<std::uint32_t>(before);
    if (!word || *word != trap) return;
    uc_reg_write(engine_.uc(), UC_X86_REG_ESP, &before);
    uc_reg_write(engine_.uc(), UC_X86_REG_EIP, &from);
}

// At kContinue: the running call returned, if it is not the last of its
// sequence (whose return address is kReturnTrap).
void Machine::continue_sequence() {
    Frame* f = frame_;
    if (!f || f->stop) {
        uc_emu_stop(engine_.uc());
        return;
    }
    if (f->index + 1 >= f->sequence->size()) {
        stop_with({.kind = FaultKind::bad_return, .pc = kContinue,
                   .detail = "the last call of its sequence reached the host's continuation trap"});
        return;
    }
    auto r = finish(*f, kContinue, last_instruction_);
    if (!r) {
        f->stop = r.error();
        uc_emu_stop(engine_.uc());
        return;
    }
    f->sequence->after(f->index, *r);
    ++f->index;
    auto request = f->sequence->before(f->index);
    Result<void> ready = request ? prepare(*f, *request, true) : std::unexpected(request.error());
    if (!ready) {
        f->stop = Fault{.kind = FaultKind::host_stop, .function = request ? std::string(request->name) : "(host)",
                        .entry = request ? request->address : 0, .pc = kContinue, .detail = ready.error().message};
        uc_emu_stop(engine_.uc());
    }
}

// At a return trap: the last call of the sequence returned (run() checks
// that it was the last), or code jumped there. A nested run normally stops
// at kNestedTrap before this hook runs.
void Machine::return_trap(std::uint32_t trap) {
    Frame* f = frame_;
    if (!f || f->stop) return;
    if (trap != (f->outer ? kNestedTrap : kReturnTrap)) {
        stop_with({.kind = FaultKind::bad_return, .pc = trap,
                   .detail = "the call reached a return trap of another nesting level"});
        return;
    }
    f->returned_from = last_instruction_;
    uc_emu_stop(engine_.uc());
}

std::expected<void, Fault> Machine::run(CallSequence& sequence) {
    const std::size_t n = sequence.size();
    if (n == 0) return {};
    settle_stubs();
    if (depth_ >= kMaxDepth) return host_fault("(host)", 0, "guest calls nested too deeply");

    // A nested run (from a stub handler) goes below the running call's
    // stack and must leave every register of the running call as it was.
    const bool nested = depth_ > 0;
    uc_context* saved = nullptr;
    std::uint32_t base = kTopLevelEsp;
    if (nested) {
        if (uc_context_alloc(engine_.uc(), &saved) != UC_ERR_OK || uc_context_save(engine_.uc(), saved) != UC_ERR_OK) {
            if (saved) uc_context_free(saved);
            return host_fault("(host)", 0, "cannot save the running call's registers");
        }
        std::uint32_t outer_esp = 0;
        uc_reg_read(engine_.uc(), UC_X86_REG_ESP, &outer_esp);
        base = (outer_esp - kNestedGap) & ~3u;
    }
    struct Restore {
        Machine& m;
        uc_context* ctx;
        ~Restore() {
            if (ctx) {
                uc_context_restore(m.engine_.uc(), ctx);
                uc_context_free(ctx);
                m.fpu_stale_ = kFpuAllWords;   // the running call's FPU is back
            }
        }
    } restore{*this, saved};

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
    uc_err err = uc_emu_start(engine_.uc(), first->address, nested ? kNestedTrap : 0, 0, 0);
    std::uint32_t eip = 0;
    uc_reg_read(engine_.uc(), UC_X86_REG_EIP, &eip);
    if (nested) uc_emu_start(engine_.uc(), kNestedTrap, kNestedTrap, 0, 0);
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

    // Every fault leaves here with what a person needs to act on it.
    auto failed = [&](Fault f) {
        complete(f);
        return std::unexpected(std::move(f));
    };
    if (frame.stop) {
        Fault f = *frame.stop;
        if (f.function.empty()) {
            f.function = std::string(frame.name);
            f.entry = frame.address;
        }
        if (f.pc == 0) f.pc = eip;
        return failed(std::move(f));
    }
    if (err != UC_ERR_OK) return failed(frame.fault(FaultKind::engine, eip, uc_strerror(err)));
    if (eip != (nested ? kNestedTrap : kReturnTrap))
        return failed(frame.fault(FaultKind::engine, eip, "emulation stopped before the return"));
    if (frame.index + 1 != n)
        return failed(frame.fault(FaultKind::bad_return, eip,
                                  fmt::format("call {} of {} reached the host's return trap", frame.index + 1, n)));
    // A nested run stops before its trap runs: the instruction that ran
    // last returned into it.
    auto r = finish(frame, eip, nested ? last_instruction_ : frame.returned_from);
    if (!r) return failed(std::move(r.error()));
    sequence.after(frame.index, *r);
    return {};
}

// ------------------------------------------------------------ observation

Result<int> Machine::add_code_watch(std::uint32_t address, CodeWatch watch) {
    int id = next_watch_++;
    auto& entry = code_watches_[id];
    entry.watch = std::move(watch);
    auto hook = engine_.watch_code(address, entry.watch);
    if (!hook) {
        code_watches_.erase(id);
        return fail(ErrorKind::internal, fmt::format("cannot watch 0x{:08x}: {}", address, hook.error().message));
    }
    entry.hook = *hook;
    invalidate_code(address, 1);
    return id;
}

void Machine::remove_code_watch(int id) {
    auto it = code_watches_.find(id);
    if (it == code_watches_.end()) return;
    engine_.remove_hook(it->second.hook);
    code_watches_.erase(it);
}

}  // namespace panelhost::emu
