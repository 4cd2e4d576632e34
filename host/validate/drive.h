// Driving a module through the panel host for the validator: one host per
// scenario, its trace recorded with the step that produced each event, and
// every fault, refused step and stray write filed under the test that
// names it.
#pragma once

#include "coverage/feed.h"
#include "panel/host.h"
#include "trace/trace.h"
#include "validate/check.h"
#include "validate/subject.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace panelhost::validate {


// What a module did wrong, filed by kind. Each kind is reported by one
// test, so one fault is named once.
struct Observations {
    std::vector<Finding> budget;       // a call ran out of instructions
    std::vector<Finding> convention;   // stack, callee-saved registers, x87 stack
    std::vector<Finding> writes;       // writes outside the module's writable data and the stack
    std::vector<Finding> access;       // other invalid accesses and instructions
    std::vector<Finding> panel;        // panel-services entries the host does not implement
    std::vector<Finding> imports;      // imports the host does not provide (read from the file)
    std::vector<Finding> steps;        // host steps refused for another reason
    std::vector<Finding> references;   // library references or modules left behind
    std::vector<Finding> draw_flags;   // bits outside the known set
    std::vector<Finding> instructions; // privileged or kernel-entry instructions, misaligned SSE, interrupts
    std::vector<Finding> handles;      // handles of unloaded libraries used, a module freeing itself
    std::vector<Finding> import_table; // module code writing the host's ImportTable
    std::vector<Finding> other;        // per-test findings
    std::vector<std::string> notes;    // context for the findings

    // How far the scenario took the module: loaded (process attach); ready
    // (ImportTable written, module-initialise hook returned, an instance of
    // its gauge registered). Tests that need a running module build on these.
    bool attached = false;
    bool ready = false;
    std::vector<std::uint32_t> tokens; // the tokens the gauge was seen to read
    std::size_t areas = 0;             // mouse areas exercised
    std::size_t keys = 0;              // failure keys switched

    // Any fault or refused step so far.
    bool faulted() const;
    std::size_t fault_count() const;
};

// Reports every fault and refused step (all kinds but references, draw flags
// and other).
void report_faults(const Observations& o, Check& check);

class Drive;

// A gauge's own size in pixels: its background bitmap's (what a whole-gauge
// mouse area covers); 256 x 256 when that cannot be read.
gauge::Point gauge_size(Drive& drive, const panel::GaugeInstance& gauge);

// The tokens a gauge reads: the sources of its elements and the module
// variables its callbacks had the host refresh (entry 40), in the order
// first seen, after the recorded steps so far.
std::vector<std::uint32_t> tokens_read(Drive& drive, panel::GaugeInstance& gauge);

// Records the host's trace, labelled with the step that caused each event.
// Bounded: a module calling a system call in a loop must not grow the
// validator's memory. Faults and errors (what the findings are made of)
// are kept up to their own bound; other events only up to theirs. The
// validator's own pointer actions and failure switches (category input)
// are not kept: it knows them, and thousands of them would crowd out the
// module's events within the bound.
class Recorder final : public trace::Sink {
public:
    static constexpr std::size_t kMaxRoutine = 20'000;
    static constexpr std::size_t kMaxNews = 2'000;
    trace::EventSet wants() const override {
        using trace::Category, trace::EventSet;
        return EventSet::of(Category::life) | EventSet::of(Category::system) | EventSet::of(Category::panel) |
               EventSet::of(Category::watch) | EventSet::of(Category::fault) | EventSet::of(Category::error);
    }
    void write(const trace::Record& record) override;
    void begin(std::string step) { step_ = std::move(step); }
    std::size_t dropped() const { return dropped_; }
    struct Entry {
        std::string step;
        trace::Event event;
    };
    // A deque: events arrive one by one into the thousands, and growing
    // never moves the ones kept (a vector's doubling copied them all and
    // took fresh pages from the system each time).
    const std::deque<Entry>& events() const { return events_; }
    std::size_t size() const { return events_.size(); }

private:
    std::string step_;
    std::deque<Entry> events_;
    std::size_t routine_ = 0, news_ = 0, dropped_ = 0;
};

// One host with one module file, driven step by step.
class Drive {
public:
    // `scenario` prefixes every finding ("sound library absent").
    // `relocate`: load every image away from its preferred base. Null when
    // the host cannot start, the error filed as a step of `out`.
    // The subject keeps that error as panelhost's own failure.
    static std::unique_ptr<Drive> open(Subject& subject, std::shared_ptr<const win::LibraryFolder> libraries,
                                       std::string scenario, Observations& out, bool relocate = false);
    ~Drive();

