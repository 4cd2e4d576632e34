/*
 * Runs the module under test in a panel host and turns what happens into findings in an
 * Observations. Drive::open() creates the host, attaches a Recorder to its trace, and watches
 * every guest write and module unmapping. Each step() runs one action, marks where its trace
 * events and judged writes begin, and then file_events() files that step's faults, refused calls
 * and stray writes into the matching buckets. Writes into a module that is later unmapped are tied
 * to a kept copy of its name, handle and image, so they can still be placed. The usual order is
 * open(), load(), then add_instance() for each gauge, then unload(); the destructor removes the
 * watch and the recorder.
 */
#include "validate/drive.h"

#include "render/module_bitmaps.h"

#include "base/hex.h"

#include <gauge/records.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace panelhost::validate {
namespace {

// Each bucket's findings are errors; this form carries no fault.
void add(std::vector<Finding>& to, std::string what) { to.push_back({Severity::error, std::move(what), std::nullopt}); }
void add(std::vector<Finding>& to, std::string what, const emu::Fault& fault) {
    // The source line comes from the fault, so the finding points at the faulting instruction.
    to.push_back({.severity = Severity::error, .message = std::move(what), .fault = fault, .source = fault.source});
}
// A finding about an instruction: what makes it one root cause with
// others (Finding::cause) and the instruction's source line.
void add_cause(std::vector<Finding>& to, std::string what, std::string cause, std::optional<emu::SourceLine> source) {
    to.push_back({.severity = Severity::error, .message = std::move(what), .cause = std::move(cause),
                  .source = std::move(source)});
}

}  // namespace

bool Observations::faulted() const { return fault_count() > 0; }

// Ten buckets count. The references and draw_flags buckets do not, so leftover references or
// unknown draw flags alone do not make a run faulted.
std::size_t Observations::fault_count() const {
    return budget.size() + convention.size() + writes.size() + access.size() + panel.size() + imports.size() +
           steps.size() + instructions.size() + handles.size() + import_table.size();
}

void Recorder::write(const trace::Record& record) {
    const trace::Category category = trace::category(record.event);
    // Fault and error events share one cap and all others share another, so a flood of routine
    // events cannot push out the faults.
    const bool news = category == trace::Category::fault || category == trace::Category::error;
    std::size_t& kept = news ? news_ : routine_;
    if (kept >= (news ? kMaxNews : kMaxRoutine)) {
        ++dropped_;
        return;
    }
    ++kept;
    // Each kept event is tagged with the current step, so file_events() can pick out what one step
    // produced.
    events_.push_back({step_, record.event});
}

void report_faults(const Observations& o, Check& check) {
    // Steps come first: a Check keeps only its first few findings, so the order decides which are
    // shown.
    for (const auto* bucket : {&o.steps, &o.budget, &o.convention, &o.writes, &o.access, &o.panel, &o.imports,
                               &o.instructions, &o.handles, &o.import_table})
        report(*bucket, check);
}

gauge::Point gauge_size(Drive& drive, const panel::GaugeInstance& gauge) {
    constexpr gauge::Point kFallback{256, 256};
    auto tree = drive.host().elements(gauge);
    // 256 by 256 is used when the element tree cannot be read or is empty, or when the first
    // element's bitmap resource is not found; otherwise the first element's bitmap size is the
    // gauge size.
    if (!tree || tree->elements.empty()) return kFallback;
    render::ModuleBitmaps bitmaps(gauge.module().image());
    auto root = bitmaps.get(tree->elements.front().resource_id);
    if (!root) return kFallback;
    return {(*root)->width, (*root)->height};
}

