// The trace's events, one struct each: what the host saw, as facts. The
// emitters build these; sinks receive them as they are (tests and the
// validator read the fields), and one encoder (trace.h: to_json) writes
// each as a JSON object with "seq", "event" and "category" first.
//
// Every struct names itself (kName, the JSON "event"), its category
// (kCategory) and its fields (kFields: the members' names, in order, as the
// JSON names them), and every discriminator is an enum with one to_string,
// so that a reader switches on types and enums, never on text. The JSON
// form is described by trace.schema.json beside this file. kFields is the
// one list the others answer to: a member added without its name there does
// not compile (the check at the end of this file), and the host tests hold
// the encoder's fields and the schema's to it.
//
// Module text (names, strings read from guest memory, fault messages) is a
// Text: the encoder escapes it (printable UTF-8 stays, other bytes become
// \xNN) and adds "<field>_hex" with the raw bytes when escaping changed
// anything. Guest addresses and handles are Address, and only they:
// "0x6a400000". Draw flags are Flags, written the same way.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fault.h"

namespace panelhost::trace {

// Version of the trace's JSON: raised when an event or field changes
// meaning or goes away (fields may be added without it). 2: every error
// its own event, a category on every event, callers as addresses, names
// and pointers of system calls in fields of their own. 3: the pilot's
// actions (category input): pointer actions, click handlers, events
// posted, failures switched.
inline constexpr int kFormatVersion = 3;

struct Text {
    std::string bytes;
    bool operator==(const Text&) const = default;
};
struct Address {
    std::uint32_t value = 0;
    bool operator==(const Address&) const = default;
};
struct Flags {
    std::uint32_t value = 0;
    bool operator==(const Flags&) const = default;
};

// What an event is about, so that a reader can take a whole class at once.
enum class Category {
    life,     // the host driving a gauge: cycles, service codes, refreshes, callbacks, hooks, ImportTable
    system,   // KERNEL32 and the module table: system calls, libraries loaded, attached, released
    panel,    // guest code calling the panel services
    watch,    // what the host's watches saw: watched exports reached, stray writes
    fault,    // a guest call failed
    error,    // something the host refused or could not do for guest code
    input,    // the pilot's actions: the pointer, the click handlers it calls, events posted, failures switched
};
std::string_view to_string(Category category);

// The KERNEL32 functions the host provides (host/win/kernel32.cpp), by
// their Windows names.
enum class SystemCall { load_library, get_module_handle, get_proc_address, free_library };
inline constexpr std::array kSystemCalls = {SystemCall::load_library, SystemCall::get_module_handle,
                                            SystemCall::get_proc_address, SystemCall::free_library};
std::string_view to_string(SystemCall call);   // "LoadLibraryA"

enum class LibraryAction { load, attach, detach, thread_attach, thread_detach, unload, reference, release };
std::string_view to_string(LibraryAction action);

// The service codes the host names; any other code is `other`.
enum class ServiceName { pre_initialize, pre_update, pre_draw, pre_kill, other };
std::string_view to_string(ServiceName name);

enum class HookName { module_init, module_deinit };
std::string_view to_string(HookName name);

// The panel-services entries the host implements.
enum class PanelEntry { lookup_var };
std::string_view to_string(PanelEntry entry);

// The pointer actions, one MouseFlag bit of <gauge/records.h> each, by the
// names scripts and inspect give them.
enum class PointerAction : std::uint32_t {
    left_press = 0x1,
    left_release = 0x2,
    right_press = 0x4,
    right_release = 0x8,
    middle_press = 0x10,
    middle_release = 0x20,
    double_click = 0x40,
    drag = 0x80,
    wheel_up = 0x100,
    wheel_down = 0x200,
    move = 0x400,
    leave = 0x800,
};
std::string_view to_string(PointerAction action);   // "left_press"

// Who switched a failure key: a command's --fail, a script's fail or
// repair step, the served page's checkbox, a replayed flight's actions
// file, the validator's failure tests, or a reload carrying the keys that
// were on into the host it opened.
enum class FailureSource { option, script, page, flight, validate, reload };
std::string_view to_string(FailureSource source);

// ---- the host driving a gauge

// An update cycle of one gauge instance begins (number counts from 1); in
// a replayed flight, at its flight time in seconds.
struct Cycle {
    static constexpr std::string_view kName = "cycle";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"instance", "number", "time"};
    int instance = 0;
    std::uint64_t number = 0;
    std::optional<double> time;
};

struct Service {
    static constexpr std::string_view kName = "service";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"instance", "code", "name"};
    int instance = 0;
    std::uint32_t code = 0;
    ServiceName name = ServiceName::other;
};

// An element's own source variable refreshed by the host.
struct Refresh {
    static constexpr std::string_view kName = "refresh";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"instance", "element", "token", "value"};
    int instance = 0;
    std::size_t element = 0;
    std::uint32_t token = 0;
    double value = 0.0;
};

