/*
 * Host owns one emulated machine, the module table that maps PE images into it, the token store
 * and the trace. init builds the machine and installs the loader. It ties module mapping to code
 * watches, sets the write scope and writes a table of panel-service stubs into guest memory. A
 * gauge module is adopted (its Linkage and ImportTable exports found, its gauge list read).
 * write_import_table then points the module's panel-services entry at that table. Instances are
 * built from a gauge header and its element tree. An update cycle sends pre-update, copies tokens
 * into source variables, calls update callbacks and sends pre-draw.
 */
#include "base/hex.h"
#include "panel/host.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include "win/names.h"

namespace panelhost::panel {

namespace guest = gauge::guest;

namespace {

// Needles and icons hold their source variable at the same offset.
constexpr std::uint32_t kSourceOffset = offsetof(guest::NeedleElement, source);
// The address offset of the source variable's value inside an element. refresh_source writes the
// token's value there.
constexpr std::uint32_t kSourceValueOffset = kSourceOffset + offsetof(guest::ModuleVar, value);
// At most this many ImportTable entries are read; a table with no zero id among them ends the scan
// there.
constexpr std::size_t kMaxImportEntries = 16;

// Compilation stops if icons ever place their source elsewhere, since kSourceOffset serves both
// kinds.
static_assert(offsetof(guest::IconElement, source) == kSourceOffset);

// Any code other than the four known services maps to other; the name is used only in trace
// events.
trace::ServiceName service_name(std::uint32_t code) {
    switch (code) {
    case gauge::kServicePreInitialize: return trace::ServiceName::pre_initialize;
    case gauge::kServicePreUpdate: return trace::ServiceName::pre_update;
    case gauge::kServicePreDraw: return trace::ServiceName::pre_draw;
    case gauge::kServicePreKill: return trace::ServiceName::pre_kill;
    }
    return trace::ServiceName::other;
}

// Only needles and icons have a source variable, and only they have update callbacks the host
// calls.
bool has_source(std::uint32_t kind) { return kind == gauge::kElementNeedle || kind == gauge::kElementIcon; }

}  // namespace

// ------------------------------------------------------------ instances

std::optional<double> GaugeInstance::last_result(std::uint32_t element) const {
    // results_ is a list of (element address, value) pairs searched linearly. No entry means the
    // element has returned nothing yet.
    for (const auto& [address, value] : results_)
        if (address == element) return value;
    return std::nullopt;
}

// Overwrites the element's pair or appends one, so each element has at most one pair.
void GaugeInstance::set_result(std::uint32_t element, double value) {
    for (auto& r : results_)
        if (r.first == element) {
            r.second = value;
            return;
        }
    results_.emplace_back(element, value);
}

// The first mouse rect with a tooltip gives the gauge's tooltip.
std::optional<std::string> GaugeView::tooltip() const {
    for (const auto& r : mouse_rects)
        if (r.tooltip) return r.tooltip;
    return std::nullopt;
}

// ------------------------------------------------------------ life of the host

Result<std::unique_ptr<Host>> Host::create(HostOptions options) {
    std::unique_ptr<Host> host(new Host(std::move(options)));
    // A host whose setup fails is never returned; only its error is.
    if (auto r = host->init(); !r) return std::unexpected(r.error());
    return host;
}

Host::~Host() = default;

// The machine must exist before the module table, which is built on it. The loader is installed
// before hooks and stubs are added.
Result<void> Host::init() {
    auto machine = emu::Machine::create({.default_budget = options_.budget,
                                         .timeout = options_.timeout,
                                         .count_instructions = options_.count_instructions});
    if (!machine) return std::unexpected(machine.error());
    machine_ = std::move(*machine);
    std::shared_ptr<const win::LibraryFolder> libraries = options_.libraries;
    if (!libraries) libraries = std::make_shared<win::DirectoryFolder>(options_.library_dir);
    modules_ = std::make_unique<win::ModuleTable>(
        *machine_, trace_, win::LoaderOptions{.libraries = std::move(libraries), .relocate_all = options_.relocate_all});
    if (auto r = modules_->install(); !r) return r;
    // Watches are armed for modules mapped later, and dropped when their module is unmapped.
    modules_->on_map([this](const win::Module& m) { arm_watches(m); });
    modules_->on_unmap([this](const win::Module& m) { disarm_watches(m); });
    // The machine asks write_scope, per pc, what that code may write without a judgement.
    machine_->set_write_scope([this](std::uint32_t pc) { return write_scope(pc); });
    if (options_.source_lines) machine_->on_locate([this](std::uint32_t pc) { return source_line(pc); });

    // The panel-services table: entry 40 is the variable look-up; every
    // other entry is a stub that ends the calling guest code with an error
    // naming the entry (its arguments are unknown, so it cannot return).
    std::uint32_t table[gauge::kPanelServiceCount] = {};
    // Every entry gets its own stub address; the table holds kPanelServiceCount addresses.
    for (std::uint32_t i = 0; i < gauge::kPanelServiceCount; ++i) {
        emu::StubEntry stub;
        if (i == gauge::kPanelServiceLookupVar) {
            // The look-up reads the token id from the guest ModuleVar at arg 0, and writes the
            // token store's value into that variable's value field.
            stub = {.name = std::string(trace::to_string(trace::PanelEntry::lookup_var)), .arg_count = 1,
                    .handler = [](emu::StubCall& c) -> std::uint32_t {
                        Host& host = c.context<Host>();
                        std::uint32_t var = c.arg(0);
                        auto token = host.machine_->read_as<std::uint32_t>(var + offsetof(guest::ModuleVar, token));
                        if (!token) {
                            // c.fail ends the guest call with an error; the 0 returned is only the
                            // handler's required result.
                            c.fail(fmt::format("cannot read the module variable at 0x{:08x}", var));
                            return 0;
                        }
                        double value = host.tokens_.get(*token);
                        if (!host.machine_->write_as(var + offsetof(guest::ModuleVar, value), value)) {
                            c.fail(fmt::format("cannot write the module variable at 0x{:08x}", var));
                            return 0;
                        }
                        if (host.trace_.wants<trace::PanelService>())
                            host.trace_.emit(trace::PanelService{.entry = gauge::kPanelServiceLookupVar,
                                                                 .name = trace::PanelEntry::lookup_var, .var = {var},
                                                                 .token = *token, .value = value});
                        return 0;
                    },
                    .context = this};
        } else {
            // The entry's number is the stub's tag.
            stub = {.name = fmt::format("panel service {}", i), .arg_count = 0,
                    .handler = [](emu::StubCall& c) -> std::uint32_t {
                        Host& host = c.context<Host>();
                        // The tag is the entry index i, so one handler serves every unknown entry
                        // and still names it.
                        const std::uint32_t entry = c.tag();
                        if (host.trace_.wants<trace::UnknownPanelService>()) {
                            trace::UnknownPanelService e{.entry = entry, .caller = {c.return_address()}};
                            // The caller's module is named only when the return address lies
                            // inside a mapped module.
                            if (const win::Module* from = host.modules_->containing(c.return_address()))
                                e.caller_module = trace::Text{from->name};
                            host.trace_.emit(std::move(e));
                        }
                        c.fail(fmt::format("call of panel-service entry {}, which the host does not provide", entry));
                        return 0;
                    },
                    .context = this,
                    .tag = i};
        }
        auto address = machine_->add_stub(std::move(stub));
        if (!address) return std::unexpected(address.error());
        table[i] = *address;
    }
    // The table goes into freshly allocated guest memory, 16-byte aligned; panels_ is the address
    // every ImportTable receives.
    auto at = machine_->allocate(sizeof table, 16);
    if (!at) return std::unexpected(at.error());
    panels_ = *at;
    // Host data is the host's own region: a write there that fails is
    // panelhost's failure, not the module's.
    if (auto r = machine_->write_as(panels_, table); !r)
        return fail(ErrorKind::internal, "cannot write the panel-services table: " + r.error().message);
    return {};
}

// A source line needs the option, a module containing pc and a file for that module. It is then
// looked up by the RVA pc minus the module's handle.
std::optional<emu::SourceLine> Host::source_line(std::uint32_t pc) const {
    if (!options_.source_lines) return std::nullopt;
    const win::Module* m = modules_->containing(pc);
    if (!m) return std::nullopt;
    const std::filesystem::path file = options_.source_lines->file_of(m->name, m->path);
    if (file.empty()) return std::nullopt;
    return options_.source_lines->find(file, *m->image, pc - m->handle);
}

// Every guest fault raised by a host call passes through here: it is traced first, then returned
// as the error.
Result<void> Host::fault(const emu::Fault& f) {
    if (trace_.wants<trace::FaultEvent>()) trace_.emit(trace::FaultEvent{f});
    return fail(f);
}

// ------------------------------------------------------------ modules

Result<GaugeModule*> Host::load_module(const std::filesystem::path& path) { return adopt(modules_->load_file(path)); }

Result<GaugeModule*> Host::load_module(std::string name, std::vector<std::uint8_t> bytes) {
    return adopt(modules_->load_bytes(std::move(name), std::move(bytes)));
}

Result<GaugeModule*> Host::adopt(Result<std::shared_ptr<const win::Module>> loaded) {
    if (!loaded) return std::unexpected(loaded.error());
    auto gm = std::unique_ptr<GaugeModule>(new GaugeModule());
    gm->module_ = std::move(*loaded);
    const pe::Image& image = *gm->module_->image;
    // A missing or forwarded export gives 0, which the checks below read as not exported.
    auto address_of = [&](const char* name) -> std::uint32_t {
        const pe::Export* e = image.find_export(name);
        return e && !e->forwarder ? gm->module_->handle + e->rva : 0;
    };
    gm->linkage_ = address_of("Linkage");
    gm->import_table_ = address_of("ImportTable");
    // A module refused here is freed again before the error returns, so it does not stay mapped.
    auto give_back = [&](std::string why) -> Result<GaugeModule*> {
        modules_->free_library(gm->module_->handle);
        return fail(ErrorKind::malformed, why);
    };
    if (!gm->linkage_) return give_back("it does not export Linkage");
    if (!gm->import_table_) return give_back("it does not export ImportTable");
    auto linkage = machine_->read_as<guest::Linkage>(gm->linkage_);
    if (!linkage) return give_back("cannot read Linkage: " + linkage.error().message);
    gm->linkage_record_ = *linkage;
    // The gauge table runs on to a null entry.
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto header = machine_->read_as<std::uint32_t>(gm->linkage_ + offsetof(guest::Linkage, gauges) + 4 * i);
        if (!header) return give_back("the gauge table of Linkage has no null end");
        if (*header == 0) break;
        gm->gauges_.push_back(*header);
    }
    gauge_modules_.push_back(std::move(gm));
    // The rescope runs after the module joins gauge_modules_, so the new scope includes its
    // ImportTable.
    machine_->rescope();   // its ImportTable is closed to writes from now on
    return gauge_modules_.back().get();
}

