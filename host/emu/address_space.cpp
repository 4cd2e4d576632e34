// Guest memory: regions mapped with their protections over host memory the
// address space owns, host reads and writes (plain copies through its own
// page look-up), strings, the host data region, the code that must be vetted
// again when the bytes under it change, and the write guard that hands guest
// writes to the watchers by page protection.
#include "emu/address_space.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace panelhost::emu {

namespace {

std::uint32_t uc_perms(std::uint32_t perms) {
    std::uint32_t p = 0;
    if (perms & kRead) p |= UC_PROT_READ;
    if (perms & kWrite) p |= UC_PROT_WRITE;
    if (perms & kExec) p |= UC_PROT_EXEC;
    return p;
}

// The fixed regions, in address order and apart: retire() unmaps the gaps
// between them.
struct FixedRegion {
    std::uint32_t address, size, perms;
    const char* what;
};
constexpr FixedRegion kFixedRegions[] = {
    {kStubBase, kStubPageSize, kRead | kExec, "stubs"},
    {kHostDataBase, kHostDataSize, kRead | kWrite, "host data"},
    {kStackBase, kStackSize, kRead | kWrite, "stack"},
};
static_assert(kStubBase + kStubPageSize <= kHostDataBase && kHostDataBase + kHostDataSize <= kStackBase);

}  // namespace

// ------------------------------------------------------------ fixed regions

Result<void> AddressSpace::map_fixed() {
    for (const FixedRegion& f : kFixedRegions)
        if (auto r = map(f.address, f.size, f.perms, f.what); !r) return r;
    // The stub page starts as int3 throughout; no code has been translated
    // yet, so its host memory is simply filled.
    std::memset(regions_.at(kStubBase).host, 0xCC, kStubPageSize);
    return {};
}

AddressSpace::AddressSpace(Engine& engine, Vetter& vetter)
    : engine_(engine), vetter_(vetter), blocks_(HostBlocks::create()) {}

void AddressSpace::adopt(KeptMemory kept) {
    blocks_ = std::move(kept.blocks);
    // Pages given back read as zero (the stack and host data gave theirs
    // back when the engine went idle).
    for (std::size_t i = 0; i < std::size(kFixedRegions) && i < kept.mapped.size(); ++i) {
        const FixedRegion& f = kFixedRegions[i];
        Region region{f.size, f.perms, f.what, kept.mapped[i], kept.mapped[i].get()};
        judge_region(f.address, region);
        regions_.emplace(f.address, std::move(region));
    }
}

std::optional<KeptMemory> AddressSpace::retire() {
    KeptMemory kept{.blocks = blocks_};
    for (const FixedRegion& f : kFixedRegions) {
        auto it = regions_.find(f.address);
        if (it == regions_.end() || it->second.size != f.size || it->second.perms != f.perms ||
            it->second.host != it->second.block.get())
            return std::nullopt;
        kept.mapped.push_back(it->second.block);
    }
    // Every other region goes, with its translated code and the write hooks
    // on it (a shared engine mapping whole): the gaps around the fixed
    // regions, in address order, unmapped as any caller unmaps them.
    std::uint32_t from = 0;
    for (const FixedRegion& f : kFixedRegions) {
        if (!unmap_range(from, f.address - from)) return std::nullopt;
        from = f.address + f.size;
    }
    if (!unmap_range(from, static_cast<std::uint32_t>(0x100000000ull - from))) return std::nullopt;
    // The host data and the stack give their pages back while idle.
    madvise(regions_.at(kHostDataBase).host, kHostDataSize, MADV_DONTNEED);
    madvise(regions_.at(kStackBase).host, kStackSize, MADV_DONTNEED);
    return kept;
}

// ------------------------------------------------------------ regions

