// The Windows module table: panelhost's simulation of the system loader for
// what gauge modules use from KERNEL32.
//
//   LoadLibraryA      8-bit bare file name, searched in the library folder
//                     only (never a path: see library_folder.h and
//                     bare_name_problem()); without an extension ".dll" is
//                     added (a trailing dot means "no extension"); names
//                     compare case-insensitively; a loaded library gains a
//                     reference; the entry point runs with process attach on
//                     first load; 0 when the library cannot be loaded.
//   GetModuleHandleA  the handle of a loaded library named the same way, no
//                     reference; 0 when it is not loaded.
//   GetProcAddress    by name or ordinal from the real export table; 0 when
//                     missing.
//   FreeLibrary       drops one reference; at zero the entry point runs
//                     with process detach and the image is unmapped.
//
// Every refusal returns 0 to the guest and is traced with its reason. Using
// the handle of a library that has been unloaded is traced as an error.
//
// Lifetimes belong to the host: module records are shared, so a record
// stays valid for whoever still holds it after its module is unloaded (it
// then says so). A module's code that frees its own module does not pull
// the memory it runs in from under itself: the release waits until the
// outermost guest call has returned.
//
// Libraries are real PE32 DLLs mapped by the same loader as the gauge
// module: sections mapped with their protections, base relocations applied
// when the preferred base is taken (or always, when asked), imports bound to
// the KERNEL32 stubs. A module handle is the image's base address.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "emu/machine.h"
#include "pe/image.h"
#include "trace/trace.h"
#include "win/library_folder.h"

namespace panelhost::win {

inline constexpr std::uint32_t kDllProcessDetach = 0;
inline constexpr std::uint32_t kDllProcessAttach = 1;
inline constexpr std::uint32_t kDllThreadAttach = 2;
inline constexpr std::uint32_t kDllThreadDetach = 3;

// Modules loaded at once, gauge modules included.
inline constexpr std::size_t kMaxLoadedModules = 64;

struct Module {
    std::uint32_t handle = 0;        // base address
    std::string name;                // file name, e.g. "GaugeSound.dll"
    std::string key;                 // the name case-folded, as look-ups compare it (names.h)
    std::filesystem::path path;      // empty for a file from memory
    std::shared_ptr<const pe::Image> image;
    std::uint32_t size = 0;          // bytes mapped
    std::uint32_t refs = 0;
    bool relocated = false;          // not at the preferred base
    std::uint32_t entry = 0;         // entry point address, 0 when none
    bool unloaded = false;           // unmapped; the record outlives it for its holders
};

// One bound import of a loaded module.
struct Binding {
    std::string module;              // who imports
    std::string dll;                 // from which library, as written
    std::string name;
    std::uint32_t address = 0;       // what the loader wrote into the IAT
};

struct LoaderOptions {
    // Where LoadLibraryA looks; nothing can be loaded by name without one.
    std::shared_ptr<const LibraryFolder> libraries;
    bool relocate_all = false;       // map every image away from its preferred base
    std::uint64_t entry_budget = 0;  // per entry-point call; 0: the machine's
};

class ModuleTable {
public:
    ModuleTable(emu::Machine& machine, trace::Trace& trace, LoaderOptions options);
    ModuleTable(const ModuleTable&) = delete;
    ModuleTable& operator=(const ModuleTable&) = delete;

    // Registers the KERNEL32 stubs. Call once before loading anything.
    Result<void> install();

    // Loads a module file as the host does for a gauge: like LoadLibraryA,
    // but from an explicit path (or bytes), and every failure is an error
    // value naming the cause (not found, malformed, too large, unsupported
    // import, entry point refused or faulted).
    Result<std::shared_ptr<const Module>> load_file(const std::filesystem::path& path);
    Result<std::shared_ptr<const Module>> load_bytes(std::string name, std::vector<std::uint8_t> bytes);

    // The four system calls, as guest code sees them (also callable by the
    // host, playing another module that holds the library). `caller` is the
    // guest address the call came from, 0 for the host.
    std::uint32_t load_library(std::string_view name);
    std::uint32_t module_handle(std::string_view name);
    std::uint32_t proc_address(std::uint32_t handle, std::string_view name);
    std::uint32_t proc_address(std::uint32_t handle, std::uint16_t ordinal);
    bool free_library(std::uint32_t handle, std::uint32_t caller = 0);

    // Sends thread attach or detach to every loaded module's entry point.
    Result<void> notify_threads(std::uint32_t reason);

    // ---- queries
    const Module* find(std::uint32_t handle) const;
    const Module* find(std::string_view name) const;   // file name, case-insensitive, ".dll" default
    std::shared_ptr<const Module> hold(std::uint32_t handle) const;
    // The module whose image holds address (nullptr when none).
    const Module* containing(std::uint32_t address) const;
    // Where an address lies: module, RVA, section, nearest export.
    emu::Place place(std::uint32_t address) const;
    std::uint32_t ref_count(std::string_view name) const;  // 0 when not loaded
    bool is_loaded(std::string_view name) const { return find(name) != nullptr; }
    std::vector<const Module*> modules() const;
    const std::vector<Binding>& bindings() const { return bindings_; }
    // The address of the stub that serves dll!name, or 0 when we do not provide it.
    std::uint32_t stub_address(std::string_view dll, std::string_view name) const;
    // The KERNEL32 functions the host provides, in the order of their stubs.
    static std::span<const trace::SystemCall> kernel32_functions();
    const LoaderOptions& options() const { return options_; }

    // Told after a module is mapped (before its entry point runs) and
    // before it is unmapped; each function given is told, in the order given.
    void on_map(std::function<void(const Module&)> f) { on_map_.push_back(std::move(f)); }
    void on_unmap(std::function<void(const Module&)> f) { on_unmap_.push_back(std::move(f)); }

    // The file name LoadLibraryA would look for ("GaugeSound" -> "GaugeSound.dll").
    static std::string library_file_name(std::string_view name);

private:
    Result<std::shared_ptr<Module>> map_image(std::string name, std::filesystem::path path,
                                              std::vector<std::uint8_t> bytes);
    Result<void> write_image(const Module& module, std::uint32_t base);
    Result<void> call_entry(Module& module, std::uint32_t reason);
    void unmap(Module& module);
    Result<std::shared_ptr<const Module>> load_image(std::string name, std::filesystem::path path,
                                                     std::vector<std::uint8_t> bytes);
    Module* find_mutable(std::uint32_t handle) const;
    // Traces the refusal of a system call and returns 0.
    std::uint32_t refuse(trace::SystemCall call, std::string_view name, std::string reason);
    // A handle that once named a module that is now unloaded.
    bool retired(std::uint32_t handle) const { return retired_set_.contains(handle); }
    void stale_handle(trace::SystemCall call, std::uint32_t handle);
    // FreeLibrary calls that had to wait for the guest to leave the module.
    void run_deferred();

    emu::Machine& machine_;
    trace::Trace& trace_;
    LoaderOptions options_;
    std::vector<std::shared_ptr<Module>> modules_;
    std::vector<Binding> bindings_;
    struct Provided {
        std::string name;
        std::uint32_t address;
    };
    std::vector<Provided> kernel32_;
    std::vector<std::function<void(const Module&)>> on_map_, on_unmap_;
    std::vector<std::uint32_t> deferred_frees_;
    // Handles of unloaded modules, the oldest dropped first past a bound.
    std::deque<std::uint32_t> retired_order_;
    std::set<std::uint32_t> retired_set_;
};

}  // namespace panelhost::win
