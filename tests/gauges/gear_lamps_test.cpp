// QV_Vorn_GearCtrls in panelhost: its records, and each window's two lamps
// shown or hidden against 15000.0 at every update.
#include <gtest/gtest.h>

#include <vector>

#include "gauge_checks.h"
#include "support/nonfinite.h"

namespace {

using frame_test::Session;
using frame_test::Sound;
using gauge_test::Same;

using support::kInf;
using support::kNaN;

// Drawing order: Background, RightRedLamp, LeftRedLamp, RightGreenLamp, LeftGreenLamp.
constexpr std::size_t kRightRed = 1, kLeftRed = 2, kRightGreen = 3, kLeftGreen = 4;
// The left lamps (elements 2 and 4) read token 333 and the right ones (1 and 3) read token 334, as
// the stored records in RecordsAsStored show.
constexpr std::uint32_t kLeftToken = 333, kRightToken = 334;

// Each test opens a fresh session, so token values and draw flags set by one test never carry into
// the next; callers assert that the pointer is non-null before using it.
std::unique_ptr<Session> open_gear() {
    return Session::open(std::filesystem::path(DIST_DIR) / "QV_Vorn_GearCtrls.gau", Sound::absent);
}

// The tree is read before any send or cycle, so every value checked here is what the gauge file
// stores, not what an update produced.
TEST(GearLamps, RecordsAsStored) {
    auto s = open_gear();
    ASSERT_TRUE(s);
    const auto t = gauge_test::tree(*s);
    ASSERT_EQ(t.elements.size(), 5u);
    gauge_test::ExpectChain(t);
    gauge_test::ExpectUnsetFieldsZero(*s, t);

    struct Expected {
        std::uint32_t resource;
        gauge::Point position;
        std::uint32_t token;
    };
    // Indexed by drawing order. The left lamps sit at x 33 and 35 with token 333, the right ones
    // at x 122 and 124 with token 334, and the background has no token.
    const Expected expected[] = {
        {0x100, {0, 0}, 0}, {0x1100, {122, 72}, 334}, {0x1200, {33, 72}, 333},
        {0x1300, {124, 107}, 334}, {0x1400, {35, 107}, 333},
    };
    std::set<std::uint32_t> callbacks;
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& e = t.elements[i];
        SCOPED_TRACE("element " + std::to_string(i));
        EXPECT_EQ(e.kind, i == 0 ? gauge::kElementStaticImage : gauge::kElementIcon);
        EXPECT_EQ(e.resource_id, expected[i].resource);
        EXPECT_EQ(e.position.x, expected[i].position.x);
        EXPECT_EQ(e.position.y, expected[i].position.y);
        EXPECT_EQ(e.pivot.x, 0);
        EXPECT_EQ(e.pivot.y, 0);
        // Every element starts at 0x83; after an update a lamp shows 0x87 or 0x40000087, while the
        // background stays 0x83.
        EXPECT_EQ(e.draw_flags, 0x83u);
        if (i == 0) {
            EXPECT_EQ(e.update, 0u);
            continue;
        }
        EXPECT_EQ(e.source_token, expected[i].token);
        // The stored source value is 0.0, which is what a lamp callback reads when it runs before
        // the host's first refresh.
        EXPECT_TRUE(Same(0.0, e.source_value));
        EXPECT_EQ(e.switch_mode, 3u);
        EXPECT_EQ(e.picture_count, 2u);
        EXPECT_EQ(e.offset, 0);
        EXPECT_TRUE(Same(0.0, e.scale));
        callbacks.insert(e.update);
    }
    // Four distinct non-zero addresses, so each lamp is driven by a callback of its own rather
    // than a shared one.
    EXPECT_EQ(callbacks.size(), 4u) << "each lamp has its own callback";
    EXPECT_FALSE(callbacks.contains(0u));

    auto view = s->host->gauge_view(s->gauge().header());
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->name, "QV_Vorn_GearCtrls");
    // Only the parent, end-parent and end records are present, and none of them is a tooltip.
    gauge_test::ExpectPlainMouseRects(*view, {gauge::kMouseParent, gauge::kMouseEndParent, gauge::kMouseEnd});
    EXPECT_FALSE(view->tooltip());
}

// The expected visibility of one window's red and green lamps for a single token value.
struct LampRow {
    double value;
    bool red_shown, green_shown;
};

const LampRow kRows[] = {
    {0.0, true, false},       {14999.0, true, false},  {-1.0, true, false},     {-kInf, true, false},
    {-0.0, true, false},      {15000.0, false, false}, {15001.0, false, true},  {kInf, false, true},
    {kNaN, false, false},     {14999.999999999998, true, false}, {15000.000000000002, false, true},
};