Result<void> Host::write_import_table(GaugeModule& module) {
    if (!module.loaded()) return fail(ErrorKind::state, "the module is not loaded");
    machine_->rescope();   // ImportTable's extent is known once this has run
    bool written = false;
    constexpr auto kEntrySize = static_cast<std::uint32_t>(sizeof(gauge::ImportEntryT<gauge::GuestAbi>));
    for (std::size_t i = 0; i < kMaxImportEntries; ++i) {
        std::uint32_t entry = module.import_table_ + static_cast<std::uint32_t>(i) * kEntrySize;
        auto id = machine_->read_as<std::uint32_t>(entry);
        if (!id) return fail(ErrorKind::malformed, "cannot read ImportTable: " + id.error().message);
        // The size covers every entry read, the zero terminator included: a zero id at entry 2
        // gives three entries' size. judge_write and write_scope guard this extent, at least 8
        // bytes.
        module.import_table_size_ = static_cast<std::uint32_t>(i + 1) * kEntrySize;
        if (*id == 0) break;
        // Each panel-services entry found gets panels_ at its second word; several such entries
        // are all written.
        if (*id == gauge::kImportPanelServices) {
            if (auto r = machine_->write_as(entry + 4, panels_); !r) return fail(ErrorKind::malformed, "cannot write ImportTable: " + r.error().message);
            written = true;
        }
    }
    // The trace event is emitted before the check below, so a table lacking the entry still
    // appears in the trace.
    if (trace_.wants<trace::ImportTableWritten>())
        trace_.emit(trace::ImportTableWritten{{module.module().name}, {module.import_table_},
                                              written ? std::optional(trace::Address{panels_}) : std::nullopt});
    if (!written) return fail(ErrorKind::malformed, "ImportTable has no panel-services entry (id 0x0F)");
    return {};
}

