#include "gdb/machine_target.h"

#include <unicorn/unicorn.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "debuginfo/debug_copy.h"
#include "gdb/host_image.h"

namespace panelhost::gdb {

namespace {

bool on_stub_page(std::uint32_t address) { return address - emu::kStubBase < emu::kStubPageSize; }

// The engine's name of each 32-bit register gdb numbers before st0, and of
// the x87 control registers after st7 (0: none, reads as 0).
constexpr int kGeneral[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                            UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI,
                            UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_SS,
                            UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
constexpr int kControl[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                            UC_X86_REG_FIP,  UC_X86_REG_FDS,  UC_X86_REG_FDP,   UC_X86_REG_FOP};

int engine_register(int regno) {
    if (regno < kSt0) return kGeneral[regno];
    return kControl[regno - kFctrl];
}

using Clock = std::chrono::steady_clock;

}  // namespace

Signal signal_of(emu::FaultKind kind) {
    using emu::FaultKind;
    switch (kind) {
    case FaultKind::read_unmapped:
    case FaultKind::write_unmapped:
    case FaultKind::fetch_unmapped:
    case FaultKind::read_protected:
    case FaultKind::write_protected:
    case FaultKind::fetch_protected: return Signal::segv;
    case FaultKind::invalid_instruction:
    case FaultKind::privileged_instruction: return Signal::illegal;
    case FaultKind::misaligned_access: return Signal::bus;
    case FaultKind::interrupt: return Signal::segv;
    case FaultKind::stack_unbalanced:
    case FaultKind::register_clobbered:
    case FaultKind::fpu_stack:
    case FaultKind::bad_return: return Signal::abort;
    case FaultKind::budget_exceeded:
    case FaultKind::timeout:
    case FaultKind::syscall_limit:
    case FaultKind::host_stop:
    case FaultKind::engine: return Signal::trap;
    }
    return Signal::trap;
}

struct MachineTarget::Hooks {
    static void instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<MachineTarget*>(user)->instruction(static_cast<std::uint32_t>(address));
    }
    static void breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<MachineTarget*>(user)->breakpoint(static_cast<std::uint32_t>(address));
    }
    static void access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
        static_cast<MachineTarget*>(user)->accessed(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                                    static_cast<std::uint32_t>(size));
    }
};

MachineTarget::~MachineTarget() {
    let_go();
    if (machine_) machine_->remove_observer(this);
    if (link_) *link_ = nullptr;
}

void MachineTarget::follow(emu::Machine& machine, win::ModuleTable& modules, ModuleFile file_of) {
    if (machine_) leave();
    machine_ = &machine;
    modules_ = &modules;
    file_of_ = file_of ? std::move(file_of) : [](const win::Module& m) { return m.path; };
    host_image_.reset();
    // gdb reads the library list again at a library stop. The module
    // table's listeners reach this target through the link, cut when the
    // machine is left.
    link_ = std::make_shared<MachineTarget*>(this);
    auto changed = [link = link_](const win::Module&) {
        if (*link) (*link)->libraries_changed_ = true;
    };
    modules.on_map(changed);
    modules.on_unmap(changed);
    machine.add_observer(this);
    if (!stub_) return;
    // Added before guest code runs: every block translated from now on calls it.
    uc_hook_add(machine.engine(), &instruction_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::instruction), this,
                1, 0);
    // What gdb set carries over.
    for (auto& [address, hook] : breakpoints_) hook_breakpoint(address, hook);
    for (auto& [key, watch] : watches_) hook_watch(watch);
}

void MachineTarget::leave() {
    if (!machine_) return;
    if (stub_ && libraries_changed_ && !killed_) {
        libraries_changed_ = false;
        stop(Stop{.why = Stop::Why::libraries}, std::nullopt);
    }
    for (auto& [address, hook] : breakpoints_) unhook(hook);
    for (auto& [key, watch] : watches_)
        for (std::uint64_t& h : watch.hooks) unhook(h);
    unhook(instruction_hook_);
    machine_->remove_observer(this);
    *link_ = nullptr;
    machine_ = nullptr;
    modules_ = nullptr;
    host_image_.reset();
    pending_.reset();
}

void MachineTarget::attach(Stub& stub) {
    stub_ = &stub;
    first_stop_ = true;
    if (!machine_) return;
    // Added before guest code runs: every block translated from now on calls it.
    uc_hook_add(machine_->engine(), &instruction_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::instruction),
                this, 1, 0);
}

void MachineTarget::unhook(std::uint64_t& hook) {
    if (hook && machine_) uc_hook_del(machine_->engine(), hook);
    hook = 0;
}

