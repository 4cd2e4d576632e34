#include "coverage/recorder.h"

#include <algorithm>

namespace panelhost::coverage {

Recorder::Recorder() : cache_(kCacheSize) {}

void Recorder::loaded(const std::filesystem::path& file, std::uint32_t base, std::uint32_t size) {
    auto& runs = modules_[file];
    if (!runs) {
        runs = std::make_unique<ModuleRuns>();
        runs->file = file;
    }
    ++runs->loads;
    unloaded(base);   // whatever lay there before is gone
    auto at = std::lower_bound(mappings_.begin(), mappings_.end(), base,
                               [](const Mapping& m, std::uint32_t b) { return m.base < b; });
    mappings_.insert(at, Mapping{base, size, runs.get()});
    current_ = nullptr;   // pointers into mappings_ moved
}

void Recorder::unloaded(std::uint32_t base) {
    std::erase_if(mappings_, [&](const Mapping& m) { return m.base == base; });
    current_ = nullptr;
    previous_ = nullptr;
    // The cache may hold blocks of the image that went; a later image at
    // the same addresses must not count for it.
    std::fill(cache_.begin(), cache_.end(), Slot{});
}

Recorder::Mapping* Recorder::find(std::uint32_t address) {
    auto at = std::upper_bound(mappings_.begin(), mappings_.end(), address,
                               [](std::uint32_t a, const Mapping& m) { return a < m.base; });
    if (at == mappings_.begin()) return nullptr;
    --at;
    return address - at->base < at->size ? &*at : nullptr;
}

void Recorder::follows(BlockRun& before, std::uint32_t rva) {
    for (std::uint8_t i = 0; i < before.nexts; ++i) {
        if (before.next_rva[i] == rva) {
            ++before.next_count[i];
            return;
        }
    }
    if (before.nexts < 2) {
        before.next_rva[before.nexts] = rva;
        before.next_count[before.nexts] = 1;
        ++before.nexts;
    } else {
        before.more_nexts = true;
    }
}

}  // namespace panelhost::coverage