Result<void> AddressSpace::map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what) {
    if (address % kPageSize || size == 0 || size % kPageSize)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {} bytes are not whole pages", what.c_str(), address, size));
    if (!is_free(address, size)) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: the range is in use", what.c_str(), address));
    auto block = blocks_->take(size);
    if (!block) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: no host memory for {} bytes", what.c_str(), address, size));
    Region region{size, perms, std::move(what), block, block.get()};
    judge_region(address, region);
    if (auto err = static_cast<uc_err>(engine_map(address, region)); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {}", region.what.c_str(), address, uc_strerror(err)));
    regions_.emplace(address, std::move(region));
    forget_pages();
    writer_known_ = false;
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    return {};
}

Result<void> AddressSpace::map_runs(std::uint32_t address, std::uint32_t size, std::span<const PageRun> runs,
                               std::string what) {
    std::uint64_t covered = 0;
    for (const PageRun& run : runs) {
        if (run.offset != covered || run.size == 0 || run.size % kPageSize) break;
        covered += run.size;
    }
    if (address % kPageSize || size == 0 || covered != size)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: the runs do not cover {} bytes in whole pages",
                                                     what.c_str(), address, size));
    if (!is_free(address, size)) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: the range is in use", what.c_str(), address));
    auto block = blocks_->take(size);
    if (!block) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: no host memory for {} bytes", what.c_str(), address, size));
    std::vector<Region> pieces;
    pieces.reserve(runs.size());
    for (const PageRun& run : runs) {
        pieces.push_back(Region{run.size, run.perms, what, block, block.get() + run.offset});
        judge_region(address + run.offset, pieces.back());
    }
    // One engine mapping per stretch of regions the engine sees alike, and
    // read-only pages just before code (an image's headers) in the code's
    // mapping: a block that starts in them is refused as the engine would
    // refuse its fetch (refuses_fetch()). Nothing can run into them
    // from code before them, so that is the only way to run them.
    struct Mapping {
        std::size_t first, last;   // pieces [first, last)
        std::uint32_t start, size, perms;
        bool direct;
    };
    constexpr std::uint32_t kReadOnly = UC_PROT_READ, kCode = UC_PROT_READ | UC_PROT_EXEC;
    std::vector<Mapping> mappings;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint32_t start = address + runs[i].offset;
        const std::uint32_t perms = engine_perms(pieces[i]);
        if (!mappings.empty()) {
            Mapping& m = mappings.back();
            const bool alike = m.perms == perms;
            const bool code_after_headers = m.perms == kReadOnly && perms == kCode && !m.direct;
            if (shares_mapping(pieces[m.last - 1]) && shares_mapping(pieces[i]) && (alike || code_after_headers)) {
                m.last = i + 1;
                m.size += pieces[i].size;
                m.perms = perms;
                m.direct = m.direct || pieces[i].direct;
                continue;
            }
        }
        mappings.push_back({i, i + 1, start, pieces[i].size, perms, pieces[i].direct});
    }
    for (std::size_t k = 0; k < mappings.size(); ++k) {
        const Mapping& m = mappings[k];
        const std::uint32_t perms = m.perms;
        uc_err err = uc_mem_map_ptr(engine_.uc(), m.start, m.size, perms, pieces[m.first].host);
        // Unicorn maps memory read-only (dropping a handled store) only when
        // its protection is changed; the other regions of a mapping fault on
        // a store before that matters.
        if (err == UC_ERR_OK && m.direct) {
            err = uc_mem_protect(engine_.uc(), m.start, m.size, perms);
            if (err != UC_ERR_OK) uc_mem_unmap(engine_.uc(), m.start, m.size);
        }
        if (err != UC_ERR_OK) {
            for (std::size_t j = 0; j < k; ++j) uc_mem_unmap(engine_.uc(), mappings[j].start, mappings[j].size);
            return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {}", what.c_str(), m.start, uc_strerror(err)));
        }
    }
    for (const Mapping& m : mappings)
        if (m.last - m.first > 1) shared_.emplace(m.start, m.size);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint32_t start = address + runs[i].offset;
        const std::uint32_t perms = pieces[i].perms;
        regions_.emplace(start, std::move(pieces[i]));
        if ((perms & kWrite) && (perms & kExec)) watch_code_writes(start, runs[i].size);
    }
    forget_pages();
    writer_known_ = false;
    return {};
}