void MachineTarget::let_go() {
    for (auto& [address, hook] : breakpoints_) unhook(hook);
    breakpoints_.clear();
    for (auto& [key, watch] : watches_)
        for (std::uint64_t& h : watch.hooks) unhook(h);
    watches_.clear();
    unhook(instruction_hook_);
    stub_ = nullptr;
    stepping_ = false;
    pending_.reset();
}

void MachineTarget::exited(std::uint8_t code) {
    if (stub_) stub_->exited(code);
    let_go();
}

// ------------------------------------------------------------ stops

void MachineTarget::stop(const Stop& why, std::optional<std::uint32_t> at) {
    if (!stub_) return;
    // Set before gdb is served: a write to eip while it holds the thread
    // moves the instruction the thread resumes with (set_register).
    at_stop_ = at;
    const auto began = Clock::now();
    if (held_) held_(true);
    Command command = stub_->stopped(why);
    if (held_) held_(false);
    if (machine_) machine_->pause_clock(Clock::now() - began);
    pending_.reset();
    switch (command.kind) {
    case Command::Kind::step: stepping_ = true; break;
    case Command::Kind::resume: stepping_ = false; break;
    case Command::Kind::detach: let_go(); return;
    case Command::Kind::kill:
        killed_ = true;
        let_go();
        if (machine_) machine_->stop_call("", stop_reason());
        return;
    }
    if (command.address && machine_) {
        std::uint32_t eip = *command.address;
        uc_reg_write(machine_->engine(), UC_X86_REG_EIP, &eip);
        at_stop_ = eip;
        moved_ = true;
    }
}

void MachineTarget::instruction(std::uint32_t address) {
    if (!stub_ || faulting_ || on_stub_page(address)) return;
    // The instruction the thread resumed with has run once this is another.
    // After eip was moved, the engine starts over at the new address and
    // this call is for that instruction itself: it stays the one resumed
    // with until it has run, so that its breakpoint lets it run.
    const bool resumed_here = at_stop_ == address && !first_stop_;
    const bool starting_over = resumed_here && std::exchange(moved_, false);
    moved_ = false;
    if (!starting_over) at_stop_.reset();
    if (first_stop_) {
        first_stop_ = false;
        // The modules loaded so far are told at the first resume (Session):
        // no library stop of their own after it.
        libraries_changed_ = false;
        stop(Stop{.why = Stop::Why::signal, .signal = Signal::trap}, address);
        return;
    }
    if (pending_) {
        stop(*pending_, address);
        return;
    }
    if (stepping_ && !resumed_here) {
        stop(Stop{.why = Stop::Why::signal, .signal = Signal::trap}, address);
        return;
    }
    if (libraries_changed_) {
        libraries_changed_ = false;
        // gdb resumes by itself as it was; a breakpoint here still stops,
        // unless this is the instruction the thread starts over with.
        stop(Stop{.why = Stop::Why::libraries}, starting_over ? std::optional(address) : std::nullopt);
    }
}

void MachineTarget::breakpoint(std::uint32_t address) {
    if (!stub_ || faulting_ || at_stop_ == address) return;
    stop(Stop{.why = Stop::Why::breakpoint, .address = address}, address);
}

void MachineTarget::accessed(bool write, std::uint32_t address, std::uint32_t size) {
    if (!stub_ || pending_) return;
    const std::uint64_t end = std::uint64_t{address} + size;
    for (const auto& [key, w] : watches_) {
        if (address >= std::uint64_t{w.address} + w.length || end <= w.address) continue;
        const bool wanted = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
        if (!wanted) continue;
        pending_ = Stop{.why = Stop::Why::watchpoint, .signal = Signal::trap, .watch_kind = w.kind,
                        .address = std::max(address, w.address)};
        return;
    }
}

bool MachineTarget::block(std::uint32_t, std::uint32_t) {
    if (killed_) return true;
    if (stub_ && !pending_ && stub_->interrupted())
        pending_ = Stop{.why = Stop::Why::signal, .signal = Signal::interrupt};
    return false;
}

void MachineTarget::faulted(const emu::Fault& fault) {
    if (!stub_ || faulting_ || killed_) return;
    faulting_ = true;
    stop(Stop{.why = Stop::Why::signal, .signal = signal_of(fault.kind)}, std::nullopt);
}

// No guest instruction runs at a trap: a watched access by the return, a
// step over it, or gdb's breakpoint at the return address (`finish`) stops
// here, before the host goes on.
void MachineTarget::returned(std::uint32_t trap) {
    if (!stub_ || faulting_ || killed_) return;
    if (pending_) {
        stop(*pending_, std::nullopt);
    } else if (stepping_) {
        stop(Stop{.why = Stop::Why::signal, .signal = Signal::trap}, std::nullopt);
    } else if (breakpoints_.contains(trap)) {
        stop(Stop{.why = Stop::Why::breakpoint, .address = trap}, std::nullopt);
    }
}

