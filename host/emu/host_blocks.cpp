/*
 * Hands out zeroed anonymous mmap blocks as shared_ptrs whose deleter gives them back to this
 * pool. take() first reuses a spare of exactly the requested size, clearing it with memset, and
 * maps a new block only when none matches.
 */
#include "emu/host_blocks.h"

#include <sys/mman.h>

#include <cstring>

namespace panelhost::emu {

HostBlocks::~HostBlocks() {
    for (const auto& [block, size] : spare_) munmap(block, size);
}

std::shared_ptr<std::uint8_t> HostBlocks::take(std::uint32_t size) {
    std::uint8_t* block = nullptr;
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if (it->second == size) {
            block = it->first;
            spare_.erase(it);
            break;
        }
    if (block) {
        std::memset(block, 0, size);
    } else {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        block = static_cast<std::uint8_t*>(p);
    }
    // Each deleter holds the pool, so it outlives every block it handed out.
    return std::shared_ptr<std::uint8_t>(block, [owner = shared_from_this(), size](std::uint8_t* b) {
        owner->give_back(b, size);
    });
}

void HostBlocks::give_back(std::uint8_t* block, std::uint32_t size) {
    // A 512 KiB block, or any block beyond the sixteenth spare, is unmapped at once.
    if (size <= kMaxSpareBlock && spare_.size() < kMaxSpareBlocks) spare_.emplace_back(block, size);
    else munmap(block, size);
}

}  // namespace panelhost::emu