namespace {

Result<void> call_hook(Host& host, GaugeModule& module, std::uint32_t address, trace::HookName name,
                       const std::function<Result<void>(const emu::Fault&)>& on_fault) {
    if (!module.loaded()) return fail(ErrorKind::state, "the module is not loaded");
    trace::Hook e{.name = name, .module = {module.module().name}, .address = {address}};
    // A zero hook address means the module has none. The hook is traced without a count and
    // succeeds without running guest code.
    if (!address) {
        if (host.trace().wants<trace::Hook>()) host.trace().emit(std::move(e));
        return {};
    }
    auto r = host.machine().call({.name = trace::to_string(name), .address = address});
    // A guest fault goes to the caller's handler, which for both hooks traces it through
    // Host::fault.
    if (!r) return on_fault(r.error());
    if (host.trace().wants<trace::Hook>()) {
        // The instruction count is recorded only when the machine counts instructions.
        if (host.machine().counting()) e.instructions = r->instructions;
        host.trace().emit(std::move(e));
    }
    return {};
}

}  // namespace

Result<void> Host::module_init(GaugeModule& module) {
    return call_hook(*this, module, module.linkage_record_.module_init, trace::HookName::module_init,
                     [this](const emu::Fault& f) { return fault(f); });
}

Result<void> Host::module_deinit(GaugeModule& module) {
    return call_hook(*this, module, module.linkage_record_.module_deinit, trace::HookName::module_deinit,
                     [this](const emu::Fault& f) { return fault(f); });
}