// ------------------------------------------------------------ registers

RegisterFile MachineTarget::registers() {
    RegisterFile file{};
    if (!machine_) return file;
    uc_engine* uc = machine_->engine();
    std::uint32_t fpsw = 0;
    uc_reg_read(uc, UC_X86_REG_FPSW, &fpsw);
    const unsigned top = (fpsw >> 11) & 7;
    for (int r = 0; r < kRegisterCount; ++r) {
        std::uint8_t* at = file.data() + register_offset(r);
        if (r >= kSt0 && r <= kSt7) {
            // st(i) is the physical register top + i.
            std::uint8_t raw[16] = {};
            uc_reg_read(uc, UC_X86_REG_FP0 + static_cast<int>((top + unsigned(r - kSt0)) & 7), raw);
            std::memcpy(at, raw, 10);
        } else {
            std::uint64_t value = 0;
            uc_reg_read(uc, engine_register(r), &value);
            const auto v = static_cast<std::uint32_t>(value);
            std::memcpy(at, &v, 4);
        }
    }
    return file;
}

bool MachineTarget::set_register(int regno, std::span<const std::uint8_t> value) {
    if (regno < 0 || regno >= kRegisterCount || value.size() != register_size(regno) || !machine_) return false;
    uc_engine* uc = machine_->engine();
    if (regno >= kSt0 && regno <= kSt7) {
        std::uint32_t fpsw = 0;
        uc_reg_read(uc, UC_X86_REG_FPSW, &fpsw);
        std::uint8_t raw[16] = {};
        std::memcpy(raw, value.data(), 10);
        const int physical = UC_X86_REG_FP0 + static_cast<int>((((fpsw >> 11) & 7) + unsigned(regno - kSt0)) & 7);
        return uc_reg_write(uc, physical, raw) == UC_ERR_OK;
    }
    // The segment registers stay as the machine set them up (flat 32-bit).
    if (regno >= kCs && regno <= kGs) return false;
    std::uint32_t v = 0;
    std::memcpy(&v, value.data(), 4);
    if (regno == kEip) {   // the thread resumes there
        at_stop_ = v;
        moved_ = true;
    }
    std::uint64_t wide = v;
    return uc_reg_write(uc, engine_register(regno), regno >= kFctrl ? static_cast<void*>(&wide) : &v) == UC_ERR_OK;
}

// ------------------------------------------------------------ memory

std::size_t MachineTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    if (!machine_) return 0;
    while (done < out.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const std::size_t n = std::min<std::size_t>(out.size() - done, emu::kPageSize - at % emu::kPageSize);
        if (!machine_->read(at, out.subspan(done, n))) break;
        done += n;
    }
    return done;
}

std::size_t MachineTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    if (!machine_) return 0;
    while (done < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        // The stub page is the host's: its code is what the host runs.
        if (on_stub_page(at)) break;
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, emu::kPageSize - at % emu::kPageSize);
        if (!machine_->write(at, bytes.subspan(done, n))) break;
        // Code that was translated (and vetted) before runs as written now.
        machine_->invalidate_code(at, static_cast<std::uint32_t>(n));
        done += n;
    }
    return done;
}

// ------------------------------------------------------------ breakpoints and watchpoints

bool MachineTarget::hook_breakpoint(std::uint32_t address, std::uint64_t& hook) {
    hook = 0;
    if (!machine_ || on_stub_page(address)) return true;
    return uc_hook_add(machine_->engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::breakpoint), this,
                       address, address) == UC_ERR_OK;
}

bool MachineTarget::insert_breakpoint(std::uint32_t address) {
    if (breakpoints_.contains(address)) return true;
    std::uint64_t hook = 0;
    if (!hook_breakpoint(address, hook)) return false;
    breakpoints_[address] = hook;
    return true;
}

void MachineTarget::remove_breakpoint(std::uint32_t address) {
    auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return;
    unhook(it->second);
    breakpoints_.erase(it);
}

