#include "trace/trace.h"

#include <algorithm>
#include <cmath>

#include "base/hex.h"
#include "text/untrusted.h"

namespace panelhost::trace {

namespace {

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

Json address(Address a) { return hex(a.value, 8); }

void put(Json& j, std::string_view key, const Text& t) { put_text(j, key, t.bytes); }

Json place_json(const emu::Place& p) {
    Json j = Json::object();
    if (p.module.empty()) {
        put_text(j, "region", p.region);
        return j;
    }
    put_text(j, "module", p.module);
    j["rva"] = hex(p.rva);
    put_text(j, "section", p.section);
    if (!p.symbol.empty()) {
        put_text(j, "symbol", p.symbol);
        j["symbol_offset"] = hex(p.symbol_offset);
    }
    return j;
}

void put_fault(Json& j, const emu::Fault& f) {
    j["kind"] = std::string(emu::kind_id(f.kind));
    put_text(j, "function", f.function);
    j["entry"] = hex(f.entry, 8);
    j["offset"] = f.pc >= f.entry ? Json(hex(f.pc - f.entry)) : Json(nullptr);
    j["pc"] = hex(f.pc, 8);
    j["at"] = place_json(f.at);
    if (emu::touches_memory(f.kind)) {
        j["address"] = hex(f.address, 8);
        j["target"] = place_json(f.target);
    }
    put_text(j, "instruction", f.instruction);
    put_text(j, "detail", f.detail);
    put_text(j, "message", f.message());
    if (f.registers) {
        const emu::Registers& r = *f.registers;
        j["registers"] = {{"eax", hex(r.eax, 8)}, {"ebx", hex(r.ebx, 8)}, {"ecx", hex(r.ecx, 8)},
                          {"edx", hex(r.edx, 8)}, {"esi", hex(r.esi, 8)}, {"edi", hex(r.edi, 8)},
                          {"ebp", hex(r.ebp, 8)}, {"esp", hex(r.esp, 8)}, {"eip", hex(r.eip, 8)},
                          {"eflags", hex(r.eflags, 8)}};
    }
}

}  // namespace

Json fault_json(const emu::Fault& fault) {
    Json j = Json::object();
    put_fault(j, fault);
    return j;
}

Json value(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;   // nlohmann writes -0.0 as "-0.0" and round-trips every finite double
}

double to_double(const Json& j) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "nan") return std::nan("");
        if (s == "inf") return INFINITY;
        if (s == "-inf") return -INFINITY;
        return std::nan("");
    }
    return j.get<double>();
}

void put_text(Json& object, std::string_view key, std::string_view bytes) {
    const std::string k(key);
    if (text::is_printable(bytes)) {
        object[k] = std::string(bytes);
        return;
    }
    object[k] = text::escape(bytes);
    object[k + "_hex"] = text::hex_bytes(bytes);
}

std::string dump(const Json& document, int indent) {
    return document.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

Json optional_address(const std::optional<Address>& a) { return a ? address(*a) : Json(nullptr); }

}  // namespace

std::string_view to_string(Category category) {
    switch (category) {
    case Category::life: return "life";
    case Category::system: return "system";
    case Category::panel: return "panel";
    case Category::watch: return "watch";
    case Category::fault: return "fault";
    case Category::error: return "error";
    }
    return "error";
}

std::string_view to_string(SystemCall call) {
    switch (call) {
    case SystemCall::load_library: return "LoadLibraryA";
    case SystemCall::get_module_handle: return "GetModuleHandleA";
    case SystemCall::get_proc_address: return "GetProcAddress";
    case SystemCall::free_library: return "FreeLibrary";
    }
    return "LoadLibraryA";
}

std::string_view to_string(LibraryAction action) {
    switch (action) {
    case LibraryAction::load: return "load";
    case LibraryAction::attach: return "attach";
    case LibraryAction::detach: return "detach";
    case LibraryAction::thread_attach: return "thread_attach";
    case LibraryAction::thread_detach: return "thread_detach";
    case LibraryAction::unload: return "unload";
    case LibraryAction::reference: return "reference";
    case LibraryAction::release: return "release";
    }
    return "load";
}

std::string_view to_string(ServiceName name) {
    switch (name) {
    case ServiceName::pre_initialize: return "pre_initialize";
    case ServiceName::pre_update: return "pre_update";
    case ServiceName::pre_draw: return "pre_draw";
    case ServiceName::pre_kill: return "pre_kill";
    case ServiceName::other: return "other";
    }
    return "other";
}

std::string_view to_string(HookName name) {
    switch (name) {
    case HookName::module_init: return "module_init";
    case HookName::module_deinit: return "module_deinit";
    }
    return "module_init";
}