Result<void> AddressSpace::unshare(std::uint32_t address, std::uint64_t end) {
    auto s = shared_.upper_bound(address);
    if (s != shared_.begin() && std::uint64_t{std::prev(s)->first} + std::prev(s)->second > address) --s;
    while (s != shared_.end() && s->first < end) {
        const auto [start, length] = *s;
        s = shared_.erase(s);
        drop_translations(start, length);
        if (uc_err err = uc_mem_unmap(engine_.uc(), start, length); err != UC_ERR_OK)
            return fail(ErrorKind::internal, fmt::format("cannot unmap 0x{:08x}: {}", start, uc_strerror(err)));
        const std::uint64_t stop = std::uint64_t{start} + length;
        for (auto it = regions_.lower_bound(start); it != regions_.end() && it->first < stop; ++it)
            if (auto err = static_cast<uc_err>(engine_map(it->first, it->second)); err != UC_ERR_OK)
                return fail(ErrorKind::internal, fmt::format("cannot map 0x{:08x}: {}", it->first, uc_strerror(err)));
    }
    return {};
}

Result<void> AddressSpace::unmap(std::uint32_t address, std::uint32_t size) {
    auto it = regions_.find(address);
    if (it == regions_.end() || it->second.size != size)
        return fail(ErrorKind::internal, fmt::format("nothing of {} bytes is mapped at 0x{:08x}", size, address));
    if (auto r = unshare(address, std::uint64_t{address} + size); !r) return r;
    // Translated code goes first: once unmapped, the engine can no longer
    // find it by address, and it would outlive the mapping.
    invalidate_code(address, size);
    if (uc_err err = uc_mem_unmap(engine_.uc(), address, size); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot unmap 0x{:08x}: {}", address, uc_strerror(err)));
    for (auto w = code_write_hooks_.lower_bound(address); w != code_write_hooks_.end() && w->first - address < size;) {
        engine_.remove_hook(w->second.second);
        w = code_write_hooks_.erase(w);
    }
    regions_.erase(it);
    forget_pages();
    writer_known_ = false;
    return {};
}

Result<void> AddressSpace::unmap_range(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    // Shared engine mappings that lie within go whole, at once.
    for (auto s = shared_.lower_bound(address); s != shared_.end() && s->first < end;) {
        const auto [start, length] = *s;
        const std::uint64_t stop = std::uint64_t{start} + length;
        if (stop > end) {
            ++s;
            continue;
        }
        invalidate_code(start, length);
        if (uc_err err = uc_mem_unmap(engine_.uc(), start, length); err != UC_ERR_OK)
            return fail(ErrorKind::internal, fmt::format("cannot unmap 0x{:08x}: {}", start, uc_strerror(err)));
        s = shared_.erase(s);
        regions_.erase(regions_.lower_bound(start),
                       stop > 0xFFFFFFFFull ? regions_.end() : regions_.lower_bound(static_cast<std::uint32_t>(stop)));
        forget_pages();
        writer_known_ = false;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inside;
    for (auto it = regions_.lower_bound(address); it != regions_.end() && it->first < end; ++it)
        if (std::uint64_t{it->first} + it->second.size <= end) inside.emplace_back(it->first, it->second.size);
    for (const auto& [start, length] : inside)
        if (auto r = unmap(start, length); !r) return r;
    return {};
}

// A region boundary at `address` (inside a mapped region: the region becomes
// two, over the same host memory).
Result<void> AddressSpace::split_at(std::uint32_t address) {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return {};
    --it;
    const std::uint32_t start = it->first;
    if (start == address || address - start >= it->second.size) return {};
    if (auto r = unshare(start, std::uint64_t{start} + it->second.size); !r) return r;
    Region& whole = it->second;
    const std::uint32_t first = address - start, second = whole.size - first;
    drop_translations(start, whole.size);
    if (uc_err err = uc_mem_unmap(engine_.uc(), start, whole.size); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot split 0x{:08x}: {}", start, uc_strerror(err)));
    Region tail = whole;
    tail.size = second;
    tail.host = whole.host + first;
    whole.size = first;
    const auto a = static_cast<uc_err>(engine_map(start, whole));
    const auto b = static_cast<uc_err>(engine_map(address, tail));
    regions_.emplace(address, std::move(tail));
    forget_pages();
    if (a != UC_ERR_OK || b != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot split 0x{:08x}: {}", start, uc_strerror(a != UC_ERR_OK ? a : b)));
    return {};
}

Result<void> AddressSpace::protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms) {
    const std::uint64_t end = std::uint64_t{address} + size;
    if (address % kPageSize || size == 0 || size % kPageSize || end > 0x100000000ull)
        return fail(ErrorKind::internal, fmt::format("cannot protect 0x{:08x}+0x{:x}: not whole pages", address, size));
    for (std::uint64_t a = address; a < end;) {
        const Page* p = page(static_cast<std::uint32_t>(a));
        if (!p) return fail(ErrorKind::internal, fmt::format("cannot protect 0x{:08x}+0x{:x}: {}", address, size, uc_strerror(UC_ERR_NOMEM)));
        a = std::uint64_t{p->start} + p->region->size;
    }
    if (auto r = unshare(address, end); !r) return r;
    if (auto r = split_at(address); !r) return r;
    if (end < 0x100000000ull)
        if (auto r = split_at(static_cast<std::uint32_t>(end)); !r) return r;
    for (auto it = regions_.lower_bound(address); it != regions_.end() && it->first < end; ++it) {
        Region& region = it->second;
        region.perms = perms;
        judge_region(it->first, region);
        if (uc_err err = uc_mem_protect(engine_.uc(), it->first, region.size, engine_perms(region)); err != UC_ERR_OK)
            return fail(ErrorKind::internal, fmt::format("cannot protect 0x{:08x}+0x{:x}: {}", address, size, uc_strerror(err)));
    }
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    invalidate_code(address, size);
    return {};
}

bool AddressSpace::is_free(std::uint32_t address, std::uint64_t size) const {
    std::uint64_t end = std::uint64_t{address} + size;
    if (address < 0x10000 || end > 0x100000000ull) return false;
    auto it = regions_.upper_bound(address);
    if (it != regions_.end() && it->first < end) return false;
    if (it != regions_.begin()) {
        auto prev = std::prev(it);
        if (std::uint64_t{prev->first} + prev->second.size > address) return false;
    }
    return true;
}

Result<std::uint32_t> AddressSpace::find_free(std::uint32_t size) const {
    constexpr std::uint32_t kGranule = 0x10000;
    std::uint64_t rounded = (std::uint64_t{size} + kGranule - 1) / kGranule * kGranule;
    for (std::uint64_t a = kImageArenaBase; a + rounded <= kImageArenaEnd; a += kGranule)
        if (is_free(static_cast<std::uint32_t>(a), rounded)) return static_cast<std::uint32_t>(a);
    return fail(ErrorKind::internal, fmt::format("no free range of {} bytes for an image", size));
}

std::string AddressSpace::region_name(std::uint32_t address) const {
    const Page* p = page(address);
    return p ? p->region->what : std::string();
}

std::uint8_t* AddressSpace::host(std::uint32_t address, std::uint32_t size) {
    auto it = regions_.find(address);
    return it != regions_.end() && it->second.size == size ? it->second.host : nullptr;
}

// Code the guest can write needs its vetting redone when it changes.
void AddressSpace::watch_code_writes(std::uint32_t address, std::uint32_t size) {
    for (const auto& [start, watch] : code_write_hooks_)
        if (start <= address && std::uint64_t{address} + size <= std::uint64_t{start} + watch.first) return;
    if (auto hook = engine_.watch_writes(address, size)) code_write_hooks_[address] = {size, *hook};
}

// ------------------------------------------------------------ host access

const AddressSpace::Page* AddressSpace::page(std::uint32_t address) const {
    const std::uint32_t number = address / kPageSize;
    Page& slot = pages_[number % pages_.size()];
    if (slot.region && slot.number == number) return &slot;
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return nullptr;
    --it;
    if (address - it->first >= it->second.size) return nullptr;
    // The look-up serves the const readers and write() alike.
    slot = Page{number, it->first, const_cast<Region*>(&it->second)};
    return &slot;
}

void AddressSpace::forget_pages() { pages_.fill(Page{}); }

Result<void> AddressSpace::read(std::uint32_t address, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const Page* p = done == 0 || at != 0 ? page(at) : nullptr;
        if (!p) return fail(ErrorKind::malformed, fmt::format("cannot read {} bytes at 0x{:08x}", out.size(), address));
        const std::uint32_t offset = at - p->start;
        const std::size_t n = std::min<std::size_t>(out.size() - done, p->region->size - offset);
        std::memcpy(out.data() + done, p->region->host + offset, n);
        done += n;
    }
    return {};
}

Result<void> AddressSpace::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    // Every page first, so that a write that does not fit changes nothing.
    std::size_t checked = 0;
    while (checked < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(checked);
        const Page* p = checked == 0 || at != 0 ? page(at) : nullptr;
        if (!p) return fail(ErrorKind::malformed, fmt::format("cannot write {} bytes at 0x{:08x}", bytes.size(), address));
        checked += std::min<std::size_t>(bytes.size() - checked, p->region->size - (at - p->start));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(done);
        const Page* p = page(at);
        const std::uint32_t offset = at - p->start;
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, p->region->size - offset);
        std::memcpy(p->region->host + offset, bytes.data() + done, n);
        // Translated code of an executable region goes; data needs nothing.
        if (p->region->perms & kExec) uc_ctl_remove_cache(engine_.uc(), at, std::uint64_t{at} + n);
        done += n;
    }
    code_written(address, static_cast<std::uint32_t>(bytes.size()));
    return {};
}