std::vector<std::uint32_t> tokens_read(Drive& drive, panel::GaugeInstance& gauge) {
    std::vector<std::uint32_t> tokens;
    auto note = [&](std::uint32_t t) {
        // Token 0 is skipped and repeats are ignored, so the list holds each token once, in
        // first-seen order: element sources first, then look-ups in the recorded events.
        if (t != 0 && std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    };
    if (auto tree = drive.host().elements(gauge))
        for (const panel::ElementView& e : tree->elements)
            if (e.has_source) note(e.source_token);
    for (const auto& [step, e] : drive.recorder().events())
        if (const auto* look_up = std::get_if<trace::PanelService>(&e)) note(look_up->token);
    return tokens;
}

std::unique_ptr<Drive> Drive::open(Subject& subject, std::shared_ptr<const win::LibraryFolder> libraries,
                                   std::string scenario, Observations& out, bool relocate) {
    std::unique_ptr<Drive> d(new Drive(subject, std::move(scenario), out));
    auto host = panel::Host::create({.libraries = std::move(libraries), .budget = subject.options.budget,
                                     .timeout = subject.options.timeout, .relocate_all = relocate,
                                     .source_lines = subject.sources});
    if (!host) {
        add(out.steps, "cannot start the panel host: " + host.error().message);
        // Only the first host failure is kept on the subject; each drive still files its own
        // finding.
        if (!subject.host_failure) subject.host_failure = Error(ErrorKind::internal, "cannot start the panel host: " + host.error().message);
        return nullptr;
    }
    d->host_ = std::move(*host);
    // The recorder is attached before anything runs, so the first load's events are recorded.
    d->host_->trace().attach(&d->recorder_);
    // The module runs from the bytes the file tests read, under its file
    // name: its code is the file's. Libraries made in memory have none.
    const std::filesystem::path file = subject.module;
    const ModuleFile file_of = [file](const win::Module& m) {
        // Only a module whose name equals the subject file's name maps to that file; others keep
        // their own path.
        return m.name == file.filename().string() ? file : m.path;
    };
    if (subject.options.coverage)
        d->coverage_ = std::make_unique<coverage::Feed>(*subject.options.coverage, d->host_->machine(),
                                                        d->host_->modules(), file_of);
    // Every guest write, judged by the host's one rule for writes.
    Drive* self = d.get();
    // self points at the heap-allocated Drive, whose address stays fixed while the unique_ptr owns
    // it; the watch is removed in the destructor.
    d->write_watch_ = d->host_->machine().add_write_watch(
        [self](std::uint32_t pc, std::uint32_t address, std::uint32_t size) { self->on_write(pc, address, size); });
    // A module that failed its attach is unmapped before the step's writes
    // are filed: where they lay in it is kept as it goes.
    d->host_->modules().on_unmap([self](const win::Module& m) { self->module_unmapped(m); });
    if (subject.options.follower) subject.options.follower->started(*d->host_, file_of);
    return d;
}

Drive::~Drive() {
    if (!host_) return;
    // The follower is told before the watch and recorder go, while the host is still whole.
    if (subject_.options.follower) subject_.options.follower->ending(*host_);
    host_->machine().remove_write_watch(write_watch_);
    host_->trace().detach(&recorder_);
}

void Drive::on_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size) {
    const auto violation = host_->judge_write(pc, address, size);
    if (!violation) return;
    // Import-table writes and other stray writes are kept and reported apart.
    const bool import_table = *violation == panel::Host::WriteViolation::import_table;
    std::vector<StrayWrite>& writes = import_table ? import_writes_ : strays_;
    // Past kMaxWritesKept writes in one step, a write is only counted; file_events() reports the
    // count.
    if (writes.size() - (import_table ? import_writes_filed_ : strays_filed_) < kMaxWritesKept)
        writes.push_back({pc, address, size});
    else
        ++(import_table ? import_writes_unkept_ : strays_unkept_);
}

