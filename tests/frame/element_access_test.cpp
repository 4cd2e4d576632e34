// GetElement, SetElementFlags and ClearElementFlags on the FrameProbe's
// chain, shaped like the volts-amperes meter's: root, needle, needle; and on
// its fork, a root whose child list holds two entries.
#include <gtest/gtest.h>

#include <gauge/records.h>

#include <cstddef>
#include <vector>

#include "emu/machine.h"
#include "gauge_session.h"

namespace {

using frame_test::Session;
using frame_test::Sound;

// Fixture for the element tests; SetUp opens the FrameProbe module and records the addresses of
// its three chain elements, in chain order.
class ElementAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // Zero instances: the module is loaded and initialised, but no gauge is registered, so
        // each test reaches the frame only by calling its exports directly.
        s = Session::open(frame_test::frame_probe(), Sound::absent, 0);
        ASSERT_TRUE(s);
        chain = {s->export_address("ProbeRoot"), s->export_address("ProbeFirstNeedle"),
                 s->export_address("ProbeSecondNeedle")};
        // A fatal failure here ends SetUp, so no test body runs against a chain with a missing
        // export.
        for (std::uint32_t e : chain) ASSERT_NE(e, 0u);
    }

    // Resolves the named export, runs it in the emulated machine with the given arguments and
    // returns EAX; when the call fails it records a failure and returns 0xDEADBEEF as a marker in
    // place of a result.
    std::uint32_t call(const char* name, std::vector<std::uint32_t> args) {
        const std::uint32_t address = s->export_address(name);
        EXPECT_NE(address, 0u) << name;
        auto r = s->host->machine().call(
            {.name = name, .address = address, .args = args, .returns = panelhost::emu::Returns::int32});
        if (!r) ADD_FAILURE() << r.error().message();
        return r ? r->eax : 0xDEADBEEF;
    }
    // Reads the draw_flags field of the ElementHeader stored at the element's address.
    std::uint32_t flags(std::uint32_t element) {
        return s->read_u32(element + offsetof(gauge::guest::ElementHeader, draw_flags));
    }
    // Order matches chain: root, first needle, second needle.
    std::vector<std::uint32_t> all_flags() { return {flags(chain[0]), flags(chain[1]), flags(chain[2])}; }

    std::unique_ptr<Session> s;
    std::vector<std::uint32_t> chain;
};

TEST_F(ElementAccess, GetElementWalksTheFirstChildChain) {
    struct Row {
        std::uint32_t start;   // index into chain, or kNull
        std::uint32_t index;
        std::uint32_t result;  // index into chain, or kNull
    };
    // kNull (99) lies outside chain's three indexes, so the address lambda maps it to 0. The rows
    // show that the index counts from the start element itself: from the first needle, index 1
    // gives the second needle, and index 2 runs past the end to null.
    constexpr std::uint32_t kNull = 99;
    const Row rows[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, kNull}, {0, 4, kNull}, {0, 0xFFFFFFFF, kNull},
        {1, 0, 1}, {1, 1, 2}, {1, 2, kNull}, {2, 0, 2}, {2, 1, kNull},
        {kNull, 0, kNull}, {kNull, 1, kNull}, {kNull, 3, kNull}, {kNull, 0xFFFFFFFF, kNull},
    };
    // Turns a row's chain index into an address, with kNull as address 0.
    auto address = [&](std::uint32_t i) { return i == kNull ? 0u : chain[i]; };
    for (const Row& r : rows)
        EXPECT_EQ(call("GetElement", {address(r.start), r.index}), address(r.result))
            << "start " << r.start << " index " << r.index;
}

