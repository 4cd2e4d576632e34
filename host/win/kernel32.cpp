// The KERNEL32 functions a gauge module may import, as stubs on the stub
// page. Each reads its arguments from the guest stack, asks the module
// table, traces the call with its argument and result, and returns EAX.
#include "base/hex.h"
#include "win/module_table.h"

#include "win/names.h"

namespace panelhost::win {

namespace {

// The caller's module, from the return address.
std::string caller_of(const ModuleTable& table, emu::StubCall& call) {
    const Module* m = table.containing(call.return_address());
    return m ? m->name : hex(call.return_address(), 8);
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
decltype(trace::Syscall::arg) name_of(const std::optional<std::string>& name, std::uint32_t pointer) {
    if (name) return trace::Text{*name};
    return trace::Address{pointer};
}

}  // namespace

Result<void> ModuleTable::install() {
    struct Entry {
        const char* name;
        std::uint16_t args;
        std::uint32_t (*handler)(ModuleTable&, emu::StubCall&);
    };
    static constexpr Entry kEntries[] = {
        {"LoadLibraryA", 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             std::string caller = caller_of(t, c);
             auto name = name_arg(c, 0);
             std::uint32_t h = name ? t.load_library(*name)
                                    : t.refuse("LoadLibraryA", "", "the name cannot be read or is longer than 255 bytes");
             if (t.trace_.on())
                 t.trace_.emit(trace::Syscall{.name = "LoadLibraryA", .caller = {caller}, .arg = name_of(name, c.arg(0)),
                                              .result = trace::Address{h}});
             return h;
         }},
        {"GetModuleHandleA", 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             auto name = name_arg(c, 0);
             std::uint32_t h = name ? t.module_handle(*name)
                                    : t.refuse("GetModuleHandleA", "", "the name cannot be read or is longer than 255 bytes");
             if (t.trace_.on())
                 t.trace_.emit(trace::Syscall{.name = "GetModuleHandleA", .caller = {caller_of(t, c)},
                                              .arg = name_of(name, c.arg(0)), .result = trace::Address{h}});
             return h;
         }},
        {"GetProcAddress", 2,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             std::uint32_t handle = c.arg(0), p = c.arg(1);
             trace::Syscall e{.name = "GetProcAddress", .caller = {caller_of(t, c)}, .handle = trace::Address{handle}};
             std::uint32_t a = 0;
             if (p < 0x10000) {   // an ordinal, in the low word
                 e.arg = p;
                 a = t.proc_address(handle, static_cast<std::uint16_t>(p));
             } else if (auto name = c.machine().read_string(p, 4096)) {
                 e.arg = trace::Text{*name};
                 a = t.proc_address(handle, *name);
             } else {
                 e.arg = trace::Address{p};
             }
             if (t.trace_.on()) {
                 e.result = trace::Address{a};
                 t.trace_.emit(std::move(e));
             }
             return a;
         }},
        {"FreeLibrary", 1,
         [](ModuleTable& t, emu::StubCall& c) -> std::uint32_t {
             std::string caller = caller_of(t, c);
             std::uint32_t handle = c.arg(0);
             bool ok = t.free_library(handle, c.return_address());
             if (t.trace_.on())
                 t.trace_.emit(trace::Syscall{.name = "FreeLibrary", .caller = {caller}, .arg = trace::Address{handle},
                                              .result = std::uint32_t{ok ? 1u : 0u}});
             return ok ? 1 : 0;
         }},
    };
    if (!kernel32_.empty()) return {};
    for (const auto& e : kEntries) {
        auto handler = e.handler;
        auto address = machine_.add_stub({.name = e.name, .arg_count = e.args,
                                          .handler = [this, handler](emu::StubCall& c) { return handler(*this, c); }});
        if (!address) return std::unexpected(address.error());
        kernel32_.push_back(Provided{e.name, *address});
    }
    return {};
}

}  // namespace panelhost::win