bool MachineTarget::hook_watch(Watch& w) {
    w.hooks[0] = w.hooks[1] = 0;
    if (!machine_) return true;
    // An access that begins up to 7 bytes before the range reaches into it.
    const std::uint64_t begin = w.address >= 7 ? w.address - 7 : 0, end = std::uint64_t{w.address} + w.length - 1;
    const int types[2] = {w.kind == WatchKind::read ? 0 : UC_HOOK_MEM_WRITE,
                          w.kind == WatchKind::write ? 0 : UC_HOOK_MEM_READ};
    for (int i = 0; i < 2; ++i) {
        if (!types[i]) continue;
        if (uc_hook_add(machine_->engine(), &w.hooks[i], types[i], reinterpret_cast<void*>(&Hooks::access), this,
                        begin, end) != UC_ERR_OK) {
            w.hooks[i] = 0;
            unhook(w.hooks[0]);
            return false;
        }
    }
    return true;
}

bool MachineTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    const auto key = std::make_tuple(static_cast<int>(kind), address, length);
    if (watches_.contains(key)) return true;
    Watch w{kind, address, length};
    if (!hook_watch(w)) return false;
    watches_.emplace(key, w);
    return true;
}

void MachineTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
    auto it = watches_.find(std::make_tuple(static_cast<int>(kind), address, length));
    if (it == watches_.end()) return;
    for (std::uint64_t& h : it->second.hooks) unhook(h);
    watches_.erase(it);
}

// ------------------------------------------------------------ modules

namespace {

// The file gdb reads a module's symbols from: its debug copy beside it when
// there is one it may read, found as coverage finds it (in the module's
// folder, a regular file, holding the module's code), so that a link out
// of the folder is never named to gdb; else the module itself.
struct SymbolFile {
    std::string name;
    std::optional<debuginfo::DebugCopy> copy;
};
SymbolFile symbol_file(const std::filesystem::path& module, const pe::Image& image) {
    std::error_code ec;
    SymbolFile out{std::filesystem::absolute(module, ec).string(), std::nullopt};
    auto copy = debuginfo::find_debug_copy(module, image);
    if (copy && *copy) {
        out.name = std::filesystem::absolute((*copy)->path, ec).string();
        out.copy = std::move(**copy);
    }
    return out;
}

}  // namespace

std::vector<Library> MachineTarget::libraries() {
    // The host's own code first: the stubs and the traps.
    std::vector<Library> out{Library{std::string(kHostImageName), emu::kStubBase}};
    if (!modules_) return out;
    for (const win::Module* m : modules_->modules()) {
        if (m->unloaded || !m->image) continue;
        const std::filesystem::path path = file_of_(*m);
        if (path.empty()) continue;   // made in memory: no file to read
        const auto& sections = m->image->sections();
        out.push_back(Library{symbol_file(path, *m->image).name,
                              m->handle + (sections.empty() ? 0 : sections.front().rva)});
    }
    return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> MachineTarget::file(std::string_view name) {
    if (name == kHostImageName) return host_image();
    if (!modules_) return nullptr;
    // Only a file the list names now, read from the very file that was
    // checked; a module itself, from the bytes it was loaded from.
    for (const win::Module* m : modules_->modules()) {
        if (m->unloaded || !m->image) continue;
        const std::filesystem::path path = file_of_(*m);
        if (path.empty()) continue;
        SymbolFile listed = symbol_file(path, *m->image);
        if (listed.name != name) continue;
        if (!listed.copy) return std::make_shared<const std::vector<std::uint8_t>>(m->image->file().begin(),
                                                                                   m->image->file().end());
        auto bytes = listed.copy->file.read_all();
        if (!bytes) return nullptr;
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    }
    return nullptr;
}

std::shared_ptr<const std::vector<std::uint8_t>> MachineTarget::host_image() {
    if (host_image_ || !machine_) return host_image_;
    std::vector<std::uint8_t> page(emu::kStubPageSize);
    if (!machine_->read(emu::kStubBase, page)) return nullptr;
    // gdb names a caller's frame by the byte before its return address: the
    // traps' region takes in the byte before the first trap (the last
    // stub slot's int3, which never runs). A stub's symbol covers its
    // `ret imm16`.
    const std::uint32_t returns = emu::kNestedTrap - 1;
    HostCode code{.address = emu::kStubBase, .bytes = page, .returns = returns};
    for (std::uint32_t at = emu::kStubBase; at < emu::kNestedTrap; at += emu::kStubSlot) {
        const std::string* name = machine_->stub_name(at);
        if (!name) break;
        // A name gdb's commands can take as it stands.
        std::string symbol = *name;
        for (char& c : symbol)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
        code.symbols.push_back({std::move(symbol), at, 3});
    }
    code.symbols.push_back({std::string(kHostSymbol), returns, emu::kStubBase + emu::kStubPageSize - returns});
    host_image_ = std::make_shared<const std::vector<std::uint8_t>>(gdb::host_image(code));
    return host_image_;
}

}  // namespace panelhost::gdb
