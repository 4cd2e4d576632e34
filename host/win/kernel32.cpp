// The KERNEL32 functions a gauge module may import, as stubs on the stub
// page. Each reads its arguments from the guest stack, asks the module
// table, traces the call with its arguments and result (only when a trace
// sink wants system calls), and returns EAX. Names are read into buffers on
// the host stack and looked up as they are: a call allocates nothing unless
// it is traced.
#include "win/module_table.h"

#include <array>

#include "win/names.h"

namespace panelhost::win {

namespace {

using trace::SystemCall;

// A system call's event, with where it came from: the return address and
// the module that holds it (taken before the call, which may unload it).
trace::Syscall event_of(const ModuleTable& table, emu::StubCall& call, SystemCall which) {
    trace::Syscall e{.call = which};
    e.caller = {call.return_address()};
    if (const Module* m = table.containing(call.return_address())) e.caller_module = trace::Text{m->name};
    return e;
}

// Room for a library name: any name the host would look up, and the byte
// that tells a longer one (which is refused anyway, so reading stops there).
using LibraryName = std::array<char, kMaxLibraryName + 1>;
// Room for an export name GetProcAddress looks up.
using ExportName = std::array<char, 4096>;

// An 8-bit name argument, read into `buffer`; nullopt when the pointer is
// null or cannot be read, or the name does not end within the buffer.
std::optional<std::string_view> name_arg(emu::StubCall& call, std::size_t i, std::span<char> buffer) {
    const std::uint32_t p = call.arg(i);
    if (p == 0) return std::nullopt;
    return call.string(p, buffer);
}

// The name argument in an event: the text, or the pointer when unreadable.
void put_name(trace::Syscall& e, std::optional<std::string_view> name, std::uint32_t pointer) {
    if (name)
        e.name = trace::Text{std::string(*name)};
    else
        e.pointer = trace::Address{pointer};
}

constexpr const char* kUnreadableName = "the name cannot be read or is longer than 255 bytes";

// Each function's stub: the arguments it pops and what it does (the stub's
// context is the module table).
struct Function {
    SystemCall call;
    std::uint16_t args;
    emu::StubHandler handler;
};

}  // namespace

std::span<const SystemCall> ModuleTable::kernel32_functions() { return trace::kSystemCalls; }

Result<void> ModuleTable::install() {
    static constexpr Function kFunctions[] = {
        {SystemCall::load_library, 1,
         [](emu::StubCall& c) -> std::uint32_t {
             auto& t = c.context<ModuleTable>();
             const bool traced = t.trace_.wants<trace::Syscall>();
             auto e = traced ? event_of(t, c, SystemCall::load_library) : trace::Syscall{.call = SystemCall::load_library};
             LibraryName buffer;
             auto name = name_arg(c, 0, buffer);
             std::uint32_t h = name ? t.load_library(*name) : t.refuse(SystemCall::load_library, "", kUnreadableName);
             if (t.trace_.wants<trace::Syscall>()) {
                 put_name(e, name, c.arg(0));
                 e.result = trace::Address{h};
                 t.trace_.emit(std::move(e));
             }
             return h;
         }},
        {SystemCall::get_module_handle, 1,
         [](emu::StubCall& c) -> std::uint32_t {
             auto& t = c.context<ModuleTable>();
             LibraryName buffer;
             auto name = name_arg(c, 0, buffer);
             std::uint32_t h =
                 name ? t.module_handle(*name) : t.refuse(SystemCall::get_module_handle, "", kUnreadableName);
             if (t.trace_.wants<trace::Syscall>()) {
                 auto e = event_of(t, c, SystemCall::get_module_handle);
                 put_name(e, name, c.arg(0));
                 e.result = trace::Address{h};
                 t.trace_.emit(std::move(e));
             }
             return h;
         }},
        {SystemCall::get_proc_address, 2,
         [](emu::StubCall& c) -> std::uint32_t {
             auto& t = c.context<ModuleTable>();
             const std::uint32_t handle = c.arg(0), p = c.arg(1);
             const bool traced = t.trace_.wants<trace::Syscall>();
             auto e = traced ? event_of(t, c, SystemCall::get_proc_address)
                             : trace::Syscall{.call = SystemCall::get_proc_address};
             e.handle = trace::Address{handle};
             std::uint32_t a = 0;
             if (p < 0x10000) {   // an ordinal, in the low word
                 e.ordinal = p;
                 a = t.proc_address(handle, static_cast<std::uint16_t>(p));
             } else {
                 ExportName buffer;
                 if (auto name = c.string(p, buffer)) {
                     a = t.proc_address(handle, *name);
                     if (traced) e.name = trace::Text{std::string(*name)};
                 } else {
                     e.pointer = trace::Address{p};
                 }
             }
             if (t.trace_.wants<trace::Syscall>()) {
                 e.result = trace::Address{a};
                 t.trace_.emit(std::move(e));
             }
             return a;
         }},
        {SystemCall::free_library, 1,
         [](emu::StubCall& c) -> std::uint32_t {
             auto& t = c.context<ModuleTable>();
             const bool traced = t.trace_.wants<trace::Syscall>();
             auto e = traced ? event_of(t, c, SystemCall::free_library) : trace::Syscall{.call = SystemCall::free_library};
             std::uint32_t handle = c.arg(0);
             bool ok = t.free_library(handle, c.return_address());
             if (t.trace_.wants<trace::Syscall>()) {
                 e.handle = trace::Address{handle};
                 e.result = std::uint32_t{ok ? 1u : 0u};
                 t.trace_.emit(std::move(e));
             }
             return ok ? 1 : 0;
         }},
    };
    // The functions the trace names are the ones these stubs serve, in order.
    static_assert([] {
        if (std::size(kFunctions) != trace::kSystemCalls.size()) return false;
        for (std::size_t i = 0; i < std::size(kFunctions); ++i)
            if (kFunctions[i].call != trace::kSystemCalls[i]) return false;
        return true;
    }());
    if (!kernel32_.empty()) return {};
    for (const auto& f : kFunctions) {
        const std::string name(trace::to_string(f.call));
        auto address = machine_.add_stub({.name = name, .arg_count = f.args, .handler = f.handler, .context = this});
        if (!address) return std::unexpected(address.error());
        kernel32_.push_back(Provided{name, *address});
    }
    return {};
}

}  // namespace panelhost::win