Result<std::string> AddressSpace::read_string(std::uint32_t address, std::size_t max_length) const {
    std::string s(max_length, '\0');
    auto length = copy_c_string(address, s);
    if (!length) {
        if (length.error() == CStringFault::unreadable)
            return fail(ErrorKind::malformed, fmt::format("cannot read the string at 0x{:08x}", address));
        return fail(ErrorKind::malformed, fmt::format("the string at 0x{:08x} has no end within {} bytes", address, max_length));
    }
    s.resize(*length);
    return s;
}

std::optional<std::string_view> AddressSpace::read_string(std::uint32_t address, std::span<char> buffer) const {
    auto length = copy_c_string(address, buffer);
    if (!length) return std::nullopt;
    return std::string_view(buffer.data(), *length);
}

std::expected<std::size_t, AddressSpace::CStringFault> AddressSpace::copy_c_string(std::uint32_t address,
                                                                        std::span<char> buffer) const {
    std::size_t length = 0;
    while (length < buffer.size()) {
        const std::uint32_t cursor = address + static_cast<std::uint32_t>(length);
        const Page* p = length == 0 || cursor != 0 ? page(cursor) : nullptr;
        if (!p) return std::unexpected(CStringFault::unreadable);
        const std::uint32_t offset = cursor - p->start;
        const std::size_t n = std::min<std::size_t>(buffer.size() - length, p->region->size - offset);
        const auto* from = reinterpret_cast<const char*>(p->region->host + offset);
        const void* nul = std::memchr(from, 0, n);
        const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - from) : n;
        std::memcpy(buffer.data() + length, from, take);
        length += take;
        if (nul) return length;
    }
    return std::unexpected(CStringFault::no_end);
}