struct Callback {
    static constexpr std::string_view kName = "callback";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"instance", "element", "address", "result", "flags", "instructions"};
    int instance = 0;
    std::size_t element = 0;
    Address address;
    double result = 0.0;
    std::optional<Flags> flags;                          // draw flags after the call, when readable
    std::optional<std::uint64_t> instructions;
};

// A module-initialise or -deinitialise hook (address 0: the module has none).
struct Hook {
    static constexpr std::string_view kName = "hook";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"name", "module", "address", "instructions"};
    HookName name = HookName::module_init;
    Text module;
    Address address;
    std::optional<std::uint64_t> instructions;
};

struct ImportTableWritten {
    static constexpr std::string_view kName = "import_table";
    static constexpr Category kCategory = Category::life;
    static constexpr std::string_view kFields[] = {"module", "address", "panels"};
    Text module;
    Address address;
    std::optional<Address> panels;                       // what the host wrote, when it found the entry
};

// ---- KERNEL32 and the module table

// A KERNEL32 function as guest code called it. `caller` is the return
// address; `caller_module` the module that holds it, when one does. The
// name asked for is `name`, or `pointer` when it could not be read;
// GetProcAddress asks by `name` or `ordinal`, through `handle`, which is
// also what FreeLibrary is given.
struct Syscall {
    static constexpr std::string_view kName = "syscall";
    static constexpr Category kCategory = Category::system;
    static constexpr std::string_view kFields[] = {"call", "caller", "caller_module", "handle", "name", "pointer", "ordinal", "result"};
    SystemCall call = SystemCall::load_library;
    Address caller;
    std::optional<Text> caller_module;
    std::optional<Address> handle;
    std::optional<Text> name;
    std::optional<Address> pointer;
    std::optional<std::uint32_t> ordinal;
    std::variant<Address, std::uint32_t> result;         // FreeLibrary: 0 or 1
};

// A module's life in the module table.
struct Library {
    static constexpr std::string_view kName = "library";
    static constexpr Category kCategory = Category::system;
    static constexpr std::string_view kFields[] = {"action", "name", "base", "refs", "result", "relocated", "instructions"};
    LibraryAction action = LibraryAction::load;
    Text name;
    Address base;
    std::uint32_t refs = 0;
    std::optional<std::optional<std::uint32_t>> result;  // an entry point's answer (null: no entry point)
    std::optional<bool> relocated;                       // load
    std::optional<std::uint64_t> instructions;           // entry-point calls, when counting
};

// ---- guest code calling the panel services

// The variable look-up (panel-services entry 40).
struct PanelService {
    static constexpr std::string_view kName = "panel_service";
    static constexpr Category kCategory = Category::panel;
    static constexpr std::string_view kFields[] = {"entry", "name", "var", "token", "value"};
    std::uint32_t entry = 0;
    PanelEntry name = PanelEntry::lookup_var;
    Address var;
    std::uint32_t token = 0;
    double value = 0.0;
};

// ---- the host's watches

// Guest code reached a watched export.
struct Entry {
    static constexpr std::string_view kName = "entry";
    static constexpr Category kCategory = Category::watch;
    static constexpr std::string_view kFields[] = {"library", "name"};
    Text library;
    Text name;
};

// A guest write outside the stack and the writing module's writable
// sections, or into ImportTable.
struct WriteOutside {
    static constexpr std::string_view kName = "write_outside";
    static constexpr Category kCategory = Category::watch;
    static constexpr std::string_view kFields[] = {"pc", "address", "size", "region"};
    Address pc;
    Address address;
    std::uint32_t size = 0;
    Text region;
};

// ---- a guest call failed

struct FaultEvent {
    static constexpr std::string_view kName = "fault";
    static constexpr Category kCategory = Category::fault;
    // The fault's facts are the event's fields (json::fault_json): kind,
    // where (and its source line, from the module's debug copy), the
    // accessed address and where it lies, the instruction, the message and
    // the registers.
    static constexpr std::string_view kFields[] = {"kind", "function", "entry", "offset", "pc", "at",
                                                   "source", "address", "target", "instruction", "detail", "message",
                                                   "registers"};
    static constexpr bool kFieldsOfMember = true;
    emu::Fault fault;
};

// ---- errors: what the host refused or could not do for guest code, one
// event each