// Only the first entry of a child list is followed: ForkRoot lists ForkFirst
// (with one child) before ForkSecond (with none). A walker taking the second
// entry, or visiting the whole tree in drawing order, gives other elements.
TEST_F(ElementAccess, OnlyTheFirstEntryOfAChildListIsFollowed) {
    // Trace: from ForkRoot, index 1 is ForkFirst and index 2 is ForkFirstChild, not ForkSecond.
    // ForkSecond has no child, so index 1 from it is null.
    const std::uint32_t root = s->export_address("ForkRoot"), first = s->export_address("ForkFirst"),
                        second = s->export_address("ForkSecond"), grandchild = s->export_address("ForkFirstChild");
    for (std::uint32_t e : {root, first, second, grandchild}) ASSERT_NE(e, 0u);
    EXPECT_EQ(call("GetElement", {root, 0}), root);
    EXPECT_EQ(call("GetElement", {root, 1}), first);
    EXPECT_EQ(call("GetElement", {root, 2}), grandchild);
    EXPECT_EQ(call("GetElement", {root, 3}), 0u);
    EXPECT_EQ(call("GetElement", {second, 1}), 0u);

    // Setting ORs the bits into ForkFirst only: 0x83 becomes 0x40000083, while ForkSecond keeps
    // 0x83, and clearing restores 0x83.
    call("SetElementFlags", {root, 1, gauge::kDrawHidden});
    EXPECT_EQ(flags(first), 0x40000083u);
    EXPECT_EQ(flags(second), 0x83u);
    call("ClearElementFlags", {root, 1, gauge::kDrawHidden});
    EXPECT_EQ(flags(first), 0x83u);
}

TEST_F(ElementAccess, SetAndClearTouchOnlyTheNamedBitsOfOneElement) {
    // Each element stores 0x83 before any call writes to it.
    const std::vector<std::uint32_t> stored = {0x83, 0x83, 0x83};
    ASSERT_EQ(all_flags(), stored);

    // Index 2 counted from the root reaches the second needle, so only the third value changes.
    call("SetElementFlags", {chain[0], 2, gauge::kDrawHidden});
    EXPECT_EQ(all_flags(), (std::vector<std::uint32_t>{0x83, 0x83, 0x40000083}));
    call("ClearElementFlags", {chain[0], 2, gauge::kDrawHidden});
    EXPECT_EQ(all_flags(), stored);

    // Index 0 names the start element itself. Adding the lit bit raises 0x40000083 to 0x40000087.
    call("SetElementFlags", {chain[1], 0, gauge::kDrawLit | gauge::kDrawHidden});
    EXPECT_EQ(all_flags(), (std::vector<std::uint32_t>{0x83, 0x40000087, 0x83}));
    // Clearing hidden and transparent takes 0x40000087 to 0x86, so the pair removes 0x40000001.
    // Bits not asked for stay set.
    call("ClearElementFlags", {chain[0], 1, gauge::kDrawHidden | gauge::kDrawTransparent});
    EXPECT_EQ(all_flags(), (std::vector<std::uint32_t>{0x83, 0x86, 0x83}));
    // Clearing every bit leaves 0, whatever was stored.
    call("ClearElementFlags", {chain[0], 1, 0xFFFFFFFF});
    EXPECT_EQ(all_flags(), (std::vector<std::uint32_t>{0x83, 0x00, 0x83}));
}

// The whole module image is compared byte for byte, so a write anywhere, not only in a flags
// field, fails the test. The indexes run past the chain's end, and the second loop starts from a
// null element.
TEST_F(ElementAccess, NothingChangesWithoutAnElement) {
    const auto before = s->image_bytes();
    for (std::uint32_t index : {3u, 7u, 0xFFFFFFFFu}) {
        call("SetElementFlags", {chain[0], index, 0xFFFFFFFF});
        call("ClearElementFlags", {chain[0], index, 0xFFFFFFFF});
    }
    for (std::uint32_t index : {0u, 1u, 2u}) {
        call("SetElementFlags", {0, index, 0xFFFFFFFF});
        call("ClearElementFlags", {0, index, 0xFFFFFFFF});
    }
    EXPECT_EQ(s->image_bytes(), before);
}

}  // namespace
