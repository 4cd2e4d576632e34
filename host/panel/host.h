// The panel host as a library: one emulated machine, its Windows module
// table, the panel-services table, the token store and the trace, and the
// gauge modules loaded into it. Every step of a gauge's life is a separate
// call, so tests and scripts can play any sequence:
//
//   auto host = Host::create({.library_dir = dir}).value();
//   auto* module = host->load_module("X.gau").value();   // process attach
//   host->write_import_table(*module);                    // panel services
//   host->module_init(*module);
//   auto* gauge = host->add_instance(*module).value();
//   host->send(*gauge, 4);                                 // pre-initialise
//   host->tokens().set(566, 1.0);
//   host->update_cycle(*gauge);      // 6, refresh sources, callbacks, 10
//   ElementTree tree = host->elements(*gauge).value();
//   host->send(*gauge, 12);                                // pre-kill
//   host->module_deinit(*module);
//   host->unload_module(*module);                          // process detach
//
// run_life() does exactly that list. Instances of a gauge share the module's
// records: the host writes draw flags and values into them in place, as the
// modules expect; each instance keeps only the host's own view (callback
// results, state).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gauge/records.h>

#include "base/error.h"
#include "emu/machine.h"
#include "panel/events.h"
#include "panel/token_store.h"
#include "debuginfo/source_lines.h"
#include "records/walker.h"
#include "trace/trace.h"
#include "win/module_table.h"

namespace panelhost::panel {

struct HostOptions {
    // Where LoadLibraryA looks for libraries (by bare name only).
    std::filesystem::path library_dir = ".";
    // Instead of library_dir: a folder of the caller's (files in memory).
    std::shared_ptr<const win::LibraryFolder> libraries;
    std::uint64_t budget = emu::kDefaultBudget;   // instructions per guest call
    // Wall-clock time per guest call, host time in system calls included.
    std::chrono::milliseconds timeout{5000};
    bool relocate_all = false;          // load every image away from its preferred base
    bool count_instructions = false;    // put instruction counts into the trace
    // Names the source line of each fault in a module with debug
    // information (read once per module, kept by the caller across hosts);
    // none: faults name no source line.
    std::shared_ptr<debuginfo::SourceLines> source_lines;
};

// What the failure keys switched on do to one element now (the actions of
// <gauge/records.h>).
struct FailureState {
    bool freeze = false;   // its source is not refreshed, its update callback not called
    bool zero = false;     // its value is taken as 0 (zero wins over freeze)
    bool hide = false;     // it is not drawn
    bool any() const { return freeze || zero || hide; }
};
// The state a failure list gives an element while the keys `failed` are on.
FailureState failure_state(const std::vector<gauge::FailureRecord>& list, const std::set<std::uint32_t>& failed);

// One element of the tree after the host read it from guest memory.
struct ElementView {
    std::size_t index = 0;              // drawing order: parent before children
    std::uint32_t address = 0;
    std::optional<std::size_t> parent;  // index of the parent
    std::vector<std::size_t> children;  // indexes, in child-list order
    std::uint32_t depth = 0;

    std::uint32_t kind = 0;             // gauge::ElementKind
    std::uint32_t resource_id = 0;
    gauge::Point position{};
    gauge::Point pivot{};
    std::uint32_t draw_flags = 0;
    std::uint32_t failures = 0;         // failure-list address
    std::vector<gauge::FailureRecord> failure_list;   // its records, without the end record
    FailureState failed;                // what the keys switched on do to it now

    // needle and icon
    bool has_source = false;
    std::uint32_t source_token = 0;
    double source_value = 0.0;          // as the record holds it now
    std::uint32_t update = 0;           // update callback address, 0 when none
    std::optional<double> last_result;  // of this instance's latest callback call

    // needle
    std::vector<gauge::NonlinearityRow> table;

    // icon
    std::uint32_t switch_mode = 0;
    std::uint32_t picture_count = 0;
    std::int32_t offset = 0;
    double scale = 0.0;

