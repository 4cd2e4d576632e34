/*
 * Keeps the table of PE DLL images mapped into the emulated machine: it maps and relocates an
 * image, binds its imports to the KERNEL32 stubs, calls its entry point, counts references and
 * unmaps it. Loads go through map_image and then load_image, which sends process attach, and are
 * reached from load_file, load_bytes or a guest LoadLibraryA through load_library. free_library
 * drops references and, at the last one, sends detach and unmaps. A module freeing itself from its
 * own code is queued and released by run_deferred when the machine goes idle. Unloaded bases are
 * remembered in a bounded list so that later calls using them can be traced as stale handles.
 */
#include "base/hex.h"
#include "win/module_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include "win/names.h"

namespace panelhost::win {

namespace fs = std::filesystem;

namespace {

// The COFF characteristics bit of an image built without relocations: such an image can run only
// at its preferred base.
constexpr std::uint16_t kRelocsStripped = 0x0001;
// Handles of unloaded modules remembered for the stale-handle check.
constexpr std::size_t kMaxRetired = 4096;
// Rounds of deferred frees run at once (a module may free itself again in
// its own detach).
constexpr int kMaxDeferredRounds = 64;

// Executable implies readable, so code pages can also be read as data; a section with none of the
// three flags gets no access at all.
std::uint32_t section_perms(const pe::Section& s) {
    std::uint32_t p = 0;
    if (s.readable()) p |= emu::kRead;
    if (s.writable()) p |= emu::kWrite;
    if (s.executable()) p |= emu::kExec | emu::kRead;
    return p;
}

// What an entry-point call with this reason does to the module.
trace::LibraryAction entry_action(std::uint32_t reason) {
    switch (reason) {
    case kDllProcessAttach: return trace::LibraryAction::attach;
    case kDllProcessDetach: return trace::LibraryAction::detach;
    case kDllThreadAttach: return trace::LibraryAction::thread_attach;
    case kDllThreadDetach: return trace::LibraryAction::thread_detach;
    }
    // Falls back to thread_detach, since the switch covers only the four reasons.
    return trace::LibraryAction::thread_detach;   // the host sends no other reason
}

// Rounds up to whole pages in 64-bit arithmetic; with 4096-byte pages, 5000 becomes 8192, 4096
// stays 4096 and 0 stays 0.
std::uint32_t page_round(std::uint64_t size) {
    return static_cast<std::uint32_t>((size + emu::kPageSize - 1) / emu::kPageSize * emu::kPageSize);
}

// Protections: headers read-only, each section its own, gaps readable and
// writable. A low-alignment image (sections not page-aligned) is one region
// that is readable, writable and executable, as Windows maps it. Runs of
// pages with the same protection, in order, covering the image.
std::vector<emu::PageRun> protection_runs(const pe::Image& image, std::uint32_t size) {
    // The caller passes a page-rounded size, so pages covers it exactly; every page starts
    // read-write, the protection that gaps keep.
    const std::uint32_t pages = size / emu::kPageSize;
    std::vector<std::uint32_t> perms(pages, emu::kRead | emu::kWrite);
    // Only page-aligned sections can each get their own page protections; otherwise the whole
    // image is made read-write-execute below.
    if (image.section_alignment() >= emu::kPageSize) {
        // Capped at the page count so that a SizeOfHeaders larger than the image cannot fill past
        // the vector.
        const std::uint32_t header_pages = std::min(pages, page_round(image.size_of_headers()) / emu::kPageSize);
        std::fill(perms.begin(), perms.begin() + header_pages, emu::kRead);
        for (const auto& s : image.sections()) {
            const std::uint64_t length = page_round(s.extent());
            // A section that is not page-aligned, runs past the image or is empty keeps the
            // default rather than being clipped. The extent is rounded up, so a 0x1200-byte
            // section at RVA 0x1000 covers pages 1 and 2 with 4096-byte pages.
            if (s.rva % emu::kPageSize || s.rva + length > size || length == 0) continue;
            std::fill(perms.begin() + s.rva / emu::kPageSize, perms.begin() + (s.rva + length) / emu::kPageSize,
                      section_perms(s));
        }
    } else {
        std::fill(perms.begin(), perms.end(), emu::kRead | emu::kWrite | emu::kExec);
    }
    std::vector<emu::PageRun> runs;
    // Merges neighbouring pages with equal protection: R,R,RX,RW,RW gives runs of 2, 1 and 2 pages
    // at offsets 0, 0x2000 and 0x3000 with 4096-byte pages.
    for (std::uint32_t page = 0; page < pages;) {
        std::uint32_t end = page;
        while (end < pages && perms[end] == perms[page]) ++end;
        runs.push_back({page * emu::kPageSize, (end - page) * emu::kPageSize, perms[page]});
        page = end;
    }
    return runs;
}

}  // namespace

ModuleTable::ModuleTable(emu::Machine& machine, trace::Trace& trace, LoaderOptions options)
    : machine_(machine), trace_(trace), options_(std::move(options)) {
    // Deferred self-frees run when the machine reports idle; the describe hook lets the machine
    // ask which module, section and symbol an address lies in.
    machine_.on_idle([this] { run_deferred(); });
    machine_.on_describe([this](std::uint32_t address) { return place(address); });
}

emu::Place ModuleTable::place(std::uint32_t address) const {
    emu::Place p;
    const Module* m = containing(address);
    if (!m) return p;
    p.module = m->name;
    // An address outside every module leaves the Place empty; one between sections gets a module
    // and RVA but no section or symbol.
    p.rva = address - m->handle;
    const pe::Section* section = m->image->section_at(p.rva);
    if (!section) return p;
    p.section = section->name;
    // The nearest export at or below it in the same section: a symbol only
    // where the file has one.
    const pe::Export* nearest = nullptr;
    // Takes the named, non-forwarded export with the highest RVA between the section start and the
    // address. With exports at RVA 0x1100 and 0x1180, an address at RVA 0x11a0 gets the second one
    // with symbol_offset 0x20.
    for (const pe::Export& e : m->image->exports())
        if (!e.name.empty() && !e.forwarder && e.rva >= section->rva && e.rva <= p.rva &&
            (!nearest || e.rva > nearest->rva))
            nearest = &e;
    if (nearest) {
        p.symbol = nearest->name;
        p.symbol_offset = p.rva - nearest->rva;
    }
    return p;
}

// Turns a guest-supplied name into the file to look up: the base name, with ".dll" added when it
// has no dot. "gauge" gives "gauge.dll", "gauge." gives "gauge" and "x.ocx" stays as it is.
std::string ModuleTable::library_file_name(std::string_view name) {
    std::string file(base_name(name));
    if (file.empty()) return file;
    // A trailing dot means "this name has no extension".
    if (file.back() == '.') {
        file.pop_back();
        return file;
    }
    if (file.find('.') == std::string::npos) file += ".dll";
    return file;
}

// ------------------------------------------------------------ queries

Module* ModuleTable::find_mutable(std::uint32_t handle) const {
    // A zero handle always gives null, whatever is loaded.
    if (handle == 0) return nullptr;
    for (const auto& m : modules_)
        if (m->handle == handle) return m.get();
    return nullptr;
}

const Module* ModuleTable::find(std::uint32_t handle) const { return find_mutable(handle); }

// Returns the shared owner, so the caller can keep the record alive after unmap drops it from the
// table.
std::shared_ptr<const Module> ModuleTable::hold(std::uint32_t handle) const {
    for (const auto& m : modules_)
        if (m->handle == handle && handle != 0) return m;
    return nullptr;
}

const Module* ModuleTable::find(std::string_view name) const {
    // A name that bare_name_problem objects to is never found. The key is built in a stack buffer,
    // and an empty key matches nothing.
    if (bare_name_problem(name)) return nullptr;
    std::array<char, kMaxLibraryKey> buffer;
    const std::string_view key = library_key(name, buffer);
    if (key.empty()) return nullptr;
    for (const auto& m : modules_)
        if (m->key == key) return m.get();
    return nullptr;
}

// The unsigned subtraction also rejects addresses below the base, which wrap to a large value that
// fails the size test.
const Module* ModuleTable::containing(std::uint32_t address) const {
    for (const auto& m : modules_)
        if (address >= m->handle && address - m->handle < m->size) return m.get();
    return nullptr;
}

std::uint32_t ModuleTable::ref_count(std::string_view name) const {
    const Module* m = find(name);
    return m ? m->refs : 0;
}

std::vector<const Module*> ModuleTable::modules() const {
    std::vector<const Module*> out;
    for (const auto& m : modules_) out.push_back(m.get());
    return out;
}

std::uint32_t ModuleTable::stub_address(std::string_view dll, std::string_view name) const {
    // Only KERNEL32 resolves, compared after library_file_name so that "kernel32" matches as well.
    // Export names must match exactly, and 0 means "not provided", which every import gets until
    // install has filled kernel32_.
    if (!same_name(library_file_name(dll), "kernel32.dll")) return 0;
    for (const auto& p : kernel32_)
        if (p.name == name) return p.address;
    return 0;
}

// ------------------------------------------------------------ loading

Result<std::shared_ptr<Module>> ModuleTable::map_image(std::string name, fs::path path,
                                                       std::vector<std::uint8_t> bytes) {
    // Checked before parsing, so a full table costs no parse.
    if (modules_.size() >= kMaxLoadedModules)
        return fail(ErrorKind::limit, fmt::format("{} modules are loaded already, the most the host allows", kMaxLoadedModules));
    auto parsed = pe::Image::parse(std::move(bytes));
    if (!parsed) return std::unexpected(parsed.error());
    auto image = std::make_shared<const pe::Image>(std::move(*parsed));
    if (!image->is_dll()) return fail(ErrorKind::malformed, "not a DLL");

    // Mapping works in whole pages, so the image size is rounded up first.
    const std::uint32_t size = page_round(image->size_of_image());
    if (size == 0) return fail(ErrorKind::malformed, "the image is empty");
    std::uint32_t base = image->image_base();
    // Relocates when the options force it, when the preferred base is not 64 KiB-aligned, or when
    // its range is taken; a preferred base of 0x10001000, for example, is always relocated.
    bool relocated = options_.relocate_all || base % 0x10000 != 0 || !machine_.is_free(base, size);
    if (relocated) {
        // The image is refused here only when it actually has to move.
        if (image->characteristics() & kRelocsStripped)
            return fail(ErrorKind::malformed, fmt::format("its preferred base 0x{:08x} is taken and it has no relocations", base));
        std::uint32_t preferred = base;
        // No room for an image of its size is the module's limit.
        auto free = machine_.find_free(size);
        if (!free) return fail(ErrorKind::limit, free.error().message);
        base = *free;
        // Never "relocate" onto the preferred base itself.
        if (base == preferred) {
            free = machine_.find_free(size + 0x10000);
            if (!free) return fail(ErrorKind::limit, free.error().message);
            base = *free + 0x10000;
        }
    }

    auto module = std::make_shared<Module>();
    module->handle = base;
    module->name = std::move(name);
    module->key = fold(module->name);
    module->path = std::move(path);
    module->image = image;
    module->size = size;
    // Records whether the base really moved, which is what write_image also tests before applying
    // relocations.
    module->relocated = base != image->image_base();
    // An entry RVA of 0 means there is no entry point; a nonzero RVA at or past the mapped size is
    // refused.
    module->entry = image->entry_point_rva() ? base + image->entry_point_rva() : 0;
    if (module->entry && image->entry_point_rva() >= size) return fail(ErrorKind::malformed, "its entry point lies outside the image");

    // Imports: every one must be a KERNEL32 function we provide.
    for (const auto& imp : image->imports()) {
        // Every import is checked before anything is mapped, so an unsupported import fails
        // without touching guest memory; imports by ordinal are never bound.
        std::uint32_t stub = imp.by_ordinal ? 0 : stub_address(imp.dll, imp.name);
        if (!stub) {
            std::string what = imp.by_ordinal ? fmt::format("#{}", imp.ordinal) : imp.name;
            if (trace_.wants<trace::UnsupportedImport>()) {
                trace_.emit(trace::UnsupportedImport{{module->name}, {imp.dll}, {what}});
            }
            return fail(ErrorKind::unsupported, "imports " + imp.dll + "!" + what + ", which panelhost does not provide");
        }
        // The 4-byte IAT slot must lie inside the image; the 64-bit sum keeps an RVA near 4 GiB
        // from wrapping past the check.
        if (std::uint64_t{imp.iat_rva} + 4 > size) return fail(ErrorKind::malformed, "an import address lies outside the image");
    }

    // Each run of pages with one protection is a region of its own.
    const auto runs = protection_runs(*image, size);
    if (auto r = machine_.map_runs(base, size, runs, module->name); !r) return std::unexpected(r.error());
    // If writing fails, the range is unmapped again so that a failed load leaves no region behind.
    if (auto r = write_image(*module, base); !r) {
        (void)machine_.unmap_range(base, size);
        return std::unexpected(r.error());
    }

    // Bindings are recorded only once mapping has succeeded; unmap removes them again by module
    // name.
    for (const auto& imp : image->imports())
        bindings_.push_back(Binding{module->name, imp.dll, imp.name, stub_address(imp.dll, imp.name)});
    // A reused base no longer counts as retired, so calls using the handle of the new module are
    // not reported as stale.
    std::erase(retired_order_, base);
    retired_set_.erase(base);
    modules_.push_back(module);
    Module* m = module.get();
    if (trace_.wants<trace::Library>()) {
        trace_.emit(trace::Library{.action = trace::LibraryAction::load, .name = {m->name}, .base = {m->handle}, .refs = 0,
                                   .relocated = m->relocated});
    }
    // The on_map_ callbacks see the module mapped, relocated and bound, but before its entry point
    // has run and while refs is still 0.
    for (const auto& f : on_map_) f(*m);
    return module;
}

// Writes only what the file holds (the mapping is zero elsewhere), applies
// the relocations a window of a page at a time and binds the imports: the
// cost follows the file, not the image size.
Result<void> ModuleTable::write_image(const Module& module, std::uint32_t base) {
    const pe::Image& image = *module.image;
    const std::uint32_t size = module.size;
    for (const auto& piece : image.file_pieces())
        if (auto r = machine_.write(base + piece.rva, piece.bytes); !r) return r;

    if (base != image.image_base()) {
        std::vector<std::uint8_t> bytes;
        // Each window is read from guest memory, patched on the host and written back, so only one
        // window's bytes are held at a time.
        for (const pe::RelocationWindow& window : image.relocation_windows()) {
            if (std::uint64_t{window.rva} + window.size > size)
                return fail(ErrorKind::malformed, fmt::format("relocation at RVA 0x{:x} lies outside the image",
                                                              window.relocations.back().rva));
            bytes.resize(window.size);
            if (auto r = machine_.read(base + window.rva, bytes); !r) return r;
            if (auto r = image.relocate(window, bytes, base); !r) return r;
            if (auto r = machine_.write(base + window.rva, bytes); !r) return r;
        }
    }

    // map_image has already checked that every import resolves, so each slot gets a real stub
    // address.
    for (const auto& imp : image.imports()) {
        const std::uint32_t stub = stub_address(imp.dll, imp.name);
        if (auto r = machine_.write_as(base + imp.iat_rva, stub); !r) return r;
    }

    machine_.invalidate_code(base, size);
    return {};
}

Result<void> ModuleTable::call_entry(Module& module, std::uint32_t reason) {
    auto library_event = [&](std::optional<std::uint32_t> result, std::optional<std::uint64_t> instructions) {
        trace_.emit(trace::Library{.action = entry_action(reason), .name = {module.name}, .base = {module.handle},
                                   .refs = module.refs,
                                   .result = std::optional<std::optional<std::uint32_t>>(std::in_place, result),
                                   .instructions = instructions});
    };
    if (!module.entry) {
        if (trace_.wants<trace::Library>()) library_event(std::nullopt, std::nullopt);
        return {};
    }
    // The arguments follow DllMain: the module handle, the reason, and 0 for the reserved pointer.
    std::uint32_t args[] = {module.handle, reason, 0};
    std::string fname = module.name + " entry point";
    auto r = machine_.call({.name = fname, .address = module.entry, .args = args,
                            .returns = emu::Returns::int32,
                            .budget = options_.entry_budget ? std::optional(options_.entry_budget) : std::nullopt});
    if (!r) {
        if (trace_.wants<trace::FaultEvent>()) trace_.emit(trace::FaultEvent{r.error()});
        return fail(r.error());
    }
    if (trace_.wants<trace::Library>())
        library_event(r->eax, machine_.counting() ? std::optional<std::uint64_t>(r->instructions) : std::nullopt);
    // Only a zero return to process attach is a refusal; the results of the other reasons are
    // traced and then ignored.
    if (reason == kDllProcessAttach && r->eax == 0) return fail(ErrorKind::refused, "its entry point refused process attach");
    return {};
}

void ModuleTable::unmap(Module& module) {
    // A second unmap of the same record does nothing, so the paths that both unmap a module cannot
    // do it twice.
    if (module.unloaded) return;
    // The on_unmap_ callbacks run while the module's memory is still mapped.
    for (const auto& f : on_unmap_) f(module);
    (void)machine_.unmap_range(module.handle, module.size);
    module.unloaded = true;
    if (trace_.wants<trace::Library>()) {
        trace_.emit(trace::Library{.action = trace::LibraryAction::unload, .name = {module.name}, .base = {module.handle}, .refs = 0});
    }
    std::erase_if(bindings_, [&](const Binding& b) { return b.module == module.name; });
    // The retired bases form a bounded FIFO: the set answers membership, and the deque keeps the
    // eviction order. With kMaxRetired at 4096, the 4097th distinct unload forgets the oldest
    // base.
    if (retired_set_.insert(module.handle).second) {
        retired_order_.push_back(module.handle);
        if (retired_order_.size() > kMaxRetired) {
            retired_set_.erase(retired_order_.front());
            retired_order_.pop_front();
        }
    }
    // The record itself lives on for whoever still holds it.
    std::erase_if(modules_, [&](const auto& m) { return m.get() == &module; });
}

Result<std::shared_ptr<const Module>> ModuleTable::load_image(std::string name, fs::path path,
                                                              std::vector<std::uint8_t> bytes) {
    auto mapped = map_image(std::move(name), std::move(path), std::move(bytes));
    if (!mapped) return std::unexpected(mapped.error());
    std::shared_ptr<Module> m = *mapped;
    // refs is 1 during attach, so a free reached from the entry point finds a live reference
    // instead of the refs == 0 refusal.
    m->refs = 1;
    if (auto r = call_entry(*m, kDllProcessAttach); !r) {
        // A refused or failed attach leaves nothing behind.
        m->refs = 0;
        unmap(*m);
        return std::unexpected(r.error());
    }
    // If the entry point led to the module's own unload, the load is reported as refused rather
    // than handing out an unmapped module.
    if (m->unloaded) return fail(ErrorKind::refused, "it freed itself while attaching");
    return std::shared_ptr<const Module>(m);
}

Result<std::shared_ptr<const Module>> ModuleTable::load_file(const fs::path& path) {
    std::string name = path.filename().string();
    // A file already loaded under the same name only gains a reference: its bytes are not read
    // again and no attach is sent. find returns const, but the table owns the record.
    if (Module* m = const_cast<Module*>(find(name))) {
        ++m->refs;
        if (trace_.wants<trace::Library>()) {
            trace_.emit(trace::Library{.action = trace::LibraryAction::reference, .name = {m->name}, .base = {m->handle}, .refs = m->refs});
        }
        return hold(m->handle);
    }
    auto bytes = read_module_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return load_image(std::move(name), path, std::move(*bytes));
}

Result<std::shared_ptr<const Module>> ModuleTable::load_bytes(std::string name, std::vector<std::uint8_t> bytes) {
    // Applies the same limit as read_module_file does to files on disk.
    if (bytes.size() > kMaxLibraryFile)
        return fail(ErrorKind::limit, fmt::format("it is larger than {} MiB", static_cast<unsigned long long>(kMaxLibraryFile >> 20)));
    return load_image(std::move(name), {}, std::move(bytes));
}

std::uint32_t ModuleTable::refuse(trace::SystemCall call, std::string_view name, std::string reason) {
    if (trace_.wants<trace::CallRefused>()) trace_.emit(trace::CallRefused{call, {std::string(name)}, {std::move(reason)}});
    // Returns 0 so that callers can pass it on as the failed handle or address.
    return 0;
}

std::uint32_t ModuleTable::load_library(std::string_view name) {
    if (auto problem = bare_name_problem(name)) return refuse(trace::SystemCall::load_library, name, *problem);
    const std::string file = library_file_name(name);
    // Looked up by the derived file name, so "gauge" and "gauge.dll" share one record and one
    // reference count.
    if (Module* m = const_cast<Module*>(find(file))) {
        ++m->refs;
        if (trace_.wants<trace::Library>()) {
            trace_.emit(trace::Library{.action = trace::LibraryAction::reference, .name = {m->name}, .base = {m->handle}, .refs = m->refs});
        }
        return m->handle;
    }
    if (!options_.libraries) return refuse(trace::SystemCall::load_library, name, "there is no library folder");
    // Checked here as well as in map_image so that the refusal is traced with the name the guest
    // asked for.
    if (modules_.size() >= kMaxLoadedModules)
        return refuse(trace::SystemCall::load_library, name,
                      fmt::format("{} modules are loaded already, the most the host allows", kMaxLoadedModules));
    auto found = options_.libraries->open(file);
    if (!found) return refuse(trace::SystemCall::load_library, name, found.error().message);
    auto loaded = load_image(found->name, found->path, std::move(found->bytes));
    // The message is prefixed with the name as found in the folder, which may differ in case from
    // the request.
    if (!loaded) return refuse(trace::SystemCall::load_library, name, found->name + ": " + loaded.error().message);
    return (*loaded)->handle;
}

// Takes no reference. An unknown but well-formed name gives 0 without a refusal event.
std::uint32_t ModuleTable::module_handle(std::string_view name) {
    if (auto problem = bare_name_problem(name)) return refuse(trace::SystemCall::get_module_handle, name, *problem);
    const Module* m = find(name);
    return m ? m->handle : 0;
}

void ModuleTable::stale_handle(trace::SystemCall call, std::uint32_t handle) {
    if (!trace_.wants<trace::UnloadedHandle>()) return;
    trace_.emit(trace::UnloadedHandle{call, {handle}});
}

std::uint32_t ModuleTable::proc_address(std::uint32_t handle, std::string_view name) {
    const Module* m = find(handle);
    if (!m) {
        // A stale-handle event is traced only for a handle that is still remembered as retired;
        // any other unknown handle just gets 0.
        if (retired(handle)) stale_handle(trace::SystemCall::get_proc_address, handle);
        return 0;
    }
    const pe::Export* e = m->image->find_export(name);
    // Forwarded exports, exports at RVA 0 and exports past the mapped size give 0 rather than an
    // address.
    if (!e || e->forwarder || e->rva == 0 || e->rva >= m->size) return 0;
    return m->handle + e->rva;
}

std::uint32_t ModuleTable::proc_address(std::uint32_t handle, std::uint16_t ordinal) {
    const Module* m = find(handle);
    if (!m) {
        if (retired(handle)) stale_handle(trace::SystemCall::get_proc_address, handle);
        return 0;
    }
    // Ordinal lookup follows the same rules as lookup by name.
    const pe::Export* e = m->image->find_export(std::uint32_t{ordinal});
    if (!e || e->forwarder || e->rva == 0 || e->rva >= m->size) return 0;
    return m->handle + e->rva;
}

bool ModuleTable::free_library(std::uint32_t handle, std::uint32_t caller) {
    std::shared_ptr<Module> m = std::const_pointer_cast<Module>(hold(handle));
    if (!m) {
        if (retired(handle)) stale_handle(trace::SystemCall::free_library, handle);
        return false;
    }
    // Refuses the free when refs is 0, as it is during a failed attach, or when a detach frees its
    // own module again.
    if (m->refs == 0) return false;   // already on its way out
    // Code of the module freeing the module itself: its memory must stay
    // until the guest has left it, so the release waits for the host's
    // outermost call to return.
    if (caller != 0 && caller - m->handle < m->size && machine_.call_depth() > 0) {
        deferred_frees_.push_back(handle);
        if (trace_.wants<trace::SelfFree>()) {
            trace_.emit(trace::SelfFree{{m->name}, {handle}});
        }
        return true;
    }
    // Each free drops one reference; only the last one sends detach and unmaps.
    --m->refs;
    if (m->refs > 0) {
        if (trace_.wants<trace::Library>()) {
            trace_.emit(trace::Library{.action = trace::LibraryAction::release, .name = {m->name}, .base = {m->handle}, .refs = m->refs});
        }
        return true;
    }
    (void)call_entry(*m, kDllProcessDetach);   // its result does not matter; a fault is traced
    unmap(*m);
    return true;
}

void ModuleTable::run_deferred() {
    // Each round takes the whole queue by swap, because a free may queue new ones. After
    // kMaxDeferredRounds rounds, anything still queued is dropped by the clear below.
    for (int round = 0; round < kMaxDeferredRounds && !deferred_frees_.empty(); ++round) {
        std::vector<std::uint32_t> frees;
        frees.swap(deferred_frees_);
        for (std::uint32_t handle : frees) free_library(handle);
    }
    deferred_frees_.clear();
}

Result<void> ModuleTable::notify_threads(std::uint32_t reason) {
    // In load order, as Windows does; a module unloaded meanwhile is skipped.
    std::vector<std::shared_ptr<Module>> loaded = modules_;
    for (const auto& m : loaded) {
        if (m->unloaded) continue;
        // Stops at the first module whose entry point faults or fails, and prefixes the error with
        // that module's name.
        if (auto r = call_entry(*m, reason); !r) return fail(m->name + ": ", r.error());
    }
    return {};
}

}  // namespace panelhost::win
