// The code vetter: guest code is checked block by block before it first
// runs (and again after it changes), so that nothing a Windows user-mode
// process could not do gets the chance to run.
//
//  - Privileged and kernel-entry instructions (in/out, hlt, cli/sti,
//    rdmsr/wrmsr, moves to control and debug registers, descriptor-table
//    loads, syscall, sysenter, int 0x2e) refuse the block.
//  - Instructions that must be watched as they run become sites: rdtsc and
//    rdtscp, which the machine answers from its instruction count so that a
//    run replays, and aligned SSE accesses, whose address the machine checks
//    (Windows faults on a misaligned one).
//  - cpuid answers a fixed CPU identity (cpuid()).
//
// The vetter knows nothing of the engine: the machine hands it a block's
// bytes and asks it about sites; registers are read by the machine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fault.h"
#include "emu/disassembler.h"

namespace panelhost::emu {

// An instruction watched as it runs.
struct Site {
    enum class Kind { time_stamp, time_stamp_and_id, aligned } kind = Kind::aligned;
    std::uint8_t length = 0;    // of the instruction
    // aligned: the memory operand's parts (Unicorn register ids, 0 when none)
    int base = 0, index = 0;
    std::uint32_t scale = 1;
    std::int32_t displacement = 0;
    std::string text;           // the instruction, for the fault
};

// Why a block may not run: the fault's kind, where, and what.
struct Refusal {
    FaultKind kind = FaultKind::privileged_instruction;
    std::uint32_t pc = 0;
    std::string detail;
};

class Vetter {
public:
    static Result<std::unique_ptr<Vetter>> create();
    Vetter(const Vetter&) = delete;
    Vetter& operator=(const Vetter&) = delete;

    // The block at `address` of `size` bytes was found clean and has not
    // changed since.
    // A direct-mapped cache in front of the map answers most look-ups.
    bool vetted(std::uint32_t address, std::uint32_t size) const {
        CachedBlock& slot = cache_[cache_slot(address)];
        if (slot.address == address && slot.size != 0) return slot.size == size;
        auto it = blocks_.find(address);
        if (it == blocks_.end()) return false;
        slot = {address, it->second};
        return it->second == size;
    }
    // Checks a block, `code` being its bytes as they are now. Clean: the
    // block and its sites are remembered. Otherwise the refusal.
    std::optional<Refusal> vet(std::uint32_t address, std::span<const std::uint8_t> code);
    // The site at `pc`, or null; one bit test for a page without sites.
    const Site* site(std::uint32_t pc) const {
        if (!site_pages_[pc / kVetPageSize]) return nullptr;
        auto it = sites_.find(pc);
        return it == sites_.end() ? nullptr : &it->second;
    }
    // The code in [address, address + size) changed or went away: the blocks
    // that overlap it are vetted again when they next run.
    void forget(std::uint32_t address, std::uint64_t size);

    // The first instruction of `bytes` (at guest `address`) as text
    // ("mov eax, dword ptr [ecx]"); empty when none decodes.
    std::string disassemble(std::span<const std::uint8_t> bytes, std::uint32_t address) const;

private:
    static constexpr std::uint32_t kVetPageSize = 0x1000;
    explicit Vetter(Disassembler disassembler) : disassembler_(std::move(disassembler)) {}

    // The look-up cache: one block per slot, chosen by its start address;
    // an empty slot has size 0. forget() clears the slots of the blocks it
    // drops, so the cache never answers for code that changed.
    struct CachedBlock {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
    };
    static constexpr std::size_t kCacheSlots = 1024;
    static std::size_t cache_slot(std::uint32_t address) { return (address ^ (address >> 10)) % kCacheSlots; }

    Disassembler disassembler_;
    mutable std::array<CachedBlock, kCacheSlots> cache_{};
    // Blocks found clean: start -> size; per page, the blocks that lie on it.
    std::unordered_map<std::uint32_t, std::uint32_t> blocks_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> block_pages_;
    std::unordered_map<std::uint32_t, Site> sites_;
    std::vector<bool> site_pages_;   // one bit per guest page: it holds a site
};

// The address an aligned site reads or writes, from its registers' values.
std::uint32_t effective_address(const Site& site, std::uint32_t base, std::uint32_t index);

// The guest's time-stamp counter: instructions since the machine started,
// times a fixed rate, so that a replay reads the same clock.
std::uint64_t time_stamp(std::uint64_t instructions);

// What cpuid answers for a leaf: an i686 with x87, TSC, CMPXCHG8B, CMOV,
// MMX, FXSR, SSE and SSE2, named "PanelhostX86"; every other leaf reads
// zero.
struct CpuidAnswer {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
CpuidAnswer cpuid(std::uint32_t leaf);

}  // namespace panelhost::emu