// Only the module and the writes: it may run as the host ends.
void Drive::module_unmapped(const win::Module& module) {
    // Unsigned subtraction makes this a single range check: with handle 0x10000000 and size
    // 0x5000, address 0x0FFFFFFF gives 0xFFFFFFFF, which is not below the size.
    const auto inside = [&](std::uint32_t address) { return address - module.handle < module.size; };
    // The position this module will take in gone_ if any write refers to it.
    const int index = static_cast<int>(gone_.size());
    bool kept = false;
    for (auto* writes : {&strays_, &import_writes_}) {
        const std::size_t filed = writes == &strays_ ? strays_filed_ : import_writes_filed_;
        for (std::size_t i = filed; i < writes->size(); ++i) {
            StrayWrite& w = (*writes)[i];
            for (auto [address, in] : {std::pair{w.pc, &w.pc_in}, std::pair{w.address, &w.address_in}}) {
                // A write already tied to an unmapped module keeps that tie, and only addresses
                // inside this module are tied to it.
                if (*in >= 0 || !inside(address)) continue;
                *in = index;
                kept = true;
            }
        }
    }
    // A module is kept only when some unfiled write lies in it, so gone_ grows only with modules
    // that findings name.
    if (kept) gone_.push_back({module.name, module.handle, module.image});
}

bool Drive::step(const std::string& label, const std::function<Result<void>()>& action) {
    // The current ends of the recorder and write lists mark where this step's own events and
    // writes begin.
    const std::size_t from = recorder_.size(), strays_from = strays_.size(), import_writes_from = import_writes_.size();
    strays_unkept_ = import_writes_unkept_ = 0;   // like the writes listed before the step, not its own
    recorder_.begin(label);
    // Only the last kStepsKept labels are kept; the oldest is dropped first.
    if (steps_.size() == kStepsKept) steps_.pop_front();
    steps_.push_back(label);
    Result<void> r = action();
    const std::string message = r ? std::string() : r.error().message;
    // The error message goes along only when the action failed, and is used only if no event
    // explains the failure.
    file_events(from, strays_from, import_writes_from, label, r ? nullptr : &message);
    return r.has_value();
}