// A lamp after an update carries 0x87 when shown; a hidden one has the same bits plus 0x40000000.
std::uint32_t lamp_flags(bool shown) { return shown ? 0x87u : 0x40000087u; }

// Each window follows its own token; the other window, held at a value of
// its own, is not disturbed.
TEST(GearLamps, EachWindowAgainstTheThreshold) {
    auto s = open_gear();
    ASSERT_TRUE(s);
    s->send(4);
    for (bool left : {true, false}) {
        const std::size_t red = left ? kLeftRed : kRightRed, green = left ? kLeftGreen : kRightGreen;
        const std::size_t other_red = left ? kRightRed : kLeftRed, other_green = left ? kRightGreen : kLeftGreen;
        for (const LampRow& r : kRows) {
            SCOPED_TRACE(std::string(left ? "left " : "right ") + std::to_string(r.value));
            s->host->tokens().set(left ? kLeftToken : kRightToken, r.value);
            // The other window is pinned at 15001.0, so its red lamp must stay hidden and its
            // green lamp shown whatever this window reads.
            s->host->tokens().set(left ? kRightToken : kLeftToken, 15001.0);
            s->cycle();
            const auto t = gauge_test::tree(*s);
            EXPECT_EQ(t.elements[red].draw_flags, lamp_flags(r.red_shown));
            EXPECT_EQ(t.elements[green].draw_flags, lamp_flags(r.green_shown));
            // Both lamps of a window return the token value itself, compared bit for bit, so NaN
            // and -0.0 come back unchanged.
            EXPECT_TRUE(Same(r.value, t.elements[red].last_result));
            EXPECT_TRUE(Same(r.value, t.elements[green].last_result));
            EXPECT_EQ(t.elements[other_red].draw_flags, lamp_flags(false));
            EXPECT_EQ(t.elements[other_green].draw_flags, lamp_flags(true));
            // The background has no callback, so its flags are never touched by a cycle.
            EXPECT_EQ(t.elements[0].draw_flags, 0x83u);
        }
    }
}

// Left at 0.0 shows only the left red lamp; right at 15001.0 shows only the right green lamp. In
// drawing order that gives background, hidden, shown, shown, hidden.
TEST(GearLamps, WindowsIndependent) {
    auto s = open_gear();
    ASSERT_TRUE(s);
    s->send(4);
    s->host->tokens().set(kLeftToken, 0.0);
    s->host->tokens().set(kRightToken, 15001.0);
    s->cycle();
    EXPECT_EQ(gauge_test::flags(gauge_test::tree(*s)),
              (std::vector<std::uint32_t>{0x83, lamp_flags(false), lamp_flags(true), lamp_flags(true), lamp_flags(false)}));
}

// Each cycle's visibility depends only on that cycle's value. For example, after 15001.0 showed
// green, 0.0 must hide it again, and NaN hides both lamps.
TEST(GearLamps, NothingLatched) {
    auto s = open_gear();
    ASSERT_TRUE(s);
    s->send(4);
    for (double v : {15001.0, 0.0, 15001.0, kNaN, 0.0}) {
        s->host->tokens().set(kLeftToken, v);
        s->cycle();
        const auto t = gauge_test::tree(*s);
        EXPECT_EQ(t.elements[kLeftRed].hidden(), !(v < 15000.0)) << v;
        EXPECT_EQ(t.elements[kLeftGreen].hidden(), !(v > 15000.0)) << v;
    }
}

// A call before the host's first refresh reads the stored 0.0: red shown,
// green hidden.
TEST(GearLamps, BeforeTheFirstRefresh) {
    // No cycle runs here, so the tokens are set but never refreshed into the lamps' sources.
    auto s = open_gear();
    ASSERT_TRUE(s);
    s->send(4);
    // 20000.0 would hide red and show green; the result below therefore shows the callbacks read
    // the stored 0.0 instead.
    s->host->tokens().set(kLeftToken, 20000.0);
    s->host->tokens().set(kRightToken, 20000.0);
    for (std::size_t lamp : {kRightRed, kLeftRed, kRightGreen, kLeftGreen}) {
        auto r = s->host->call_update(s->gauge(), lamp);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(Same(0.0, *r));
    }
    // With the stored 0.0, every red lamp is shown and every green lamp is hidden, matching the
    // 0.0 row of kRows.
    EXPECT_EQ(gauge_test::flags(gauge_test::tree(*s)),
              (std::vector<std::uint32_t>{0x83, lamp_flags(true), lamp_flags(true), lamp_flags(false), lamp_flags(false)}));
}

}  // namespace