Result<std::uint32_t> AddressSpace::allocate(std::uint32_t size, std::uint32_t alignment) {
    std::uint32_t a = (host_data_next_ + alignment - 1) / alignment * alignment;
    if (std::uint64_t{a} + size > kHostDataBase + kHostDataSize) return fail(ErrorKind::internal, "host data region is full");
    host_data_next_ = a + size;
    return a;
}

void AddressSpace::invalidate_code(std::uint32_t address, std::uint32_t size) {
    drop_translations(address, size);
    vetter_.forget(address, size);
}

// The engine finds translated code by the memory under it: this works only
// while [address, address + size) is mapped (before an unmap, never after).
void AddressSpace::drop_translations(std::uint32_t address, std::uint32_t size) {
    if (size) uc_ctl_remove_cache(engine_.uc(), address, std::uint64_t{address} + size);
}

// ------------------------------------------------------------ the write guard

int AddressSpace::add_write_watch(WriteWatch watch) {
    const int id = next_watch_++;
    const bool first = write_watches_.empty();
    write_watches_.emplace(id, std::move(watch));
    if (first) {
        // Until code runs and its own scope is known, what is open to no
        // code in particular (the stack, for the host's scope).
        writer_ = write_scope_ ? write_scope_(0) : WriteScope{};
        writer_known_ = false;
        guard_regions();
    }
    return id;
}

void AddressSpace::remove_write_watch(int id) {
    if (write_watches_.erase(id) && write_watches_.empty()) guard_regions();
}

// ------------------------------------------------------------ guest stores