void Drive::file_events(std::size_t from, std::size_t strays_from, std::size_t import_writes_from, const std::string& label,
                        const std::string* error) {
    using emu::FaultKind;
    const std::string where = fmt::format("{}, {}", scenario_, label);
    // Past the bound, the count comes first: a report shows a test's first
    // findings, and this one says how many the listed ones stand for.
    if (import_writes_unkept_ > 0)
        add(out_.import_table, fmt::format("{}: {} writes into ImportTable, the first {} listed one by one", where,
                                           import_writes_.size() - import_writes_from +
                                               std::exchange(import_writes_unkept_, 0),
                                           import_writes_.size() - import_writes_from));
    for (std::size_t i = import_writes_from; i < import_writes_.size(); ++i) {
        const StrayWrite& w = import_writes_[i];
        // The cause names the instruction, so the same instruction writing again is one root
        // cause.
        add_cause(out_.import_table,
                  fmt::format("{}: the instruction at {} wrote {} bytes at {:#x}, into ImportTable, "
                              "which the host writes and module code only reads",
                              where, code_place(w.pc, w.pc_in), w.size, w.address),
                  fmt::format("import table write at {}", place(w.pc, w.pc_in)), source_line(w.pc, w.pc_in));
    }
    import_writes_.clear();   // filed: what the next step files starts afresh
    import_writes_filed_ = 0;
    bool explained = false;
    bool panel_error = false;            // a host stop that follows it says the same
    // A write fault at a stray write's address says the same as the stray.
    auto stray_at = [&](std::uint32_t a) {
        for (std::size_t i = strays_from; i < strays_.size(); ++i)
            if (strays_[i].address == a) return true;
        return false;
    };
    // The write fault a stray write ended in, if any: the finding carries
    // it (the instruction, the registers).
    const auto& events = recorder_.events();
    // Needs both the address and the pc to match, so a stray write carries only the fault it
    // caused itself.
    auto write_fault_at = [&](const StrayWrite& w) -> const emu::Fault* {
        for (std::size_t i = from; i < events.size(); ++i)
            if (const auto* f = std::get_if<trace::FaultEvent>(&events[i].event))
                if ((f->fault.kind == FaultKind::write_unmapped || f->fault.kind == FaultKind::write_protected) &&
                    f->fault.address == w.address && f->fault.pc == w.pc)
                    return &f->fault;
        return nullptr;
    };
    if (strays_unkept_ > 0)
        add(out_.writes, fmt::format("{}: {} writes outside its module's writable data and the stack, the first {} "
                                     "listed one by one",
                                     where, strays_.size() - strays_from + std::exchange(strays_unkept_, 0),
                                     strays_.size() - strays_from));
    for (std::size_t i = strays_from; i < strays_.size(); ++i) {
        const StrayWrite& w = strays_[i];
        const std::string target = place(w.address, w.address_in);
        // With a matching fault, the finding carries it and takes its source line; otherwise the
        // source line comes from the writing instruction.
        const emu::Fault* fault = write_fault_at(w);
        out_.writes.push_back(
            {.severity = Severity::error,
             .message = fmt::format("{}: the instruction at {} wrote {} bytes at {:#x} ({}), outside its module's "
                                    "writable data and the stack",
                                    where, code_place(w.pc, w.pc_in), w.size, w.address, target),
             .fault = fault ? std::optional<emu::Fault>(*fault) : std::nullopt,
             .cause = fmt::format("stray write at {} on {}", place(w.pc, w.pc_in), target),
             .source = fault ? fault->source : source_line(w.pc, w.pc_in)});
    }
    for (std::size_t i = from; i < events.size(); ++i) {
        const trace::Event& e = events[i].event;
        if (const auto* f = std::get_if<trace::FaultEvent>(&e)) {
            // Any fault, or any listed error event below, accounts for a failed step, so the
            // step's bare error message is not filed again.
            explained = true;
            const emu::Fault& fault = f->fault;
            const std::string what = fmt::format("{}: {}", where, fault.message());
            switch (fault.kind) {
            case FaultKind::budget_exceeded:
            case FaultKind::timeout:
            case FaultKind::syscall_limit: add(out_.budget, what, fault); break;
            case FaultKind::stack_unbalanced:
            case FaultKind::register_clobbered:
            case FaultKind::fpu_stack:
            case FaultKind::bad_return: add(out_.convention, what, fault); break;
            case FaultKind::privileged_instruction:
            case FaultKind::misaligned_access:
            case FaultKind::interrupt: add(out_.instructions, what, fault); break;
            case FaultKind::write_unmapped:
            case FaultKind::write_protected:
                // A write fault at a stray write's address is already reported by the stray-write
                // finding above.
                if (!stray_at(fault.address)) add(out_.writes, what, fault);
                break;
            case FaultKind::host_stop:
                // A host stop is skipped only after an unknown panel-service call earlier in the
                // same step, which already says why it stopped.
                if (!panel_error) add(out_.steps, what, fault);
                break;
            // Fault kinds not listed above count as memory-access faults.
            default: add(out_.access, what, fault); break;
            }
        } else if (const auto* p = std::get_if<trace::UnknownPanelService>(&e)) {
            explained = panel_error = true;
            // The caller is named by its module text when known, otherwise by its address as eight
            // hex digits.
            add(out_.panel, fmt::format("{}: the module called entry {} of the panel-services table from {}; the host "
                                        "implements only entry {}, the variable look-up",
                                        where, p->entry, p->caller_module ? p->caller_module->bytes : hex(p->caller.value, 8),
                                        gauge::kPanelServiceLookupVar));
        } else if (const auto* u = std::get_if<trace::UnloadedHandle>(&e)) {
            explained = true;
            add(out_.handles, fmt::format("{}: {} was given the handle {} of a library that had been unloaded", where,
                                          trace::to_string(u->call), hex(u->handle.value, 8)));
        } else if (const auto* self = std::get_if<trace::SelfFree>(&e)) {
            explained = true;
            add(out_.handles, fmt::format("{}: code of {} freed its own module (handle {}); the host releases it once "
                                          "the call has returned, Windows would unmap the code as it runs",
                                          where, self->name.bytes, hex(self->handle.value, 8)));
        } else if (const auto* imp = std::get_if<trace::UnsupportedImport>(&e)) {
            // Named by life/imports from the file; here it says why nothing ran.
            explained = true;
            add(out_.steps, fmt::format("{}: the host cannot load the module: it imports {}!{}, which the host does "
                                        "not provide",
                                        where, imp->dll.bytes, imp->name.bytes));
        }
        // Other errors (a library that cannot be loaded, say) are the host's
        // news, not the module's fault.
    }
    // A failed step with no fault or error event behind it is still reported, by the failure's own
    // message.
    if (error != nullptr && !explained) add(out_.steps, fmt::format("{}: {}", where, *error));
    // Filed: the next step starts from an empty list, with indices starting again at 0.
    strays_.clear();
    strays_filed_ = 0;
}