Result<void> Host::unload_module(GaugeModule& module) {
    // loaded_ is cleared before the checks below, so any later unload reports "not loaded"
    // whichever way this one ended.
    if (!module.loaded_) return fail(ErrorKind::state, "the module is not loaded");
    module.loaded_ = false;
    // A module whose guest code freed its own library is already gone; it is still marked unloaded
    // here, and the call reports it.
    if (module.module_->unloaded) return fail(ErrorKind::state, "the module was unloaded already: it freed itself");
    // free_library failing means the table no longer had the module mapped.
    if (!modules_->free_library(module.handle())) return fail(ErrorKind::state, "the module was already unloaded");
    return {};
}

std::uint32_t Host::export_address(const GaugeModule& module, std::string_view name) const {
    return modules_->proc_address(module.handle(), name);
}

// ------------------------------------------------------------ instances

Result<GaugeInstance*> Host::add_instance(GaugeModule& module, std::size_t gauge_index) {
    if (!module.loaded()) return fail(ErrorKind::state, "the module is not loaded");
    if (gauge_index >= module.gauges_.size())
        return fail(ErrorKind::state, fmt::format("the module has no gauge {} (it has {})", gauge_index, module.gauges_.size()));
    std::uint32_t header = module.gauges_[gauge_index];
    // The header gives the callback and mouse-rect list. The whole tree is read too, so a
    // malformed tree refuses the instance.
    auto hdr = machine_->read_as<guest::GaugeHeader>(header);
    if (!hdr) return fail(ErrorKind::malformed, "cannot read the gauge header: " + hdr.error().message);
    auto tree = read_tree(header);
    if (!tree) return std::unexpected(tree.error());

    auto g = std::unique_ptr<GaugeInstance>(new GaugeInstance());
    // The id is the instance's index in instances_, which this code only appends to.
    g->id_ = static_cast<int>(instances_.size());
    g->module_ = &module;
    g->header_ = header;
    g->callback_ = hdr->callback;
    g->mouse_rects_ = hdr->mouse_rects;
    for (const auto& e : tree->elements)
        g->slots_.push_back(
            {e.address, e.kind, e.update, fmt::format("update callback of element {}", e.index), e.failure_list, {}});
    // callbacks_ lists, in drawing order, the slots whose element has a source and a nonzero
    // update callback. UpdateCycle calls these when nothing has failed.
    for (std::size_t i = 0; i < g->slots_.size(); ++i)
        if (has_source(g->slots_[i].kind) && g->slots_[i].update) g->callbacks_.push_back(i);
    instances_.push_back(std::move(g));
    return instances_.back().get();
}