// Unicorn 2.0.1 sends every guest store to a writable page down its slow
// path, where a code look-up and an allocation follow each one. A writable
// data region (not code) is therefore mapped without write permission, in
// Unicorn's read-only form, which drops the store once the write-protection
// hook has handled it; the address space makes the store itself in that hook
// (guest_store). That costs one region transaction more when it is mapped
// and makes every store to it cheaper, and it lets the write guard judge
// stores with no hook of its own: a look-up in the address space's own table.
std::uint32_t AddressSpace::engine_perms(const Region& region) {
    return uc_perms(region.direct || region.withheld ? region.perms & ~kWrite : region.perms);
}

int AddressSpace::engine_map(std::uint32_t address, const Region& region) {
    if (uc_err err = uc_mem_map_ptr(engine_.uc(), address, region.size, engine_perms(region), region.host); err != UC_ERR_OK)
        return err;
    // Unicorn maps memory read-only (dropping a handled store) only when
    // its protection is changed.
    return region.direct ? uc_mem_protect(engine_.uc(), address, region.size, engine_perms(region)) : UC_ERR_OK;
}

void AddressSpace::judge_region(std::uint32_t address, Region& region) const {
    const bool writable = region.perms & kWrite;
    region.direct = writable && !(region.perms & kExec);
    region.open = !guarding() || (writable && open_to_writer(address, region.size));
    // Writable code keeps Unicorn's own store path (it drops the translated
    // code a store changes); the guard withholds its write permission.
    region.withheld = writable && !region.direct && !region.open;
}

bool AddressSpace::open_to_writer(std::uint32_t address, std::uint32_t size) const {
    const std::uint64_t end = std::uint64_t{address} + size;
    for (const auto& [lo, hi] : writer_.open)
        if (address >= lo && end <= hi) return true;
    return false;
}

void AddressSpace::set_writer(std::uint32_t pc) {
    WriteScope scope = write_scope_ ? write_scope_(pc) : WriteScope{};
    if (scope.code_end <= scope.code_begin || pc < scope.code_begin || pc >= scope.code_end) {
        // No code range that holds pc: the answer holds for this block only.
        scope.code_begin = pc;
        scope.code_end = std::uint64_t{pc} + 1;
    }
    const bool same = scope.open == writer_.open;
    writer_ = std::move(scope);
    writer_known_ = true;
    if (!same) guard_regions();
}

// The guard's view of every region after the scope or the watchers changed:
// a table update, and a protection change for writable code only.
void AddressSpace::guard_regions() {
    for (auto& [start, region] : regions_) {
        const bool withheld = region.withheld;
        judge_region(start, region);
        if (region.withheld != withheld && uc_mem_protect(engine_.uc(), start, region.size, engine_perms(region)) != UC_ERR_OK)
            region.withheld = withheld;
    }
}

// A guest store to a page Unicorn maps without write permission: made here
// for writable data and for writable code the guard withheld (true), a
// fault otherwise (false). While watchers are set, every store the running
// code's scope does not open reaches them first. A region the scope opens
// only in part (a module's data page that also holds an ImportTable) is
// judged by the store's bytes: a store within an open range is the
// writer's own and reaches no watcher.
bool AddressSpace::guest_store(std::uint32_t address, std::uint32_t size, std::uint64_t value, bool unmapped) {
    const Page* p = unmapped ? nullptr : page(address);
    Region* region = p ? p->region : nullptr;
    const bool made = region && (region->direct || region->withheld);
    if (guarding() && !(made && (region->open || open_to_writer(address, size)))) {
        std::uint32_t pc = 0;
        uc_reg_read(engine_.uc(), UC_X86_REG_EIP, &pc);
        // Unicorn 2.0.1 makes an unaligned store it was allowed to make once
        // more, a byte at a time, each byte through this hook: the watchers
        // have seen the whole store, so not its bytes again.
        const bool again = size == 1 && pc == handed_.pc && address - handed_.address < handed_.size;
        if (!again) {
            handed_ = made && size > 1 && (address & (size - 1)) ? HandedStore{pc, address, size} : HandedStore{};
            for (const auto& [id, watch] : write_watches_) watch(pc, address, size);
        }
    }
    if (!made) return false;
    const std::uint32_t offset = address - p->start;
    const std::uint32_t n = std::min<std::uint32_t>({size, 8, region->size - offset});
    std::memcpy(region->host + offset, &value, n);
    if (region->perms & kExec) {
        uc_ctl_remove_cache(engine_.uc(), address, std::uint64_t{address} + n);
        code_written(address, n);
    }
    return true;
}

}  // namespace panelhost::emu