std::string Drive::place(std::uint32_t address, int in) const {
    const auto in_module = [&](const std::string& name, const pe::Image& image, std::uint32_t handle) {
        // Places are given as module+rva and section. An rva in no section is in the headers, and
        // a section neither writable nor executable is marked read-only; rva 0x1234 gives
        // "name+0x1234, " followed by the section name.
        const std::uint32_t rva = address - handle;
        const pe::Section* s = image.section_at(rva);
        if (!s) return fmt::format("{}+{:#x}, headers", name, rva);
        return fmt::format("{}+{:#x}, {}{}", name, rva, s->name, s->writable() || s->executable() ? "" : ", read-only");
    };
    if (in >= 0) return in_module(gone_[in].name, *gone_[in].image, gone_[in].handle);
    if (const win::Module* m = host_->modules().containing(address)) return in_module(m->name, *m->image, m->handle);
    const std::string region = host_->machine().region_name(address);
    // Outside every module, the machine's name for the region is used, and "unmapped" when it has
    // none.
    return region.empty() ? "unmapped" : region;
}

std::optional<emu::SourceLine> Drive::source_line(std::uint32_t pc, int in) const {
    if (in < 0) return host_->source_line(pc);
    // In a module unmapped since: from the image kept.
    const GoneModule& gone = gone_[in];
    // An unmapped module has a source line only if source lines were given and its name maps to a
    // source file.
    if (!subject_.sources) return std::nullopt;
    const auto file = subject_.sources->file_of(gone.name, {});
    if (file.empty()) return std::nullopt;
    return subject_.sources->find(file, *gone.image, pc - gone.handle);
}

std::string Drive::code_place(std::uint32_t pc, int in) const {
    if (in < 0) return emu::code_location(host_->modules().place(pc), pc, source_line(pc, in));
    // In a module unmapped since: its place as the module table gave it, from the image kept.
    const GoneModule& gone = gone_[in];
    // Built the way the module table would build it, but from the kept image, because the module
    // is no longer in the table.
    emu::Place at{.module = gone.name, .rva = pc - gone.handle};
    if (const pe::Section* s = gone.image->section_at(at.rva)) at.section = s->name;
    return emu::code_location(at, pc, source_line(pc, in));
}

bool Drive::attach() {
    return step("loading the module (process attach)", [&]() -> Result<void> {
        // The bytes the file tests read, not the file again: what is
        // checked is what runs, even if the file changes meanwhile.
        const auto file = subject_.image->file();
        // Loaded under the file's name, so the host and the coverage feed match it to the subject.
        auto loaded = host_->load_module(subject_.module.filename().string(),
                                         std::vector<std::uint8_t>(file.begin(), file.end()));
        if (!loaded) return std::unexpected(loaded.error());
        module_ = *loaded;
        return {};
    });
}

