// The trace's events, one struct each: what the host saw, as facts. The
// emitters build these; sinks receive them as they are (tests and the
// validator read the fields), and one encoder (trace.h: to_json) writes
// each as a JSON object with "seq" and "event" first.
//
// Module text (names, strings read from guest memory, fault messages) is a
// Text: the encoder escapes it (printable UTF-8 stays, other bytes become
// \xNN) and adds "<field>_hex" with the raw bytes when escaping changed
// anything. Guest addresses and handles are Address: "0x6a400000".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/fault.h"

namespace panelhost::trace {

// Version of the trace's and the validator's JSON: a reader can tell the
// layout it was written with.
inline constexpr int kFormatVersion = 1;

struct Text {
    std::string bytes;
    bool operator==(const Text&) const = default;
};
struct Address {
    std::uint32_t value = 0;
    bool operator==(const Address&) const = default;
};

// An update cycle of one gauge instance begins (number counts from 1).
struct Cycle {
    int instance = 0;
    std::uint64_t number = 0;
};

// LoadLibraryA, GetModuleHandleA, GetProcAddress or FreeLibrary, as guest
// code called it. `arg`: the name (Text), a pointer that could not be read
// or a handle (Address), or an ordinal (number).
struct Syscall {
    std::string name;
    Text caller;                                         // module of the return address
    std::variant<std::monostate, Text, Address, std::uint32_t> arg;
    std::optional<Address> handle;                       // GetProcAddress
    std::variant<Address, std::uint32_t> result;         // FreeLibrary: 0 or 1
};

// A module's life in the module table: load, attach, detach,
// thread_attach, thread_detach, unload, reference, release.
struct Library {
    std::string action;
    Text name;
    Address base;
    std::uint32_t refs = 0;
    std::optional<std::optional<std::uint32_t>> result;  // an entry point's answer (null: no entry point)
    std::optional<bool> relocated;                       // load
    std::optional<std::uint64_t> instructions;           // entry-point calls, when counting
};

struct ImportTableWritten {
    Text module;
    Address address;
    std::optional<Address> panels;                       // what the host wrote, when it found the entry
};

struct Hook {
    std::string name;                                    // module_init, module_deinit
    Text module;
    Address address;
    std::optional<std::uint64_t> instructions;
};

struct Service {
    int instance = 0;
    std::uint32_t code = 0;
    std::string name;                                    // pre_initialize, pre_update, pre_draw, pre_kill, other
};

// The variable look-up (panel-services entry 40).
struct PanelService {
    std::uint32_t entry = 0;
    std::string name;
    Address var;
    std::uint32_t token = 0;
    double value = 0.0;
};

// An element's own source variable refreshed by the host.
struct Refresh {
    int instance = 0;
    std::size_t element = 0;
    std::uint32_t token = 0;
    double value = 0.0;
};

struct Callback {
    int instance = 0;
    std::size_t element = 0;
    Address address;
    double result = 0.0;
    std::optional<Address> flags;                        // draw flags after the call
    std::optional<std::uint64_t> instructions;
};

// Guest code reached a watched export.
struct Entry {
    Text library;
    Text name;
};

// A guest call failed.
struct FaultEvent {
    emu::Fault fault;
};

// A guest write outside the stack and the modules' writable sections.
struct WriteOutside {
    Address pc;
    Address address;
    std::uint32_t size = 0;
    Text region;
};

// ---- errors: what the host refused or could not do for guest code

// A module imports a function the host does not provide.
struct UnsupportedImport {
    Text module, dll, name;
};
// LoadLibraryA or GetModuleHandleA refused a name or could not load it.
struct CallRefused {
    std::string call;
    Text name;
    Text reason;
};
// GetProcAddress or FreeLibrary through the handle of an unloaded library.
struct UnloadedHandle {
    std::string call;
    Address handle;
};
// A module's code freed its own module.
struct SelfFree {
    Text name;
    Address handle;
};
// A panel-services entry the host does not provide was called.
struct UnknownPanelService {
    std::uint32_t entry = 0;
    std::optional<Text> caller;                          // the calling module, when known
    Address caller_address;
};

using Event = std::variant<Cycle, Syscall, Library, ImportTableWritten, Hook, Service, PanelService, Refresh, Callback,
                           Entry, FaultEvent, WriteOutside, UnsupportedImport, CallRefused, UnloadedHandle, SelfFree,
                           UnknownPanelService>;

struct Record {
    std::uint64_t seq = 0;
    Event event;
};

}  // namespace panelhost::trace
