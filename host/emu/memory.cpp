// Guest memory: regions mapped with their protections, host reads and
// writes, strings, the host data region, and the code that must be vetted
// again when the bytes under it change.
#include "emu/machine.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>

namespace panelhost::emu {

namespace {

std::uint32_t uc_perms(std::uint32_t perms) {
    std::uint32_t p = 0;
    if (perms & kRead) p |= UC_PROT_READ;
    if (perms & kWrite) p |= UC_PROT_WRITE;
    if (perms & kExec) p |= UC_PROT_EXEC;
    return p;
}

}  // namespace

Result<void> Machine::map(std::uint32_t address, std::uint32_t size, std::uint32_t perms, std::string what) {
    if (address % kPageSize || size == 0 || size % kPageSize)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {} bytes are not whole pages", what.c_str(), address, size));
    if (!is_free(address, size)) return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: the range is in use", what.c_str(), address));
    if (uc_err err = uc_mem_map(uc_, address, size, uc_perms(perms)); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot map {} at 0x{:08x}: {}", what.c_str(), address, uc_strerror(err)));
    regions_[address] = Region{size, perms, std::move(what)};
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    return {};
}

Result<void> Machine::unmap(std::uint32_t address, std::uint32_t size) {
    auto it = regions_.find(address);
    if (it == regions_.end() || it->second.size != size)
        return fail(ErrorKind::internal, fmt::format("nothing of {} bytes is mapped at 0x{:08x}", size, address));
    if (uc_err err = uc_mem_unmap(uc_, address, size); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot unmap 0x{:08x}: {}", address, uc_strerror(err)));
    invalidate_code(address, size);
    for (auto w = code_write_hooks_.lower_bound(address); w != code_write_hooks_.end() && w->first - address < size;) {
        uc_hook_del(uc_, w->second.second);
        w = code_write_hooks_.erase(w);
    }
    regions_.erase(it);
    return {};
}

Result<void> Machine::unmap_range(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inside;
    for (auto it = regions_.lower_bound(address); it != regions_.end() && it->first < end; ++it)
        if (std::uint64_t{it->first} + it->second.size <= end) inside.emplace_back(it->first, it->second.size);
    for (const auto& [start, length] : inside)
        if (auto r = unmap(start, length); !r) return r;
    return {};
}

Result<void> Machine::protect(std::uint32_t address, std::uint32_t size, std::uint32_t perms) {
    if (uc_err err = uc_mem_protect(uc_, address, size, uc_perms(perms)); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot protect 0x{:08x}+0x{:x}: {}", address, size, uc_strerror(err)));
    if ((perms & kWrite) && (perms & kExec)) watch_code_writes(address, size);
    vetter_->forget(address, size);
    return {};
}

bool Machine::is_free(std::uint32_t address, std::uint64_t size) const {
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

Result<std::uint32_t> Machine::find_free(std::uint32_t size) const {
    constexpr std::uint32_t kGranule = 0x10000;
    std::uint64_t rounded = (std::uint64_t{size} + kGranule - 1) / kGranule * kGranule;
    for (std::uint64_t a = kImageArenaBase; a + rounded <= kImageArenaEnd; a += kGranule)
        if (is_free(static_cast<std::uint32_t>(a), rounded)) return static_cast<std::uint32_t>(a);
    return fail(ErrorKind::internal, fmt::format("no free range of {} bytes for an image", size));
}

std::string Machine::region_name(std::uint32_t address) const {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return {};
    --it;
    if (std::uint64_t{it->first} + it->second.size <= address) return {};
    return it->second.what;
}

Result<void> Machine::read(std::uint32_t address, std::span<std::uint8_t> out) const {
    if (out.empty()) return {};
    if (uc_err err = uc_mem_read(uc_, address, out.data(), out.size()); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot read {} bytes at 0x{:08x}", out.size(), address));
    return {};
}

Result<void> Machine::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (uc_err err = uc_mem_write(uc_, address, bytes.data(), bytes.size()); err != UC_ERR_OK)
        return fail(ErrorKind::internal, fmt::format("cannot write {} bytes at 0x{:08x}", bytes.size(), address));
    code_written(address, static_cast<std::uint32_t>(bytes.size()));
    return {};
}

Result<std::string> Machine::read_string(std::uint32_t address, std::size_t max_length) const {
    std::string s;
    std::array<std::uint8_t, 64> chunk{};
    while (s.size() < max_length) {
        // Read up to the end of the page, so a string just before an
        // unmapped page still reads.
        std::uint32_t cursor = address + static_cast<std::uint32_t>(s.size());
        std::size_t n = std::min<std::size_t>({chunk.size(), kPageSize - cursor % kPageSize, max_length - s.size()});
        if (!read(cursor, std::span(chunk.data(), n)))
            return fail(ErrorKind::internal, fmt::format("cannot read the string at 0x{:08x}", address));
        for (std::size_t i = 0; i < n; ++i) {
            if (chunk[i] == 0) return s;
            s.push_back(static_cast<char>(chunk[i]));
        }
    }
    return fail(ErrorKind::internal, fmt::format("the string at 0x{:08x} has no end within {} bytes", address, max_length));
}

Result<std::uint32_t> Machine::allocate(std::uint32_t size, std::uint32_t alignment) {
    std::uint32_t a = (host_data_next_ + alignment - 1) / alignment * alignment;
    if (std::uint64_t{a} + size > kHostDataBase + kHostDataSize) return fail(ErrorKind::internal, "host data region is full");
    host_data_next_ = a + size;
    return a;
}

void Machine::invalidate_code(std::uint32_t address, std::uint32_t size) {
    if (size) uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
    vetter_->forget(address, size);
}

void Machine::code_written(std::uint32_t address, std::uint32_t size) { vetter_->forget(address, size); }



}  // namespace panelhost::emu