Result<void> Host::check_instance(const GaugeInstance& gauge) const {
    // This separates a module that freed itself while the host still counts it loaded from one
    // unloaded through the host.
    if (gauge.module_->module_->unloaded && gauge.module_->loaded_)
        return fail(ErrorKind::state, "the gauge's module is not loaded: it freed itself");
    if (!gauge.module_->loaded()) return fail(ErrorKind::state, "the gauge's module is not loaded");
    return {};
}

std::size_t Host::element_count(const GaugeInstance& gauge) const { return gauge.slots_.size(); }

Result<void> Host::send(GaugeInstance& gauge, std::uint32_t code, std::uint32_t extra) {
    if (auto r = check_instance(gauge); !r) return r;
    // The service is traced even when the gauge has no callback, in which case nothing runs.
    if (trace_.wants<trace::Service>()) trace_.emit(trace::Service{gauge.id_, code, service_name(code)});
    if (!gauge.callback_) return {};
    // The guest callback receives the gauge header address, the service code and the extra word.
    std::uint32_t args[] = {gauge.header_, code, extra};
    auto r = machine_->call({.name = "GaugeCallback", .address = gauge.callback_, .args = args});
    if (!r) return fault(r.error());
    return {};
}

Result<void> Host::refresh_source(GaugeInstance& gauge, std::size_t element) {
    if (auto r = check_instance(gauge); !r) return r;
    if (element >= gauge.slots_.size()) return fail(ErrorKind::state, fmt::format("there is no element {}", element));
    // refresh_failures runs before failed_ and the slot's failure flags are read below.
    refresh_failures(gauge);
    const auto& slot = gauge.slots_[element];
    // Elements without a source succeed without touching memory.
    if (!has_source(slot.kind)) return {};
    // A frozen element keeps its source as it is.
    if (gauge.failed_ && slot.failed.freeze) return {};
    // The token id comes from the element's own source variable, and the store's value is written
    // into it. This does what the look-up stub does, but driven by the host.
    auto token = machine_->read_as<std::uint32_t>(slot.address + kSourceOffset);
    if (!token) return fail(ErrorKind::malformed, fmt::format("element {}: cannot read its source variable", element));
    double value = tokens_.get(*token);
    if (auto r = machine_->write_as(slot.address + kSourceValueOffset, value); !r)
        return fail(ErrorKind::malformed, fmt::format("element {}: cannot write its source variable", element));
    if (trace_.wants<trace::Refresh>())
        trace_.emit(trace::Refresh{gauge.id_, element, *token, value});
    return {};
}

Result<void> Host::refresh_sources(GaugeInstance& gauge) {
    for (std::size_t i = 0; i < gauge.slots_.size(); ++i)
        if (auto r = refresh_source(gauge, i); !r) return r;
    return {};
}

namespace {

trace::Callback callback_event(Host& host, const GaugeInstance& gauge, std::size_t element, std::uint32_t address,
                               std::uint32_t update, double result, const emu::CallResult& r) {
    // Draw flags are read after the callback, so the trace shows the flags the callback left.
    // Unreadable flags become none rather than an error.
    auto flags = host.machine().read_as<std::uint32_t>(address + offsetof(guest::ElementHeader, draw_flags));
    trace::Callback e{gauge.id(), element, {update}, result,
                      flags ? std::optional(trace::Flags{*flags}) : std::nullopt, std::nullopt};
    if (host.machine().counting()) e.instructions = r.instructions;
    return e;
}

}  // namespace