    // Not drawn: its hidden flag, or a failure that hides it.
    bool hidden() const { return (draw_flags & gauge::kDrawHidden) || failed.hide; }
};

struct ElementTree {
    std::vector<ElementView> elements;  // drawing order
};

struct MouseRectView {
    std::uint32_t address = 0;
    gauge::guest::MouseRect record{};
    std::optional<std::string> tooltip;   // type 4: the text its function slot names
    std::optional<std::size_t> parent;    // parent and child: the parent record they lie in
    bool whole_gauge = false;             // a parent whose all-zero box stands for the whole gauge
};

// One pointer action as an area took it, or as none did.
struct Dispatch {
    std::uint32_t action = 0;                 // one MouseFlag bit
    gauge::Point at{};                        // gauge pixels
    std::optional<std::size_t> area;          // the record that took it (its index in the list); none: no area
    std::optional<std::int32_t> handled;      // the click handler's result, when the area has one
    std::optional<std::uint32_t> event;       // the event id the area posted
    std::optional<TokenChange> change;        // what the event did (nothing: the events table has no action)
};

// A pointer action: the areas the pointer left, told first, and the action.
struct PointerOutcome {
    std::vector<Dispatch> leaves;
    Dispatch taken;
};

// Points further than this from the gauge's corner are refused: they are
// a caller's mistake, and arithmetic on them stays far from overflow.
inline constexpr std::int32_t kMaxPointerCoordinate = 1 << 20;

// A gauge header and what hangs from it, read from guest memory.
struct GaugeView {
    std::uint32_t address = 0;
    gauge::guest::GaugeHeader header{};
    std::string name;
    std::vector<MouseRectView> mouse_rects;   // up to and including the end record
    // The first tooltip text of the mouse-area list, if any.
    std::optional<std::string> tooltip() const;
};

// A loaded gauge module (a .gau).
class GaugeModule {
public:
    const win::Module& module() const { return *module_; }
    std::uint32_t handle() const { return module_->handle; }
    const pe::Image& image() const { return *module_->image; }
    std::uint32_t linkage() const { return linkage_; }          // address of Linkage
    std::uint32_t import_table() const { return import_table_; } // address of ImportTable
    // Bytes of ImportTable up to and including its terminating entry (known
    // once the host has written it; 0 before).
    std::uint32_t import_table_size() const { return import_table_size_; }
    const gauge::guest::Linkage& linkage_record() const { return linkage_record_; }
    // Gauge header addresses from Linkage's table, up to the null end.
    const std::vector<std::uint32_t>& gauges() const { return gauges_; }
    // False once the host unloaded it, or the module freed itself.
    bool loaded() const { return loaded_ && !module_->unloaded; }

private:
    friend class Host;
    std::shared_ptr<const win::Module> module_;
    std::uint32_t linkage_ = 0, import_table_ = 0, import_table_size_ = 0;
    gauge::guest::Linkage linkage_record_{};
    std::vector<std::uint32_t> gauges_;
    bool loaded_ = true;
};

// One registration of a gauge of a module.
class GaugeInstance {
public:
    int id() const { return id_; }
    GaugeModule& module() const { return *module_; }
    std::uint32_t header() const { return header_; }
    // The host's latest callback result per element address.
    std::optional<double> last_result(std::uint32_t element) const;

private:
    friend class Host;
    friend class UpdateCycle;
    int id_ = 0;
    GaugeModule* module_ = nullptr;
    std::uint32_t header_ = 0;
    std::vector<std::pair<std::uint32_t, double>> results_;
    std::uint64_t cycles_ = 0;   // update cycles begun
    // Read at add_instance(): the gauge callback, the mouse-area list and,
    // per element in drawing order, its address, kind, update callback and
    // failure list.
    std::uint32_t callback_ = 0;
    std::uint32_t mouse_rects_ = 0;
    struct Slot {
        std::uint32_t address;
        std::uint32_t kind;
        std::uint32_t update;
        std::string name;   // for faults: "update callback of element 2"
        std::vector<gauge::FailureRecord> failures;
        FailureState failed;   // as of failure_generation_
    };
    std::vector<Slot> slots_;
    // The slots whose update callback a cycle calls, in order.
    std::vector<std::size_t> callbacks_;
    // Failures: the host's failure set the slots' states were worked out
    // for, whether any slot is failed, and then the callbacks a cycle calls
    // (callbacks_ without the frozen ones).
    std::uint64_t failure_generation_ = 0;
    bool failed_ = false;
    std::vector<std::size_t> live_callbacks_;
    // The pointer: where the last action happened (none before the first,
    // or once it left the gauge), and the area a press gave it to until
    // that button's release.
    std::optional<gauge::Point> pointer_;
    std::optional<std::size_t> held_;
    std::uint32_t held_release_ = 0;
    void set_result(std::uint32_t element, double value);
};

class Host {
public:
    static Result<std::unique_ptr<Host>> create(HostOptions options = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    emu::Machine& machine() { return *machine_; }
    win::ModuleTable& modules() { return *modules_; }
    const win::ModuleTable& modules() const { return *modules_; }
    TokenStore& tokens() { return tokens_; }
    trace::Trace& trace() { return trace_; }
    const HostOptions& options() const { return options_; }
    // The panel-services table in guest memory.
    std::uint32_t panel_services() const { return panels_; }

    // ---- module life
    // Maps the file and runs its entry point with process attach; finds
    // Linkage and ImportTable and reads the gauge table.
    Result<GaugeModule*> load_module(const std::filesystem::path& path);
    // The same from bytes in memory, under a file name.
    Result<GaugeModule*> load_module(std::string name, std::vector<std::uint8_t> bytes);
    // Writes the panel-services table address into ImportTable entry 0.
    Result<void> write_import_table(GaugeModule& module);
    Result<void> module_init(GaugeModule& module);
    Result<void> module_deinit(GaugeModule& module);
    // Gives back the host's reference (process detach and unmap at zero).
    Result<void> unload_module(GaugeModule& module);

    // ---- gauge instances
    Result<GaugeInstance*> add_instance(GaugeModule& module, std::size_t gauge_index = 0);
    // Calls the gauge callback with (header, code, extra).
    Result<void> send(GaugeInstance& gauge, std::uint32_t code, std::uint32_t extra = 0);
    // Stores each element's source token value into its record.
    Result<void> refresh_sources(GaugeInstance& gauge);
    Result<void> refresh_source(GaugeInstance& gauge, std::size_t element);
    // Calls one element's update callback (index in drawing order); the
    // element's result, or nullopt when it has none.
    Result<std::optional<double>> call_update(GaugeInstance& gauge, std::size_t element);
    // One update cycle: pre-update (6), refresh every source, every update
    // callback in drawing order, pre-draw (10).
    Result<void> update_cycle(GaugeInstance& gauge);
    // Number of elements in drawing order.
    std::size_t element_count(const GaugeInstance& gauge) const;

    // ---- the pointer (pointer.cpp; the rules are those of <gauge/records.h>)
    // One action (a MouseFlag bit, not leave, which the host sends itself)
    // at a point in gauge pixels: the areas the pointer left are told, the
    // area that takes the action calls its click handler in the guest (a
    // fault is an error, as any guest fault) and posts its event, which the
    // events table applies to the tokens. No area taking it is no error.
    Result<PointerOutcome> pointer(GaugeInstance& gauge, std::uint32_t action, gauge::Point at);
    // The pointer left the gauge: the areas it was in are told leave, and
    // no area holds it any more.
    Result<std::vector<Dispatch>> pointer_gone(GaugeInstance& gauge);
    // The cursor over a point (a MouseCursor the host knows).
    Result<std::int32_t> cursor_at(const GaugeInstance& gauge, gauge::Point at) const;
    // What posted events do to the tokens (empty: nothing).
    EventTable& events() { return events_; }
    const EventTable& events() const { return events_; }

    // ---- failures (every gauge of the host)
    // Switches a key on or off; a change is traced as coming from `source`.
    void set_failure(std::uint32_t key, bool on, trace::FailureSource source);
    const std::set<std::uint32_t>& failures() const { return failures_; }
    // Every failure key the elements of the host's gauge instances name.
    std::set<std::uint32_t> failure_keys() const;

    // ---- reading guest records
    Result<ElementTree> elements(const GaugeInstance& gauge) const;
    Result<GaugeView> gauge_view(std::uint32_t header) const;
    // The element tree below a gauge header, in drawing order (no instance:
    // no callback results).
    Result<ElementTree> read_tree(std::uint32_t header) const;
    Result<double> read_double(std::uint32_t address) const;
    Result<std::uint32_t> read_u32(std::uint32_t address) const;
    // The address of a module's export (by name), 0 when missing.
    std::uint32_t export_address(const GaugeModule& module, std::string_view name) const;

    // ---- another holder of a library, as a second module would
    std::uint32_t load_library(std::string_view name) { return modules_->load_library(name); }
    bool free_library(std::uint32_t handle) { return modules_->free_library(handle); }
    Result<void> thread_attach() { return modules_->notify_threads(win::kDllThreadAttach); }
    Result<void> thread_detach() { return modules_->notify_threads(win::kDllThreadDetach); }

    // Traces an "entry" event whenever guest code reaches this export of the
    // library, now and whenever the library is loaded later.
    void watch_export(std::string library, std::string name);
    // The one rule for guest writes: module code may write the stack and
    // its own module's writable sections, but not ImportTable, which the
    // host writes and module code only reads. Nothing when the write keeps
    // to it.
    enum class WriteViolation { outside, import_table };
    std::optional<WriteViolation> judge_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size) const;
    // Traces a "write_outside" event for every guest write that breaks the
    // rule above. Slows emulation.
    void check_writes(bool on);
    // The source line of the instruction at `pc`, when it lies in a loaded
    // module with debug information and the host names source lines
    // (HostOptions::source_lines).
    std::optional<emu::SourceLine> source_line(std::uint32_t pc) const;
    // The flight time the next update cycles run at (a replayed flight),
    // carried by their trace events; nothing outside a flight.
    void set_flight_time(std::optional<double> seconds) { flight_time_ = seconds; }