std::string_view to_string(PanelEntry entry) {
    switch (entry) {
    case PanelEntry::lookup_var: return "lookup_var";
    }
    return "lookup_var";
}

Json to_json(const Record& record) {
    Json j = Json::object();
    j["seq"] = record.seq;
    j["event"] = std::string(event_name(record.event));
    j["category"] = std::string(to_string(category(record.event)));
    auto name = [](auto e) { return std::string(to_string(e)); };
    std::visit(Overloaded{
                   [&](const Cycle& e) {
                       j["instance"] = e.instance;
                       j["number"] = e.number;
                   },
                   [&](const Service& e) {
                       j["instance"] = e.instance;
                       j["code"] = e.code;
                       j["name"] = name(e.name);
                   },
                   [&](const Refresh& e) {
                       j["instance"] = e.instance;
                       j["element"] = e.element;
                       j["token"] = e.token;
                       j["value"] = value(e.value);
                   },
                   [&](const Callback& e) {
                       j["instance"] = e.instance;
                       j["element"] = e.element;
                       j["address"] = address(e.address);
                       j["result"] = value(e.result);
                       j["flags"] = e.flags ? Json(hex(e.flags->value, 8)) : Json(nullptr);
                       if (e.instructions) j["instructions"] = *e.instructions;
                   },
                   [&](const Hook& e) {
                       j["name"] = name(e.name);
                       put(j, "module", e.module);
                       j["address"] = address(e.address);
                       if (e.instructions) j["instructions"] = *e.instructions;
                   },
                   [&](const ImportTableWritten& e) {
                       put(j, "module", e.module);
                       j["address"] = address(e.address);
                       j["panels"] = optional_address(e.panels);
                   },
                   [&](const Syscall& e) {
                       j["call"] = name(e.call);
                       j["caller"] = address(e.caller);
                       if (e.caller_module) put(j, "caller_module", *e.caller_module);
                       if (e.handle) j["handle"] = address(*e.handle);
                       if (e.name) put(j, "name", *e.name);
                       if (e.pointer) j["pointer"] = address(*e.pointer);
                       if (e.ordinal) j["ordinal"] = *e.ordinal;
                       std::visit(Overloaded{[&](Address a) { j["result"] = address(a); },
                                             [&](std::uint32_t n) { j["result"] = n; }},
                                  e.result);
                   },
                   [&](const Library& e) {
                       j["action"] = name(e.action);
                       put(j, "name", e.name);
                       j["base"] = address(e.base);
                       j["refs"] = e.refs;
                       if (e.result) j["result"] = *e.result ? Json(**e.result) : Json(nullptr);
                       if (e.relocated) j["relocated"] = *e.relocated;
                       if (e.instructions) j["instructions"] = *e.instructions;
                   },
                   [&](const PanelService& e) {
                       j["entry"] = e.entry;
                       j["name"] = name(e.name);
                       j["var"] = address(e.var);
                       j["token"] = e.token;
                       j["value"] = value(e.value);
                   },
                   [&](const Entry& e) {
                       put(j, "library", e.library);
                       put(j, "name", e.name);
                   },
                   [&](const WriteOutside& e) {
                       j["pc"] = address(e.pc);
                       j["address"] = address(e.address);
                       j["size"] = e.size;
                       put(j, "region", e.region);
                   },
                   [&](const FaultEvent& e) { put_fault(j, e.fault); },
                   [&](const UnsupportedImport& e) {
                       put(j, "module", e.module);
                       put(j, "dll", e.dll);
                       put(j, "name", e.name);
                   },
                   [&](const CallRefused& e) {
                       j["call"] = name(e.call);
                       put(j, "name", e.name);
                       put(j, "reason", e.reason);
                   },
                   [&](const UnloadedHandle& e) {
                       j["call"] = name(e.call);
                       j["handle"] = address(e.handle);
                   },
                   [&](const SelfFree& e) {
                       put(j, "name", e.name);
                       j["handle"] = address(e.handle);
                   },
                   [&](const UnknownPanelService& e) {
                       j["entry"] = e.entry;
                       j["caller"] = address(e.caller);
                       if (e.caller_module) put(j, "caller_module", *e.caller_module);
                   },
               },
               record.event);
    return j;
}

Json header() { return {{"event", "trace"}, {"format_version", kFormatVersion}}; }

void JsonLinesSink::write(const Record& record) {
    if (!started_) out_ << dump(header()) << '\n';
    started_ = true;
    out_ << dump(to_json(record)) << '\n';
}

void Trace::detach(Sink* sink) { std::erase(sinks_, sink); }

void Trace::emit(Event event) {
    const Record record{seq_++, std::move(event)};
    for (Sink* s : sinks_) s->write(record);
}

}  // namespace panelhost::trace