Result<std::optional<double>> Host::call_update(GaugeInstance& gauge, std::size_t element) {
    if (auto r = check_instance(gauge); !r) return std::unexpected(r.error());
    if (element >= gauge.slots_.size()) return fail(ErrorKind::state, fmt::format("there is no element {}", element));
    refresh_failures(gauge);
    const auto& slot = gauge.slots_[element];
    // An element without a source or update callback yields an empty optional, not an error.
    if (!has_source(slot.kind) || !slot.update) return std::optional<double>{};
    // A frozen element is not called: it keeps its last value.
    if (gauge.failed_ && slot.failed.freeze) return gauge.last_result(slot.address);
    std::uint32_t args[] = {slot.address};
    auto r = machine_->call({.name = slot.name, .address = slot.update, .args = args, .returns = emu::Returns::float64});
    if (!r) return std::unexpected(fault(r.error()).error());
    // A zeroed element's callback still runs, but 0 is recorded; the trace keeps the raw st0.
    const double value = gauge.failed_ && slot.failed.zero ? 0.0 : r->st0;
    gauge.set_result(slot.address, value);
    if (trace_.wants<trace::Callback>()) trace_.emit(callback_event(*this, gauge, element, slot.address, slot.update, r->st0, *r));
    return std::optional<double>(value);
}

// One update cycle as one emulation run: pre-update, then (host work) the
// refresh of every source, each update callback, pre-draw. With a failed
// element, frozen ones are left out and zeroed ones' results taken as 0.
class UpdateCycle final : public emu::CallSequence {
public:
    // The callback list is chosen once, at construction: live_callbacks_ after a failure, else
    // callbacks_. With 3 callbacks the run makes 5 calls: pre-update, the three updates, then
    // pre-draw.
    UpdateCycle(Host& host, GaugeInstance& gauge)
        : host_(host), gauge_(gauge), callbacks_(gauge.failed_ ? gauge.live_callbacks_ : gauge.callbacks_) {}
    std::size_t size() const override { return callbacks_.size() + 2; }

    Result<emu::GuestCall> before(std::size_t i) override {
        if (i == 0 || i == size() - 1) {
            std::uint32_t code = i == 0 ? gauge::kServicePreUpdate : gauge::kServicePreDraw;
            // With no update callbacks, sources are refreshed just before pre-draw. Otherwise they
            // are refreshed once, before the first update, after pre-update has run.
            if (i == size() - 1)
                if (auto r = host_.refresh_all_once(gauge_, refreshed_); !r) return std::unexpected(r.error());
            if (host_.trace_.wants<trace::Service>())
                host_.trace_.emit(trace::Service{gauge_.id_, code, service_name(code)});
            args_[0] = gauge_.header_;
            args_[1] = code;
            args_[2] = 0;
            return emu::GuestCall{.name = "GaugeCallback", .address = gauge_.callback_, .args = std::span(args_, 3)};
        }
        if (auto r = host_.refresh_all_once(gauge_, refreshed_); !r) return std::unexpected(r.error());
        const auto& slot = gauge_.slots_[callbacks_[i - 1]];
        args_[0] = slot.address;
        return emu::GuestCall{.name = slot.name, .address = slot.update, .args = std::span(args_, 1),
                             .returns = emu::Returns::float64};
    }

    void after(std::size_t i, const emu::CallResult& r) override {
        // The service calls' results are ignored; only update callbacks record a value.
        if (i == 0 || i == size() - 1) return;
        std::size_t element = callbacks_[i - 1];
        const auto& slot = gauge_.slots_[element];
        // Results are recorded as call_update records them: 0 for a zeroed element once the gauge
        // has failed.
        gauge_.set_result(slot.address, gauge_.failed_ && slot.failed.zero ? 0.0 : r.st0);
        if (host_.trace_.wants<trace::Callback>())
            host_.trace_.emit(callback_event(host_, gauge_, element, slot.address, slot.update, r.st0, r));
    }

private:
    Host& host_;
    GaugeInstance& gauge_;
    const std::vector<std::size_t>& callbacks_;
    std::uint32_t args_[3] = {};
    // This flag belongs to one cycle object, so each cycle refreshes its sources exactly once.
    bool refreshed_ = false;
};