    panel::Host& host() { return *host_; }
    panel::GaugeModule* module() { return module_; }

    // Runs one host step under a label; a failure is filed by the faults it
    // traced (or, without any, as a refused step). True when it succeeded.
    bool step(const std::string& label, const std::function<Result<void>()>& action);

    // Loads the module (process attach). False when refused.
    bool attach();
    // The standard beginning of a life: load (process attach), write
    // ImportTable, the module-initialise hook. False when any failed.
    bool load();
    // Adds an instance of the module's gauge; nullptr when refused.
    panel::GaugeInstance* add_instance();
    // The end: module-deinitialise hook, unload (process detach); then,
    // unless this drive met a fault, checks that nothing is left loaded.
    void unload();

    // Library reference counts, every loaded module but the gauge module.
    std::map<std::string, std::uint32_t> library_refs() const;
    // Files under `references` each library whose count differs from
    // `before` (unless this drive met a fault).
    void compare_refs(const std::map<std::string, std::uint32_t>& before, const std::string& when);
    // Files under `draw_flags` every element whose draw flags have bits
    // outside the known set.
    void check_draw_flags(panel::GaugeInstance& gauge, const std::string& when);

    const std::string& scenario() const { return scenario_; }
    const Recorder& recorder() const { return recorder_; }
    // The labels of the last kStepsKept steps, in order: what led to a
    // fault. (A flight's drive takes one step a cycle, millions of them.)
    static constexpr std::size_t kStepsKept = 8;
    const std::deque<std::string>& steps() const { return steps_; }
    Observations& out() { return out_; }

private:
    Drive(const Subject& subject, std::string scenario, Observations& out)
        : subject_(subject), scenario_(std::move(scenario)), out_(out), faults_at_open_(out.fault_count()) {}
    // Reference accounting means something only for lives that ran cleanly:
    // after a fault the module never got to give its references back.
    bool faulted_here() const { return out_.fault_count() != faults_at_open_; }
    void file_events(std::size_t from, std::size_t strays_from, std::size_t import_writes_from, const std::string& label,
                     const std::string* error);
    // Every guest write, judged by the host's rule (panel::Host::judge_write).
    void on_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size);
    struct StrayWrite {
        std::uint32_t pc, address, size;
        // A module pc or address lay in, unmapped before the write was filed
        // (an entry point that failed its process attach): an index into
        // gone_. -1: looked up when filed.
        int pc_in = -1, address_in = -1;
    };
    // A module unmapped while writes in it were still to be filed.
    struct GoneModule {
        std::string name;
        std::uint32_t handle;
        std::shared_ptr<const pe::Image> image;
    };
    void module_unmapped(const win::Module& module);
    // "faulty.gau+0x3058, .rdata, read-only", "faulty.gau+0x10, headers",
    // "host data", "unmapped"; `in` as StrayWrite has it.
    std::string place(std::uint32_t address, int in) const;
    // The instruction at `pc` as every fault names its place (emu::code_location):
    // "faulty.gau+0x101c (.text, 0x6d54101c) in LampCallback at gauge.cpp:11".
    std::string code_place(std::uint32_t pc, int in) const;
    std::optional<emu::SourceLine> source_line(std::uint32_t pc, int in) const;

    const Subject& subject_;
    std::string scenario_;
    Observations& out_;
    std::size_t faults_at_open_;
    Recorder recorder_;                      // outlives the host, which writes to it
    std::deque<std::string> steps_;
    // A loop that writes where it must not is one finding per write up to
    // kMaxWritesKept of each kind; later ones are only counted.
    static constexpr std::size_t kMaxWritesKept = 1'000;
    std::vector<StrayWrite> strays_;
    std::vector<StrayWrite> import_writes_;
    std::size_t strays_filed_ = 0, import_writes_filed_ = 0;
    std::uint64_t strays_unkept_ = 0, import_writes_unkept_ = 0;   // not yet filed
    std::vector<GoneModule> gone_;
    std::unique_ptr<panel::Host> host_;
    std::unique_ptr<coverage::Feed> coverage_;   // with --coverage; goes before the host
    int write_watch_ = 0;
    panel::GaugeModule* module_ = nullptr;
};

}  // namespace panelhost::validate