bool Drive::load() {
    // The steps short-circuit: the import table is not written if attach fails, and the init hook
    // does not run if the table write fails.
    return attach() && step("writing ImportTable", [&] { return host_->write_import_table(*module_); }) &&
           step("module-initialise hook", [&] { return host_->module_init(*module_); });
}

panel::GaugeInstance* Drive::add_instance() {
    panel::GaugeInstance* gauge = nullptr;
    // On failure, step() files the error and the null result tells the caller no instance exists.
    step("registering a gauge instance", [&]() -> Result<void> {
        auto g = host_->add_instance(*module_);
        if (!g) return std::unexpected(g.error());
        gauge = *g;
        return {};
    });
    return gauge;
}

void Drive::unload() {
    if (module_ == nullptr) return;
    // Both steps run even if the deinit hook fails, so the module is always unloaded.
    step("module-deinitialise hook", [&] { return host_->module_deinit(*module_); });
    step("unloading the module (process detach)", [&] { return host_->unload_module(*module_); });
    module_ = nullptr;
    // Unless faulted_here() holds, each library still loaded is reported with its reference count.
    if (faulted_here()) return;
    for (const win::Module* m : host_->modules().modules())
        add(out_.references, fmt::format("{}: after the module was unloaded, {} is still loaded with {} reference(s)",
                                         scenario_, m->name, m->refs));
}

std::map<std::string, std::uint32_t> Drive::library_refs() const {
    std::map<std::string, std::uint32_t> refs;
    for (const win::Module* m : host_->modules().modules())
        if (module_ == nullptr || m->handle != module_->handle()) refs[m->name] = m->refs;
    return refs;
}

void Drive::compare_refs(const std::map<std::string, std::uint32_t>& before, const std::string& when) {
    if (faulted_here()) return;
    const auto after = library_refs();
    // A library missing from one side counts 0 references there.
    auto count = [](const std::map<std::string, std::uint32_t>& m, const std::string& name) -> std::uint32_t {
        auto it = m.find(name);
        return it == m.end() ? 0 : it->second;
    };
    std::map<std::string, bool> names;
    for (const auto& [n, r] : before) names[n] = true;
    for (const auto& [n, r] : after) names[n] = true;
    for (const auto& [name, unused] : names) {
        const std::uint32_t b = count(before, name), a = count(after, name);
        // Names from both sides are compared: before 1 and after 3 gives "took 2"; before 1 and
        // after 0 gives "gave back 1".
        if (a > b)
            add(out_.references, fmt::format("{}, {}: {} holds {} reference(s), {} before the life began: the module "
                                             "took {} it did not give back",
                                             scenario_, when, name, a, b, a - b));
        else if (a < b)
            add(out_.references, fmt::format("{}, {}: {} holds {} reference(s), {} before the life began: the module "
                                             "gave back {} it never took, which can unload the library from under "
                                             "its other holders",
                                             scenario_, when, name, a, b, b - a));
    }
}

void Drive::check_draw_flags(panel::GaugeInstance& gauge, const std::string& when) {
    auto tree = host_->elements(gauge);
    if (!tree) {
        // An unreadable tree goes to steps and nothing in it is checked.
        add(out_.steps, fmt::format("{}, {}: the element tree cannot be read: {}", scenario_, when, tree.error().message));
        return;
    }
    for (const panel::ElementView& e : tree->elements) {
        // Any bit outside kKnownDrawFlags is reported, with one finding per element that shows its
        // full flags and the unknown bits.
        const std::uint32_t unknown = e.draw_flags & ~gauge::kKnownDrawFlags;
        if (unknown != 0)
            add(out_.draw_flags, fmt::format("{}, {}: element {} ({:#x}) has draw flags {:#x}: bits {:#x} are none of "
                                             "the known 0x1, 0x2, 0x4, 0x80, 0x40000000",
                                             scenario_, when, e.index, e.address, e.draw_flags, unknown));
    }
}

}  // namespace panelhost::validate