Result<void> Host::refresh_all_once(GaugeInstance& gauge, bool& done) {
    if (done) return {};
    // done is set before refreshing, so a failed refresh is not retried later in the same cycle.
    done = true;
    return refresh_sources(gauge);
}

Result<void> Host::update_cycle(GaugeInstance& gauge) {
    if (auto r = check_instance(gauge); !r) return r;
    refresh_failures(gauge);
    // The cycle count rises even if the cycle later fails.
    ++gauge.cycles_;
    if (trace_.wants<trace::Cycle>()) trace_.emit(trace::Cycle{gauge.id_, gauge.cycles_, flight_time_});
    if (!gauge.callback_) {
        // No gauge callback: only the host's own part of the cycle.
        if (auto r = refresh_sources(gauge); !r) return r;
        for (std::size_t i = 0; i < gauge.slots_.size(); ++i)
            if (auto r = call_update(gauge, i); !r) return std::unexpected(r.error());
        return {};
    }
    UpdateCycle cycle(*this, gauge);
    // The whole cycle is one machine run; a guest fault anywhere in it is traced and returned
    // through fault.
    if (auto r = machine_->run(cycle); !r) return fault(r.error());
    return {};
}

Result<ElementTree> Host::elements(const GaugeInstance& gauge) const {
    if (auto r = check_instance(gauge); !r) return std::unexpected(r.error());
    // The tree is read afresh from guest memory, then joined with the host's stored results and
    // failure state.
    auto tree = read_tree(gauge.header_);
    if (!tree) return tree;
    for (auto& e : tree->elements) {
        e.last_result = gauge.last_result(e.address);
        e.failed = failure_state(e.failure_list, failures_);
        // A zeroed element reports 0 whatever its callback last returned.
        if (e.failed.zero) e.last_result = 0.0;
    }
    return tree;
}

Result<double> Host::read_double(std::uint32_t address) const { return machine_->read_as<double>(address); }
Result<std::uint32_t> Host::read_u32(std::uint32_t address) const { return machine_->read_as<std::uint32_t>(address); }

// ------------------------------------------------------------ observation

void Host::watch_export(std::string library, std::string name) {
    watches_.push_back(Watch{std::move(library), std::move(name)});
    // The new watch is tried at once against modules already mapped; later modules arm it on
    // mapping.
    for (const win::Module* m : modules_->modules()) arm_watches(*m);
}

void Host::arm_watches(const win::Module& module) {
    for (auto& w : watches_) {
        // An armed watch (nonzero base) is skipped. The library is matched by its file name,
        // compared with same_name.
        if (w.base || !win::same_name(win::ModuleTable::library_file_name(w.library), module.name)) continue;
        const pe::Export* e = module.image->find_export(w.name);
        if (!e || e->forwarder) continue;
        auto id = machine_->add_code_watch(module.handle + e->rva, [this, lib = module.name, name = w.name](std::uint32_t) {
            if (!trace_.wants<trace::Entry>()) return;
            trace_.emit(trace::Entry{{lib}, {name}});
        });
        // A watch that cannot be added stays unarmed, and is tried again on the next mapping or
        // watch_export.
        if (!id) continue;
        // base records the module's handle so that disarm_watches can find the watch when that
        // module unmaps.
        w.base = module.handle;
        w.id = *id;
    }
}

void Host::disarm_watches(const win::Module& module) {
    for (auto& w : watches_)
        if (w.base == module.handle) {
            machine_->remove_code_watch(w.id);
            w.base = 0;
            w.id = 0;
        }
}

void Host::check_writes(bool on) {
    // Turning checks on or off twice in a row changes nothing; at most one write watch exists.
    if (on && !write_watch_)
        write_watch_ = machine_->add_write_watch(
            [this](std::uint32_t pc, std::uint32_t address, std::uint32_t size) { on_write(pc, address, size); });
    if (!on && write_watch_) {
        machine_->remove_write_watch(write_watch_);
        write_watch_ = 0;
    }
}

