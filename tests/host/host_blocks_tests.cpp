// Host memory under guest regions: blocks given back are handed out again
// for their size, cleared; a block outlives every other holder of its
// HostBlocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/host_blocks.h"

// A namespace of its own: the suite's files may share one unity batch.
namespace host_blocks_test {

using panelhost::emu::HostBlocks;

bool zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(HostBlocks, ABlockGivenBackComesBackClearedForItsSizeOnly) {
    auto blocks = HostBlocks::create();
    auto first = blocks->take(0x2000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(zero(first.get(), 0x2000));
    std::memset(first.get(), 0xAB, 0x2000);
    std::uint8_t* const where = first.get();
    first.reset();
    EXPECT_EQ(blocks->spare(), 1u);

    auto other_size = blocks->take(0x1000);
    ASSERT_TRUE(other_size);
    EXPECT_NE(other_size.get(), where);
    auto again = blocks->take(0x2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), where);
    EXPECT_TRUE(zero(again.get(), 0x2000));

    // Large blocks go back to the system, and only so many small ones wait.
    blocks->take(HostBlocks::kMaxSpareBlock + 0x1000).reset();
    EXPECT_EQ(blocks->spare(), 0u);
    std::vector<std::shared_ptr<std::uint8_t>> many;
    for (std::size_t i = 0; i < HostBlocks::kMaxSpareBlocks + 4; ++i) many.push_back(blocks->take(0x1000));
    many.clear();
    EXPECT_EQ(blocks->spare(), HostBlocks::kMaxSpareBlocks);
}

TEST(HostBlocks, ABlockOutlivesEveryOtherHolder) {
    auto blocks = HostBlocks::create();
    auto block = blocks->take(0x3000);
    ASSERT_TRUE(block);
    std::weak_ptr<HostBlocks> owner = blocks;
    blocks.reset();
    EXPECT_FALSE(owner.expired());   // the block holds it
    std::memset(block.get(), 0x5A, 0x3000);
    EXPECT_EQ(block.get()[0x2FFF], 0x5A);
    block.reset();
    EXPECT_TRUE(owner.expired());    // and its spare blocks went with it
}

}  // namespace host_blocks_test
