// The KERNEL32 functions a gauge module may import, as stubs on the stub
// page. Each reads its arguments from the guest stack, asks the module
// table, traces the call with its arguments and result, and returns EAX.
#include "win/module_table.h"

#include "win/names.h"

namespace panelhost::win {

namespace {

using trace::SystemCall;

// A system call's event, with where it came from: the return address and
// the module that holds it (taken before the call, which may unload it).
// Nothing is looked up when nobody traces.
trace::Syscall event_of(const ModuleTable& table, emu::StubCall& call, SystemCall which, bool tracing) {
    trace::Syscall e{.call = which};
    if (!tracing) return e;
    e.caller = {call.return_address()};
    if (const Module* m = table.containing(call.return_address())) e.caller_module = trace::Text{m->name};
    return e;
}

// An 8-bit name argument; nullopt when the pointer cannot be read or the
// name runs past any name the host would look up (a longer one is refused
// anyway, so reading stops there).
std::optional<std::string> name_arg(emu::StubCall& call, std::size_t i) {
    std::uint32_t p = call.arg(i);
    if (p == 0) return std::nullopt;
    auto s = call.machine().read_string(p, kMaxLibraryName + 1);
    if (!s) return std::nullopt;
    return *s;
}

// The name argument in an event: the text, or the pointer when unreadable.
void put_name(trace::Syscall& e, const std::optional<std::string>& name, std::uint32_t pointer) {
    if (name)
        e.name = trace::Text{*name};
    else
        e.pointer = trace::Address{pointer};
}

constexpr const char* kUnreadableName = "the name cannot be read or is longer than 255 bytes";

// Each function's stub: the arguments it pops and what it does.
struct Function {
    SystemCall call;
    std::uint16_t args;
    std::uint32_t (*handler)(ModuleTable&, emu::StubCall&);
};

}  // namespace

std::span<const SystemCall> ModuleTable::kernel32_functions() { return trace::kSystemCalls; }

Result<void> ModuleTable::install() {
    static constexpr Function kFunctions[] = {
        {SystemCall::load_library, 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             auto e = event_of(t, c, SystemCall::load_library, t.trace_.on());
             auto name = name_arg(c, 0);
             std::uint32_t h = name ? t.load_library(*name) : t.refuse(SystemCall::load_library, "", kUnreadableName);
             if (t.trace_.on()) {
                 put_name(e, name, c.arg(0));
                 e.result = trace::Address{h};
                 t.trace_.emit(std::move(e));
             }
             return h;
         }},
        {SystemCall::get_module_handle, 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             auto name = name_arg(c, 0);
             std::uint32_t h =
                 name ? t.module_handle(*name) : t.refuse(SystemCall::get_module_handle, "", kUnreadableName);
             if (t.trace_.on()) {
                 auto e = event_of(t, c, SystemCall::get_module_handle, true);
                 put_name(e, name, c.arg(0));
                 e.result = trace::Address{h};
                 t.trace_.emit(std::move(e));
             }
             return h;
         }},
        {SystemCall::get_proc_address, 2,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             std::uint32_t handle = c.arg(0), p = c.arg(1);
             auto e = event_of(t, c, SystemCall::get_proc_address, t.trace_.on());
             e.handle = trace::Address{handle};
             std::uint32_t a = 0;
             if (p < 0x10000) {   // an ordinal, in the low word
                 e.ordinal = p;
                 a = t.proc_address(handle, static_cast<std::uint16_t>(p));
             } else if (auto name = c.machine().read_string(p, 4096)) {
                 a = t.proc_address(handle, *name);
                 e.name = trace::Text{std::move(*name)};
             } else {
                 e.pointer = trace::Address{p};
             }
             if (t.trace_.on()) {
                 e.result = trace::Address{a};
                 t.trace_.emit(std::move(e));
             }
             return a;
         }},
        {SystemCall::free_library, 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             auto e = event_of(t, c, SystemCall::free_library, t.trace_.on());
             std::uint32_t handle = c.arg(0);
             bool ok = t.free_library(handle, c.return_address());
             if (t.trace_.on()) {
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
        auto handler = f.handler;
        const std::string name(trace::to_string(f.call));
        auto address = machine_.add_stub({.name = name, .arg_count = f.args,
                                          .handler = [this, handler](emu::StubCall& c) { return handler(*this, c); }});
        if (!address) return std::unexpected(address.error());
        kernel32_.push_back(Provided{name, *address});
    }
    return {};
}

}  // namespace panelhost::win