std::optional<Host::WriteViolation> Host::judge_write(std::uint32_t pc, std::uint32_t address,
                                                      std::uint32_t size) const {
    // The end is computed in 64 bits so that an address near the top plus its size does not wrap.
    // For example, 0xFFFFFFFC + 8 gives 0x100000004.
    const std::uint64_t end = std::uint64_t{address} + size;
    for (const auto& gm : gauge_modules_) {
        if (!gm->loaded()) continue;
        const std::uint64_t table = gm->import_table_;
        // At least 8 bytes are guarded, covering the id and the pointer at +4, even before the
        // table's size is known.
        const std::uint64_t table_end = table + std::max<std::uint32_t>(gm->import_table_size_, 8);
        // Any overlapping byte is a violation. ImportTables are checked first, so one inside a
        // writable section is still caught.
        if (address < table_end && end > table) return WriteViolation::import_table;
    }
    // A write wholly inside the stack is always allowed.
    if (address >= emu::kStackBase && end <= std::uint64_t{emu::kStackBase} + emu::kStackSize) return std::nullopt;
    if (const win::Module* writer = modules_->containing(pc)) {
        for (const pe::Section& s : writer->image->sections()) {
            if (!s.writable()) continue;
            const std::uint64_t lo = std::uint64_t{writer->handle} + s.rva;
            // The write must lie wholly within one writable section of the module holding pc. A
            // write spanning two adjoining sections is judged outside.
            if (address >= lo && end <= lo + s.extent()) return std::nullopt;
        }
    }
    // Code outside every module lands here for anything but the stack.
    return WriteViolation::outside;
}

// judge_write's rule as ranges: what the code at pc may write with no
// judgement (the stack and its module's writable sections), less every
// ImportTable. Checking writes by protection hands a write to judge_write
// only where it leaves these.
emu::WriteScope Host::write_scope(std::uint32_t pc) const {
    emu::WriteScope scope;
    scope.open.emplace_back(emu::kStackBase, std::uint64_t{emu::kStackBase} + emu::kStackSize);
    const win::Module* writer = modules_->containing(pc);
    // Code outside every module may write only the stack.
    if (!writer) return scope;
    scope.code_begin = writer->handle;
    scope.code_end = std::uint64_t{writer->handle} + writer->size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tables;
    for (const auto& gm : gauge_modules_)
        if (gm->loaded())
            tables.emplace_back(gm->import_table_, std::uint64_t{gm->import_table_} +
                                                      std::max<std::uint32_t>(gm->import_table_size_, 8));
    for (const pe::Section& s : writer->image->sections()) {
        if (!s.writable()) continue;
        // Each section range has every overlapping ImportTable cut out. A section [0x1000, 0x3000)
        // with a table at [0x2000, 0x2008) leaves [0x1000, 0x2000) and [0x2008, 0x3000).
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces{
            {std::uint64_t{writer->handle} + s.rva, std::uint64_t{writer->handle} + s.rva + s.extent()}};
        for (const auto& [lo, hi] : tables) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> left;
            for (const auto& [a, b] : pieces) {
                if (hi <= a || lo >= b) {
                    left.emplace_back(a, b);
                    continue;
                }
                if (a < lo) left.emplace_back(a, lo);
                if (hi < b) left.emplace_back(hi, b);
            }
            pieces = std::move(left);
        }
        for (const auto& [a, b] : pieces)
            if (a < b && b <= 0x100000000ull) scope.open.emplace_back(static_cast<std::uint32_t>(a), b);
    }
    return scope;
}

void Host::on_write(std::uint32_t pc, std::uint32_t address, std::uint32_t size) {
    const auto violation = judge_write(pc, address, size);
    // A violation is only traced; the write itself has already happened and is not undone here.
    if (violation && trace_.wants<trace::WriteOutside>()) {
        const std::string region =
            *violation == WriteViolation::import_table ? std::string("ImportTable") : machine_->region_name(address);
        trace_.emit(trace::WriteOutside{{pc}, {address}, size, {region}});
    }
}

}  // namespace panelhost::panel
