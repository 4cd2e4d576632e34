#include "validate/drive.h"

#include <gauge/records.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace panelhost::validate {
namespace {

void add(std::vector<Finding>& to, std::string what) { to.push_back({Severity::error, std::move(what)}); }

std::string str(const trace::Json& event, const char* field) {
    auto it = event.find(field);
    if (it == event.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::uint32_t address(const trace::Json& event, const char* field) {
    auto it = event.find(field);
    if (it == event.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint32_t>();
    if (it->is_string()) return static_cast<std::uint32_t>(std::strtoul(it->get<std::string>().c_str(), nullptr, 0));
    return 0;
}

}  // namespace

bool Observations::faulted() const { return fault_count() > 0; }

std::size_t Observations::fault_count() const {
    return budget.size() + convention.size() + writes.size() + access.size() + panel.size() + imports.size() +
           steps.size() + instructions.size() + handles.size() + import_table.size();
}

void Recorder::write(const trace::Json& event) {
    const std::string kind = event.value("event", "");
    const bool news = kind == "fault" || kind == "error";
    std::size_t& kept = news ? news_ : routine_;
    if (kept >= (news ? kMaxNews : kMaxRoutine)) {
        ++dropped_;
        return;
    }
    ++kept;
    events_.push_back({step_, event});
}

void report_faults(const Observations& o, Check& check) {
    for (const auto* bucket : {&o.steps, &o.budget, &o.convention, &o.writes, &o.access, &o.panel, &o.imports,
                               &o.instructions, &o.handles, &o.import_table})
        report(*bucket, check);
}

std::vector<std::uint32_t> tokens_read(Drive& drive, panel::GaugeInstance& gauge) {
    std::vector<std::uint32_t> tokens;
    auto note = [&](std::uint32_t t) {
        if (t != 0 && std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
    };
    if (auto tree = drive.host().elements(gauge))
        for (const panel::ElementView& e : tree->elements)
            if (e.has_source) note(e.source_token);
    for (const auto& [step, e] : drive.recorder().events())
        if (e.value("event", "") == "panel_service" && e.contains("token") && e["token"].is_number())
            note(e["token"].get<std::uint32_t>());
    return tokens;
}

std::string show(double v) {
    if (std::isnan(v)) return "nan";
    if (v == 0.0) return std::signbit(v) ? "-0" : "0";
    return fmt::format("{}", v);
}

Result<std::unique_ptr<Drive>> Drive::open(const Subject& subject, std::shared_ptr<const win::LibraryFolder> libraries,
                                           std::string scenario, Observations& out, bool relocate) {
    std::unique_ptr<Drive> d(new Drive(subject, std::move(scenario), out));
    auto host = panel::Host::create({.libraries = std::move(libraries), .budget = subject.options.budget,
                                     .timeout = subject.options.timeout, .relocate_all = relocate});
    if (!host) return fail("cannot start the panel host: " + host.error().message);
    d->host_ = std::move(*host);
    d->host_->trace().attach(&d->recorder_);
    // Stricter than the host's own write check, which lets any module write
    // any module's data: here a module's code may write only its own.
    Drive* self = d.get();
    d->host_->machine().set_write_watch(
        [self](std::uint32_t pc, std::uint32_t address, std::uint32_t size) { self->on_write(pc, address, size); });
    return d;
}

Drive::~Drive() {
    if (!host_) return;
    host_->machine().set_write_watch({});
    host_->trace().detach(&recorder_);
}

void Drive::on_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    // ImportTable is the host's: module code only reads it.
    if (module_ != nullptr && module_->loaded()) {
        const std::uint64_t table = module_->import_table();
        const std::uint64_t table_end = table + std::max<std::uint32_t>(module_->import_table_size(), 8);
        if (address < table_end && end > table) {
            import_writes_.push_back({pc, address, size});
            return;
        }
    }
    if (address >= emu::kStackBase && end <= std::uint64_t{emu::kStackBase} + emu::kStackSize) return;
    if (const win::Module* writer = host_->modules().containing(pc)) {
        for (const pe::Section& s : writer->image->sections()) {
            if (!s.writable()) continue;
            const std::uint64_t lo = std::uint64_t{writer->handle} + s.rva;
            if (address >= lo && end <= lo + std::max(s.virtual_size, s.raw_size)) return;
        }
    }
    strays_.push_back({pc, address, size});
}

bool Drive::step(const std::string& label, const std::function<Result<void>()>& action) {
    const std::size_t from = recorder_.size(), strays_from = strays_.size(), import_writes_from = import_writes_.size();
    recorder_.begin(label);
    steps_.push_back(label);
    Result<void> r = action();
    const std::string message = r ? std::string() : r.error().message;
    file_events(from, strays_from, import_writes_from, label, r ? nullptr : &message);
    return r.has_value();
}

void Drive::file_events(std::size_t from, std::size_t strays_from, std::size_t import_writes_from, const std::string& label,
                        const std::string* error) {
    using emu::FaultKind;
    auto is = [](const std::string& kind, FaultKind k) { return kind == emu::to_string(k); };
    const std::string where = fmt::format("{}, {}", scenario_, label);
    for (std::size_t i = import_writes_from; i < import_writes_.size(); ++i) {
        const StrayWrite& w = import_writes_[i];
        add(out_.import_table, fmt::format("{}: the instruction at {:#x} ({}) wrote {} bytes at {:#x}, into ImportTable, "
                                           "which the host writes and module code only reads",
                                           where, w.pc, place(w.pc), w.size, w.address));
    }
    bool explained = false;
    bool panel_error = false;            // a host stop that follows it says the same
    // A write fault at a stray write's address says the same as the stray.
    auto stray_at = [&](std::uint32_t a) {
        for (std::size_t i = strays_from; i < strays_.size(); ++i)
            if (strays_[i].address == a) return true;
        return false;
    };
    for (std::size_t i = strays_from; i < strays_.size(); ++i) {
        const StrayWrite& w = strays_[i];
        add(out_.writes, fmt::format("{}: the instruction at {:#x} ({}) wrote {} bytes at {:#x} ({}), outside its "
                                     "module's writable data and the stack",
                                     where, w.pc, place(w.pc), w.size, w.address, place(w.address)));
    }
    const auto& events = recorder_.events();
    for (std::size_t i = from; i < events.size(); ++i) {
        const trace::Json& e = events[i].event;
        const std::string name = str(e, "event");
        if (name == "fault") {
            explained = true;
            const std::string kind = str(e, "kind");
            const std::string what = fmt::format("{}: {}", where, str(e, "message"));
            if (is(kind, FaultKind::budget_exceeded) || is(kind, FaultKind::timeout) ||
                is(kind, FaultKind::syscall_limit))
                add(out_.budget, what);
            else if (is(kind, FaultKind::stack_unbalanced) || is(kind, FaultKind::register_clobbered) ||
                     is(kind, FaultKind::fpu_stack) || is(kind, FaultKind::bad_return))
                add(out_.convention, what);
            else if (is(kind, FaultKind::privileged_instruction) || is(kind, FaultKind::misaligned_access) ||
                     is(kind, FaultKind::interrupt))
                add(out_.instructions, what);
            else if (is(kind, FaultKind::write_unmapped) || is(kind, FaultKind::write_protected)) {
                if (!stray_at(address(e, "address"))) add(out_.writes, what);
            }
            else if (is(kind, FaultKind::host_stop)) {
                if (!panel_error) add(out_.steps, what);
            } else
                add(out_.access, what);
        } else if (name == "error" && e.contains("entry")) {
            explained = panel_error = true;
            add(out_.panel, fmt::format("{}: the module called entry {} of the panel-services table from {}; the host "
                                        "implements only entry {}, the variable look-up",
                                        where, str(e, "entry"), str(e, "caller"), gauge::kPanelServiceLookupVar));
        } else if (name == "error" && str(e, "what") == "unloaded handle") {
            explained = true;
            add(out_.handles, fmt::format("{}: {} was given the handle {} of a library that had been unloaded", where,
                                          str(e, "call"), str(e, "handle")));
        } else if (name == "error" && str(e, "what") == "module frees itself") {
            explained = true;
            add(out_.handles, fmt::format("{}: code of {} freed its own module (handle {}); the host releases it once "
                                          "the call has returned, Windows would unmap the code as it runs",
                                          where, str(e, "name"), str(e, "handle")));
        } else if (name == "error" && str(e, "what") == "unsupported import") {
            // Named by life/imports from the file; here it says why nothing ran.
            explained = true;
            add(out_.steps, fmt::format("{}: the host cannot load the module: it imports {}!{}, which the host does "
                                        "not provide",
                                        where, str(e, "dll"), str(e, "name")));
        }
        // Other error events (a library that cannot be loaded, say) are the
        // host's news, not the module's fault.
    }
    if (error != nullptr && !explained) add(out_.steps, fmt::format("{}: {}", where, *error));
}

std::string Drive::place(std::uint32_t address) const {
    if (const win::Module* m = host_->modules().containing(address)) {
        const std::uint32_t rva = address - m->handle;
        for (const pe::Section& s : m->image->sections())
            if (rva >= s.rva && rva < s.rva + std::max(s.virtual_size, s.raw_size))
                return fmt::format("{} {}{}", m->name, s.name, s.writable() || s.executable() ? "" : ", read-only");
        return m->name + " headers";
    }
    const std::string region = host_->machine().region_name(address);
    return region.empty() ? "unmapped" : region;
}

bool Drive::attach() {
    return step("loading the module (process attach)", [&]() -> Result<void> {
        // The bytes the file tests read, not the file again: what is
        // checked is what runs, even if the file changes meanwhile.
        const auto file = subject_.image->file();
        auto loaded = host_->load_module(subject_.module.filename().string(),
                                         std::vector<std::uint8_t>(file.begin(), file.end()));
        if (!loaded) return std::unexpected(loaded.error());
        module_ = *loaded;
        return {};
    });
}

bool Drive::load() {
    return attach() && step("writing ImportTable", [&] { return host_->write_import_table(*module_); }) &&
           step("module-initialise hook", [&] { return host_->module_init(*module_); });
}

panel::GaugeInstance* Drive::add_instance() {
    panel::GaugeInstance* gauge = nullptr;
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
    step("module-deinitialise hook", [&] { return host_->module_deinit(*module_); });
    step("unloading the module (process detach)", [&] { return host_->unload_module(*module_); });
    module_ = nullptr;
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
    auto count = [](const std::map<std::string, std::uint32_t>& m, const std::string& name) -> std::uint32_t {
        auto it = m.find(name);
        return it == m.end() ? 0 : it->second;
    };
    std::map<std::string, bool> names;
    for (const auto& [n, r] : before) names[n] = true;
    for (const auto& [n, r] : after) names[n] = true;
    for (const auto& [name, unused] : names) {
        const std::uint32_t b = count(before, name), a = count(after, name);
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
        add(out_.steps, fmt::format("{}, {}: the element tree cannot be read: {}", scenario_, when, tree.error().message));
        return;
    }
    for (const panel::ElementView& e : tree->elements) {
        const std::uint32_t unknown = e.draw_flags & ~gauge::kKnownDrawFlags;
        if (unknown != 0)
            add(out_.draw_flags, fmt::format("{}, {}: element {} ({:#x}) has draw flags {:#x}: bits {:#x} are none of "
                                             "the known 0x1, 0x2, 0x4, 0x80, 0x40000000",
                                             scenario_, when, e.index, e.address, e.draw_flags, unknown));
    }
}

}  // namespace panelhost::validate