// A module imports a function the host does not provide ("#N" by ordinal).
struct UnsupportedImport {
    static constexpr std::string_view kName = "unsupported_import";
    static constexpr Category kCategory = Category::error;
    static constexpr std::string_view kFields[] = {"module", "dll", "name"};
    Text module, dll, name;
};
// LoadLibraryA or GetModuleHandleA refused a name or could not load it.
struct CallRefused {
    static constexpr std::string_view kName = "call_refused";
    static constexpr Category kCategory = Category::error;
    static constexpr std::string_view kFields[] = {"call", "name", "reason"};
    SystemCall call = SystemCall::load_library;
    Text name;
    Text reason;
};
// GetProcAddress or FreeLibrary through the handle of an unloaded library.
struct UnloadedHandle {
    static constexpr std::string_view kName = "unloaded_handle";
    static constexpr Category kCategory = Category::error;
    static constexpr std::string_view kFields[] = {"call", "handle"};
    SystemCall call = SystemCall::free_library;
    Address handle;
};
// A module's code freed its own module.
struct SelfFree {
    static constexpr std::string_view kName = "self_free";
    static constexpr Category kCategory = Category::error;
    static constexpr std::string_view kFields[] = {"name", "handle"};
    Text name;
    Address handle;
};
// A panel-services entry the host does not provide was called.
struct UnknownPanelService {
    static constexpr std::string_view kName = "unknown_panel_service";
    static constexpr Category kCategory = Category::error;
    static constexpr std::string_view kFields[] = {"entry", "caller", "caller_module"};
    std::uint32_t entry = 0;
    Address caller;                                      // the return address
    std::optional<Text> caller_module;                   // the module that holds it, when one does
};

// ---- the pilot's actions

// A pointer action given to a gauge instance at a gauge pixel, and the area
// that took it (its index in the mouse-area list), or none. The leaves the
// host tells the areas the pointer left come first, as pointer events of
// their own (action leave).
struct Pointer {
    static constexpr std::string_view kName = "pointer";
    static constexpr Category kCategory = Category::input;
    static constexpr std::string_view kFields[] = {"instance", "action", "x", "y", "area"};
    int instance = 0;
    PointerAction action = PointerAction::left_press;
    std::int32_t x = 0, y = 0;
    std::optional<std::size_t> area;                     // none: no area took it (null)
};

// An area's click handler returned: where it lies (its RVA in the module and
// the function there, when the module's debug information names one), what
// it returned (non-zero: it dealt with the action, the area posts no event)
// and the instructions it ran, when counting. A handler that faults gives
// a fault event instead.
struct ClickHandler {
    static constexpr std::string_view kName = "click_handler";
    static constexpr Category kCategory = Category::input;
    static constexpr std::string_view kFields[] = {"instance", "area", "address", "rva", "symbol", "result",
                                                   "instructions"};
    int instance = 0;
    std::size_t area = 0;
    Address address;
    std::uint32_t rva = 0;                               // written in hex
    std::optional<Text> symbol;
    std::int32_t result = 0;
    std::optional<std::uint64_t> instructions;
};

// An area posted its event id, and what the events file did with it: the
// action of that name changed the token from `before` to `after`. Without
// an action for the id, the event changed nothing and has none of them.
struct EventPosted {
    static constexpr std::string_view kName = "event_posted";
    static constexpr Category kCategory = Category::input;
    static constexpr std::string_view kFields[] = {"instance", "area", "id", "name", "token", "before", "after"};
    int instance = 0;
    std::size_t area = 0;
    std::uint32_t id = 0;
    std::optional<std::string> name;                     // the events file's name for the action
    std::optional<std::uint32_t> token;
    std::optional<double> before, after;
};

// A failure key switched on or off (only when that changed its state), and
// by whom.
struct FailureSwitched {
    static constexpr std::string_view kName = "failure";
    static constexpr Category kCategory = Category::input;
    static constexpr std::string_view kFields[] = {"key", "on", "source"};
    std::uint32_t key = 0;
    bool on = false;
    FailureSource source = FailureSource::option;
};

using Event = std::variant<Cycle, Service, Refresh, Callback, Hook, ImportTableWritten, Syscall, Library, PanelService,
                           Entry, WriteOutside, FaultEvent, UnsupportedImport, CallRefused, UnloadedHandle, SelfFree,
                           UnknownPanelService, Pointer, ClickHandler, EventPosted, FailureSwitched>;

// The event's name ("syscall", "call_refused", ...) and category.
inline std::string_view event_name(const Event& event) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kName; }, event);
}
inline Category category(const Event& event) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kCategory; }, event);
}

// How many members an aggregate has: the most initialisers it takes.
namespace fields_check {
struct Any {
    template <class T> operator T() const;
};
template <class T, class... Given> consteval std::size_t member_count() {
    if constexpr (requires { T{Given{}..., Any{}}; })
        return member_count<T, Given..., Any>();
    else
        return sizeof...(Given);
}
template <class E> consteval bool names_every_member() {
    if constexpr (requires { E::kFieldsOfMember; })
        return member_count<E>() == 1;
    else
        return member_count<E>() == std::size(E::kFields);
}
template <class... E> consteval bool all_name_every_member(std::variant<E...>*) { return (names_every_member<E>() && ...); }
}  // namespace fields_check
static_assert(fields_check::all_name_every_member(static_cast<Event*>(nullptr)),
              "an event struct has a member its kFields does not name (or names one it lacks)");

struct Record {
    std::uint64_t seq = 0;
    Event event;
};

}  // namespace panelhost::trace
