// Which guest code ran: the translated blocks of each loaded module, how
// often, and which block followed which (so that a conditional branch's two
// outcomes can be told apart afterwards). The machine's block hook calls
// block() before every block it runs, so that path is short: a one-entry
// check of the module last seen, a small direct-mapped cache of recent
// blocks, and a hash table only on a cache miss. Everything is kept by the
// module's file and relative to its image, so lives, passes and loads at
// other bases add up.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace panelhost::coverage {

// One translated block as it ran: its size and how often, and the first
// two different blocks that came right after it in the same module (a
// conditional branch has two: its target and the next instruction).
struct BlockRun {
    std::uint32_t size = 0;
    std::uint64_t count = 0;
    std::array<std::uint32_t, 2> next_rva{};   // valid up to `nexts`
    std::array<std::uint64_t, 2> next_count{};
    std::uint8_t nexts = 0;
    bool more_nexts = false;                    // a third one came (an indirect jump, a return)
};

// What ran of one module, keyed by (rva << 32 | size): the same start may
// be translated at more than one size (single steps, a block cut by a hook).
struct ModuleRuns {
    std::filesystem::path file;
    std::unordered_map<std::uint64_t, BlockRun> blocks;
    std::uint64_t loads = 0;   // how often it was mapped
};

class Recorder {
public:
    Recorder();

    // A module's image now lies at [base, base + size). Blocks there count
    // for `file` (the path the host loaded it from), at address - base.
    void loaded(const std::filesystem::path& file, std::uint32_t base, std::uint32_t size);
    // The image at `base` is gone; what it ran is kept.
    void unloaded(std::uint32_t base);
    // A new guest call begins: the last block ran is no predecessor of the
    // next (a call that ended in a fault or at its budget stopped anywhere).
    void call_boundary() { previous_ = nullptr; }

    // The block [address, address + size) is about to run.
    void block(std::uint32_t address, std::uint32_t size) {
        Mapping* m = current_;
        if (!m || address - m->base >= m->size) {
            m = find(address);
            current_ = m;
            if (!m) {
                previous_ = nullptr;   // host stubs, or code outside every module
                return;
            }
        }
        Slot& slot = cache_[(address ^ size) & (kCacheSize - 1)];
        BlockRun* run;
        if (slot.run && slot.address == address && slot.size == size && slot.runs == m->runs) {
            run = slot.run;
        } else {
            run = &m->runs->blocks[std::uint64_t(address - m->base) << 32 | size];
            run->size = size;
            slot = Slot{address, size, m->runs, run};
        }
        ++run->count;
        if (previous_ && previous_runs_ == m->runs) follows(*previous_, address - m->base);
        previous_ = run;
        previous_runs_ = m->runs;
    }

    // Every module that ran, or was loaded, by file.
    const std::map<std::filesystem::path, std::unique_ptr<ModuleRuns>>& modules() const { return modules_; }

private:
    struct Mapping {
        std::uint32_t base = 0, size = 0;
        ModuleRuns* runs = nullptr;
    };
    struct Slot {
        std::uint32_t address = 0, size = 0;
        ModuleRuns* runs = nullptr;
        BlockRun* run = nullptr;
    };
    static constexpr std::size_t kCacheSize = 1024;

    Mapping* find(std::uint32_t address);
    static void follows(BlockRun& before, std::uint32_t rva);

    std::map<std::filesystem::path, std::unique_ptr<ModuleRuns>> modules_;
    std::vector<Mapping> mappings_;   // sorted by base
    Mapping* current_ = nullptr;
    BlockRun* previous_ = nullptr;
    ModuleRuns* previous_runs_ = nullptr;
    std::vector<Slot> cache_;
};

}  // namespace panelhost::coverage