    // The whole life of gauge 0 of a loaded module, as the list at the top
    // of this file: import table, init hook, pre-initialise, `cycles`
    // update cycles, pre-kill, deinit hook, unload. Returns the element tree
    // as it stood after the last update cycle.
    Result<ElementTree> run_life(GaugeModule& module, int cycles);


private:
    explicit Host(HostOptions options) : options_(std::move(options)) {}
    Result<void> init();
    Result<void> check_instance(const GaugeInstance& gauge) const;
    Result<void> fault(const emu::Fault& fault);
    Result<GaugeModule*> adopt(Result<std::shared_ptr<const win::Module>> loaded);
    void arm_watches(const win::Module& module);
    void disarm_watches(const win::Module& module);
    void on_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size);
    emu::WriteScope write_scope(std::uint32_t pc) const;
    Result<void> refresh_all_once(GaugeInstance& gauge, bool& done);
    // Works the slots' failure states out again when the failure set changed.
    void apply_failures(GaugeInstance& gauge) const;
    void refresh_failures(GaugeInstance& gauge) const {
        if (gauge.failure_generation_ != failure_generation_) apply_failures(gauge);
    }
    // The mouse-area list as it lies in guest memory now; a record fault is
    // an error.
    Result<std::vector<records::WalkedMouseRect>> mouse_areas(const GaugeInstance& gauge) const;
    // A pointer event for the trace, when it wants one.
    void trace_pointer(const GaugeInstance& gauge, std::uint32_t action, gauge::Point at, std::optional<std::size_t> area);
    Result<Dispatch> dispatch(GaugeInstance& gauge, const records::WalkedMouseRect& area, std::size_t index,
                              std::uint32_t action, gauge::Point at);
    friend class UpdateCycle;

    HostOptions options_;
    std::unique_ptr<emu::Machine> machine_;
    trace::Trace trace_;
    std::unique_ptr<win::ModuleTable> modules_;
    TokenStore tokens_;
    std::uint32_t panels_ = 0;
    std::vector<std::unique_ptr<GaugeModule>> gauge_modules_;
    std::vector<std::unique_ptr<GaugeInstance>> instances_;
    struct Watch {
        std::string library, name;
        std::uint32_t base = 0;    // where the watch is set, 0 when not
        int id = 0;
    };
    std::vector<Watch> watches_;
    int write_watch_ = 0;   // check_writes' watcher, 0 when off
    EventTable events_;
    std::set<std::uint32_t> failures_;     // the failure keys switched on
    std::uint64_t failure_generation_ = 0; // counts the changes of failures_
    std::optional<double> flight_time_;
};

}  // namespace panelhost::panel
