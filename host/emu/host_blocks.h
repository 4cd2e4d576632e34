// Host memory for guest regions: zeroed, page-aligned blocks. The kernel
// supplies fresh pages as they are first touched, so a large region (the
// stack) costs nothing until used.
//
// A block given back is kept for the next block of the same size: a module
// loaded again (validate loads one some sixty times) gets pages already in
// place, cleared by one memset, where fresh ones would each fault in and be
// unmapped again. Small blocks only, a few of them.
//
// Every block holds its HostBlocks, so a block that comes back late (from an
// idle engine closed as its thread ends) still finds it; the spare blocks go
// back to the system with the last holder. One address space at a time uses
// a HostBlocks (it goes from one to the next with their engine), so it takes
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace panelhost::emu {

class HostBlocks : public std::enable_shared_from_this<HostBlocks> {
public:
    static constexpr std::uint32_t kMaxSpareBlock = 256 * 1024;
    static constexpr std::size_t kMaxSpareBlocks = 16;

    static std::shared_ptr<HostBlocks> create() { return std::shared_ptr<HostBlocks>(new HostBlocks); }
    ~HostBlocks();
    HostBlocks(const HostBlocks&) = delete;
    HostBlocks& operator=(const HostBlocks&) = delete;

    // A zeroed block of `size` bytes (whole pages), or null when the system
    // has no memory for it.
    std::shared_ptr<std::uint8_t> take(std::uint32_t size);
    // Blocks kept for reuse.
    std::size_t spare() const { return spare_.size(); }

private:
    HostBlocks() = default;
    void give_back(std::uint8_t* block, std::uint32_t size);

    std::vector<std::pair<std::uint8_t*, std::uint32_t>> spare_;
};

}  // namespace panelhost::emu
