// The pointer and failures: hit-testing over a mouse-area list (a table of
// points and actions), every action against every flag, the record walker's
// faults on hostile lists (tables), what events do to tokens, and the host's
// dispatch on three gauges: the click probe (its handlers record each call),
// the example gauge (a switch, a lamp, a knob, a failing needle) and the
// hostile click handlers.
#include <gtest/gtest.h>

#include <sstream>

#include <cmath>
#include <cstring>
#include <limits>

#include "fixtures.h"
#include "panel/host.h"
#include "panel/script.h"
#include "records/mouse_areas.h"
#include "records/names.h"
#include "records/walker.h"

using namespace panelhost;

// A namespace of its own: the files of a unity batch share one.
namespace pointer_tests {

namespace guest = gauge::guest;

// ------------------------------------------------------------ records in memory

// Records laid out one after another from `base`, as the walker reads guest
// memory; anything past them cannot be read.
class FakeMemory {
public:
    // An address below kBase, or a read that would go past the last stored byte, gives nullopt.
    // For example, with one 20-byte record at 0x1000, a read at 0x1014 fails; this is how the
    // "cannot be read" cases are produced. memcpy copies the bytes without depending on alignment.
    template <class T> std::optional<T> read(std::uint32_t address) const {
        if (address < kBase || address - kBase + sizeof(T) > bytes_.size()) return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.data() + (address - kBase), sizeof(T));
        return value;
    }
    // No string can be read from this memory: every c_string call gives nullopt.
    std::optional<std::string> c_string(std::uint32_t, std::size_t) const { return std::nullopt; }
    // Appends the raw bytes of each record and returns the address of the first one. Puts are
    // contiguous, so a second list starts right after the first.
    template <class T> std::uint32_t put(const std::vector<T>& records) {
        const auto at = static_cast<std::uint32_t>(kBase + bytes_.size());
        for (const T& r : records) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
            bytes_.insert(bytes_.end(), p, p + sizeof(T));
        }
        return at;
    }

private:
    // The cut-off mouse test passes 0x1000 directly and relies on this value.
    static constexpr std::uint32_t kBase = 0x1000;
    std::vector<std::uint8_t> bytes_;
};

// The record is zero-initialised, so every field not set here is 0. The default empty box, on a
// parent, means the whole gauge.
guest::MouseRect rect(std::uint32_t type, gauge::Box box = {}, std::uint32_t flags = 0,
                      std::int32_t cursor = gauge::kCursorDefault) {
    guest::MouseRect r{};
    r.type = type;
    r.box = box;
    r.mouse_flags = flags;
    r.cursor = cursor;
    return r;
}
guest::MouseRect parent(gauge::Box box, std::uint32_t flags = 0, std::int32_t cursor = gauge::kCursorDefault) {
    return rect(gauge::kMouseParent, box, flags, cursor);
}
guest::MouseRect child(gauge::Box box, std::uint32_t flags = 0, std::int32_t cursor = gauge::kCursorDefault) {
    return rect(gauge::kMouseChild, box, flags, cursor);
}
// kEndParent closes the innermost open parent, and kEnd ends the whole list.
const guest::MouseRect kEndParent = rect(gauge::kMouseEndParent);
const guest::MouseRect kEnd = rect(gauge::kMouseEnd);

// Each walk uses fresh memory, so the list always starts at kBase.
records::MouseWalk walk(const std::vector<guest::MouseRect>& list) {
    FakeMemory memory;
    return records::walk_mouse_rects(memory, memory.put(list));
}

constexpr std::uint32_t kLeft = gauge::kMouseLeftPress, kRight = gauge::kMouseRightPress,
                        kMiddle = gauge::kMouseMiddlePress, kWheelUp = gauge::kMouseWheelUp;

// ------------------------------------------------------------ hit-testing

// Record 0 P, 1 A, 2 B (overlapping A), 3 P2 nested in P, 4 C in P2 (with a
// cursor the host does not know); the list of docs/pointer-and-failures.md.
const std::vector<guest::MouseRect> kNested = {
    parent({0, 0, 100, 100}, kLeft),
    child({10, 10, 30, 30}, kLeft | kWheelUp, gauge::kCursorHand),
    child({20, 20, 30, 30}, kLeft, gauge::kCursorGrab),
    parent({50, 50, 40, 40}, kRight, gauge::kCursorUpArrow),
    child({60, 60, 20, 20}, kLeft, 99),
    kEndParent,
    kEndParent,
    kEnd,
};

// Indices returned by area_taking are positions of records in the list. Boxes are {x, y, width,
// height} and hold x from x to x+width-1: A {10,10,30,30} holds 10..39, so 40 is outside it.
TEST(HitTest, TheLastListedAreaThatHoldsThePointAndTakesTheActionTakesIt) {
    const records::MouseWalk w = walk(kNested);
    ASSERT_TRUE(w.problems.empty()) << w.problems.front().what;
    struct Case {
        const char* what;
        gauge::Point at;
        std::uint32_t action;
        std::optional<std::size_t> area;
    };
    // At (25,25) both A and B hold the point; B is later and takes the left press, but B lacks the
    // wheel flag, so A takes the wheel. At (65,65) only P2 takes the right press. At (55,55) P2
    // takes only the right press, so the outer P takes the left press.
    const Case cases[] = {
        {"overlap: the later sibling", {25, 25}, kLeft, 2},
        {"overlap: the later sibling does not take the wheel, the earlier does", {25, 25}, kWheelUp, 1},
        {"one child alone", {15, 15}, kLeft, 1},
        {"nested: the innermost child", {65, 65}, kLeft, 4},
        {"nested: the child does not take it, its parent does", {65, 65}, kRight, 3},
        {"nested parent does not take it, the outer one does", {55, 55}, kLeft, 0},
        {"top-left edge is in", {10, 10}, kLeft, 1},
        {"right edge is out: the parent takes it", {40, 15}, kLeft, 0},
        {"bottom edge is out", {15, 40}, kWheelUp, std::nullopt},
        {"last pixel in", {39, 39}, kWheelUp, 1},
        {"the outer parent's right edge is out", {100, 50}, kLeft, std::nullopt},
        {"left of the gauge", {-1, 5}, kLeft, std::nullopt},
        {"far outside", {100000, -100000}, kLeft, std::nullopt},
        {"an action no area takes", {25, 25}, kMiddle, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(records::area_taking(w.rects, c.action, c.at), c.area) << c.what;
}

// At (65,65) C's unknown cursor id 99 gives the arrow; the result does not fall back to P2's up
// arrow. The arrow is also shown where every area has the default cursor and where no area holds
// the point.
TEST(HitTest, TheCursorIsTheLastListedAreasThatIsNotDefault) {
    const records::MouseWalk w = walk(kNested);
    EXPECT_EQ(records::cursor_at(w.rects, {25, 25}), gauge::kCursorGrab);
    EXPECT_EQ(records::cursor_at(w.rects, {15, 15}), gauge::kCursorHand);
    EXPECT_EQ(records::cursor_at(w.rects, {55, 55}), gauge::kCursorUpArrow);
    EXPECT_EQ(records::cursor_at(w.rects, {65, 65}), gauge::kCursorArrow) << "an unknown id shows the arrow";
    EXPECT_EQ(records::cursor_at(w.rects, {5, 5}), gauge::kCursorArrow) << "only default cursors: the arrow";
    EXPECT_EQ(records::cursor_at(w.rects, {200, 5}), gauge::kCursorArrow);
}

// A parent with an all-zero box holds any point, even (-7,3000). The zero-width child holds
// nothing, so P takes (5,5). relative_to subtracts the box origin: for the whole gauge the origin
// is 0, giving x -7, and for record 2, 41 - 40 = 1.
TEST(HitTest, AnAllZeroParentIsTheWholeGaugeAndAnEmptyChildHoldsNothing) {
    const records::MouseWalk w = walk({parent({}, kLeft), child({5, 5, 0, 10}, kLeft), child({40, 40, 10, 10}, kLeft),
                                       kEndParent, kEnd});
    ASSERT_TRUE(w.problems.empty()) << w.problems.front().what;
    EXPECT_TRUE(w.rects[0].whole_gauge);
    EXPECT_EQ(records::area_taking(w.rects, kLeft, {5, 5}), 0u) << "a child of no width holds nothing";
    EXPECT_EQ(records::area_taking(w.rects, kLeft, {-7, 3000}), 0u);
    EXPECT_EQ(records::area_taking(w.rects, kLeft, {45, 45}), 2u) << "children of the whole gauge lie anywhere";
    EXPECT_EQ(records::relative_to(w.rects[0], {-7, 3000}).x, -7);
    EXPECT_EQ(records::relative_to(w.rects[2], {45, 41}).y, 1);
}

TEST(HitTest, EveryActionIsTakenExactlyByTheAreasWhoseFlagsHoldIt) {
    const std::uint32_t actions[] = {gauge::kMouseLeftPress,   gauge::kMouseLeftRelease, gauge::kMouseRightPress,
                                     gauge::kMouseRightRelease, gauge::kMouseMiddlePress, gauge::kMouseMiddleRelease,
                                     gauge::kMouseDoubleClick, gauge::kMouseDrag,        gauge::kMouseWheelUp,
                                     gauge::kMouseWheelDown,   gauge::kMouseMove,        gauge::kMouseLeave};
    // Each flag alone is tried against all twelve actions, and only the matching one is taken.
    // Every action name also maps back to its flag.
    for (std::uint32_t flag : actions) {
        const records::MouseWalk w = walk({parent({0, 0, 10, 10}, flag), kEndParent, kEnd});
        ASSERT_TRUE(w.problems.empty());
        for (std::uint32_t action : actions)
            EXPECT_EQ(records::area_taking(w.rects, action, {5, 5}).has_value(), action == flag)
                << records::mouse_action_name(action) << " on an area taking " << records::mouse_action_name(flag);
        EXPECT_EQ(records::mouse_action_named(records::mouse_action_name(flag)), flag);
    }
    std::uint32_t all = 0;
    for (std::uint32_t a : actions) all |= a;
    // The OR of the twelve actions equals kKnownMouseFlags, so the list covers every known flag.
    EXPECT_EQ(all, gauge::kKnownMouseFlags);
}

// ------------------------------------------------------------ hostile records

TEST(MouseRecords, EachFaultOfAHostileListIsNamed) {
    // One parent and 300 children with no end record: the walker gives up after 256 records.
    std::vector<guest::MouseRect> endless{parent({0, 0, 10, 10})};
    endless.insert(endless.end(), 300, child({1, 1, 2, 2}));
    // Nine parents opened in a row exceed the depth limit of 8.
    std::vector<guest::MouseRect> deep(9, parent({0, 0, 10, 10}));
    deep.push_back(kEnd);
    struct Case {
        const char* what;
        std::vector<guest::MouseRect> list;
        const char* problem;
    };
    // Child {5,5,10,10} reaches 15, past its parent's 0..10. In "box past the edge", 16000 + 385 =
    // 16385, one more than the 16384 limit. Only the first problem reported is checked in each
    // case.
    const Case cases[] = {
        {"child outside its parent", {parent({0, 0, 10, 10}), child({5, 5, 10, 10}), kEndParent, kEnd},
         "is not within its parent's (record 0) box 0,0 10x10"},
        {"child outside every parent", {child({0, 0, 4, 4}), kEnd}, "a child area outside every parent area"},
        {"unterminated list", endless, "has no end record within 256 records"},
        {"huge box", {parent({}), child({0, 0, 20000, 5}), kEndParent, kEnd}, "does not lie within 0 to 16384"},
        {"box past the edge", {parent({}), child({16000, 0, 385, 5}), kEndParent, kEnd}, "does not lie within 0 to 16384"},
        {"negative box", {parent({}), child({-3, 0, 5, 5}), kEndParent, kEnd}, "does not lie within 0 to 16384"},
        {"unknown action bit", {parent({}, 0x1000 | kLeft), kEndParent, kEnd}, "hold bits the host does not know: 0x00001000"},
        {"a close with no parent open", {kEndParent, kEnd}, "none is open"},
        {"an end with a parent open", {parent({}), kEnd}, "the parent area of record 0 still open"},
        {"parents nested too deep", deep, "parent areas nested deeper than 8"},
        {"unknown type", {rect(9), kEnd}, "unknown type 9"},
    };
    for (const Case& c : cases) {
        const records::MouseWalk w = walk(c.list);
        ASSERT_FALSE(w.problems.empty()) << c.what;
        EXPECT_NE(w.problems.front().what.find(c.problem), std::string::npos)
            << c.what << ": " << w.problems.front().what;
    }
    // A single parent at 0x1000 with nothing after it: reading record 1 fails, and that is the
    // only problem reported.
    FakeMemory memory;
    memory.put(std::vector{parent({})});
    const records::MouseWalk cut = records::walk_mouse_rects(memory, 0x1000);
    ASSERT_EQ(cut.problems.size(), 1u);
    EXPECT_NE(cut.problems[0].what.find("cannot be read at record 1"), std::string::npos) << cut.problems[0].what;
}

TEST(FailureRecords, EachFaultOfAHostileListIsNamed) {
    using R = gauge::FailureRecord;
    // Seventy records with keys 1 to 70 and no zero key exceed the 64-record limit.
    std::vector<R> endless;
    for (std::uint32_t k = 1; k <= 70; ++k) endless.push_back({k, gauge::kFailFreeze});
    struct Case {
        const char* what;
        std::vector<R> list;
        const char* problem;   // nullptr: none
    };
    // A list ends at a record with key 0. The good list's end record is not counted, so it gives 3
    // records. A key of 0 with a non-zero action is refused rather than taken as the end.
    const Case cases[] = {
        {"a good list", {{17, gauge::kFailFreeze}, {19, gauge::kFailZero}, {18, gauge::kFailHide}, {0, 0}}, nullptr},
        {"a key named twice", {{17, gauge::kFailFreeze}, {17, gauge::kFailHide}, {0, 0}}, "names key 17 twice"},
        {"an unknown action", {{17, 7}, {0, 0}}, "(key 17) has unknown action 7 (known: 1 freeze, 2 zero, 3 hide)"},
        {"key 0 with an action", {{0, gauge::kFailHide}}, "key 0 is the end record"},
        {"no end", endless, "has no end record within 64 records"},
        {"cut off", {{17, gauge::kFailFreeze}}, "cannot be read at record 1"},
    };
    for (const Case& c : cases) {
        FakeMemory memory;
        const records::FailureWalk w = records::walk_failures(memory, memory.put(c.list), "the needle");
        if (!c.problem) {
            EXPECT_TRUE(w.problems.empty()) << c.what;
            EXPECT_EQ(w.records.size(), 3u);
            continue;
        }
        ASSERT_FALSE(w.problems.empty()) << c.what;
        EXPECT_NE(w.problems.front().what.find(c.problem), std::string::npos) << c.what << ": " << w.problems.front().what;
    }
}

TEST(FailureRecords, TheActionsOfTheKeysSwitchedOnCombine) {
    const std::vector<gauge::FailureRecord> list{{1, gauge::kFailFreeze}, {2, gauge::kFailZero}, {3, gauge::kFailHide}};
    // Keys switched on that are not in the list, such as 4, have no effect. Zero cancels freeze,
    // while hide combines with freeze.
    const auto state = [&](std::set<std::uint32_t> on) { return panel::failure_state(list, on); };
    EXPECT_FALSE(state({}).any());
    EXPECT_FALSE(state({4}).any());
    EXPECT_TRUE(state({1}).freeze);
    EXPECT_TRUE(state({2}).zero);
    EXPECT_FALSE(state({1, 2}).freeze) << "zero wins over freeze";
    EXPECT_TRUE(state({1, 2}).zero);
    EXPECT_TRUE(state({1, 3}).freeze && state({1, 3}).hide);
}

// ------------------------------------------------------------ events

TEST(Events, ToggleSetAndAddWithinBounds) {
    using panel::EventOp;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const panel::EventAction toggle{.op = EventOp::toggle, .first = 0, .second = 1};
    const panel::EventAction set{.op = EventOp::set, .first = 5};
    const panel::EventAction clamp{.op = EventOp::add, .first = 20, .low = 0, .high = 360};
    panel::EventAction wrap = clamp;
    wrap.at_bounds = panel::AtBounds::wrap;
    panel::EventAction down = wrap;
    down.first = -20;
    struct Case {
        const char* what;
        const panel::EventAction& action;
        double before, after;
    };
    // A toggle goes to second only from first; any other value, NaN included, goes to first.
    // Wrapping treats high as low: 340 + 20 = 360 gives 0, 350 + 20 = 370 gives 10, and 10 - 20 =
    // -10 gives 350. NaN and infinity start at low (0), with no step added and no clamp to 360.
    const Case cases[] = {
        {"toggle from A", toggle, 0, 1},           {"toggle from B", toggle, 1, 0},
        {"toggle from a third value", toggle, 0.5, 0}, {"toggle from NaN", toggle, nan, 0},
        {"set", set, 17, 5},                       {"add", clamp, 100, 120},
        {"add, clamped", clamp, 350, 360},         {"add from below, clamped", clamp, -1000, 0},
        {"add, wrapped", wrap, 350, 10},           {"add onto high, wrapped to low", wrap, 340, 0},
        {"subtract, wrapped", down, 10, 350},      {"add from NaN starts at low", wrap, nan, 0},
        {"add from inf starts at low", clamp, inf, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(panel::event_value(c.action, c.before), c.after) << c.what;

    // The table allows one action per event id, so the second add with id 7 is refused. Posting 7
    // once leaves token 3 at 1, and posting 8, which has no action, returns an empty result.
    panel::EventTable table;
    ASSERT_TRUE(table.add({.name = "a", .event = 7, .token = 3}));
    EXPECT_FALSE(table.add({.name = "b", .event = 7, .token = 4})) << "one action per event id";
    panel::TokenStore tokens;
    auto change = panel::post_event(table, 7, tokens);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->token, 3u);
    EXPECT_EQ(tokens.get(3), 1.0);
    EXPECT_FALSE(panel::post_event(table, 8, tokens)) << "an event with no action changes nothing";
}

// ------------------------------------------------------------ the host

class PointerTest : public ::testing::Test {
protected:
    // Runs the same steps as ready and then sends pre-initialise. Each step uses EXPECT and
    // returns nullptr on failure, so later steps do not run on a missing host, module or instance.
    panel::GaugeInstance* start(const std::filesystem::path& module_file) {
        auto h = panel::Host::create({.library_dir = fixtures::sound_dir()});
        EXPECT_TRUE(h) << h.error().message;
        if (!h) return nullptr;
        host = std::move(*h);
        auto m = host->load_module(module_file);
        EXPECT_TRUE(m) << m.error().message;
        if (!m) return nullptr;
        module = *m;
        EXPECT_TRUE(host->write_import_table(*module));
        EXPECT_TRUE(host->module_init(*module));
        auto g = host->add_instance(*module);
        EXPECT_TRUE(g) << g.error().message;
        if (!g) return nullptr;
        EXPECT_TRUE(host->send(**g, gauge::kServicePreInitialize));
        return *g;
    }
    // On failure the test is marked failed but gets a default outcome, so the checks that follow
    // see empty values.
    panel::PointerOutcome act(panel::GaugeInstance& g, std::uint32_t action, gauge::Point at) {
        auto r = host->pointer(g, action, at);
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or(panel::PointerOutcome{});
    }
    std::unique_ptr<panel::Host> host;
    panel::GaugeModule* module = nullptr;
};

// The click probe's log: each handler call as it was made.
struct Call {
    std::int32_t x, y;
    std::uint32_t action;
    std::uint32_t area;
};

class ClickProbeTest : public PointerTest {
protected:
    // areas holds the guest address of each mouse record in list order, so areas[i] belongs to
    // area index i and can be compared with the record a handler received.
    void SetUp() override {
        gauge = start(fixtures::dir("ClickProbe.gau"));
        ASSERT_TRUE(gauge);
        auto view = host->gauge_view(gauge->header());
        ASSERT_TRUE(view) << view.error().message;
        for (const auto& r : view->mouse_rects) areas.push_back(r.address);
    }
    // The log is a 32-bit count followed by that many Call entries; an entry that cannot be read
    // is skipped.
    std::vector<Call> calls() {
        const std::uint32_t log = host->export_address(*module, "ClickLog");
        std::vector<Call> out;
        const std::uint32_t n = *host->read_u32(log);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto c = host->machine().read_as<Call>(log + 4 + i * sizeof(Call));
            if (c) out.push_back(*c);
        }
        return out;
    }
    panel::GaugeInstance* gauge = nullptr;
    std::vector<std::uint32_t> areas;   // record addresses
};

// The press at (3,4) reaches A's handler as (1,2), so A's box starts at (2,2). A non-zero handler
// result means the action was handled, and then A's event is not posted. handled is empty where an
// area has no handler, which is different from a result of 0.
TEST_F(ClickProbeTest, TheHandlerGetsThePointInItsAreaTheActionAndItsRecord) {
    const auto a = act(*gauge, gauge::kMouseLeftPress, {3, 4});
    ASSERT_EQ(a.taken.area, 1u);
    EXPECT_EQ(a.taken.handled, 1) << "A's handler deals with it";
    EXPECT_FALSE(a.taken.event) << "so A's event is not posted";
    const auto c = act(*gauge, gauge::kMouseRightPress, {5, 12});
    // Moving to (5,12) first tells A that the pointer left it, with A's record address, before C
    // at (4,12) gets the press as (1,0).
    ASSERT_EQ(c.leaves.size(), 1u) << "the pointer left A on its way";
    ASSERT_EQ(c.taken.area, 4u);
    EXPECT_EQ(c.taken.handled, 0);
    EXPECT_EQ(c.taken.event, 0x400u) << "C's handler returns 0: its event is posted";
    const auto p = act(*gauge, gauge::kMouseRightPress, {1, 12});
    EXPECT_EQ(p.taken.area, 3u);
    EXPECT_FALSE(p.taken.handled) << "P has no handler";
    EXPECT_EQ(p.taken.event, 0x300u);
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].x, 1);
    EXPECT_EQ(calls[0].y, 2);
    EXPECT_EQ(calls[0].action, gauge::kMouseLeftPress);
    EXPECT_EQ(calls[0].area, areas[1]);
    EXPECT_EQ(calls[1].action, gauge::kMouseLeave);
    EXPECT_EQ(calls[1].area, areas[1]);
    EXPECT_EQ(calls[2].x, 1);
    EXPECT_EQ(calls[2].y, 0);
    EXPECT_EQ(calls[2].action, gauge::kMouseRightPress);
    EXPECT_EQ(calls[2].area, areas[4]);
    EXPECT_EQ(*host->cursor_at(*gauge, {7, 7}), gauge::kCursorHand);
    EXPECT_EQ(*host->cursor_at(*gauge, {3, 3}), gauge::kCursorArrow);
    EXPECT_EQ(*host->cursor_at(*gauge, {1, 12}), gauge::kCursorUpArrow);
}

TEST_F(ClickProbeTest, APostedEventActsOnTheTokensThroughTheEventsTable) {
    // The add action has bounds 0 to 2, so three wheel steps on B give 1, 2 and then 2.
    ASSERT_TRUE(host->events().add({.name = "b", .event = 0x200, .token = 42, .op = panel::EventOp::add, .first = 1,
                                    .low = 0, .high = 2}));
    for (int i = 0; i < 3; ++i) {
        const auto b = act(*gauge, gauge::kMouseWheelUp, {7, 7});
        ASSERT_EQ(b.taken.area, 2u);
        ASSERT_TRUE(b.taken.change);
        EXPECT_EQ(b.taken.change->after, std::min(i + 1, 2));
    }
    EXPECT_EQ(host->tokens().get(42), 2.0) << "clamped at the high bound";
    const auto none = act(*gauge, gauge::kMouseWheelUp, {3, 3});
    EXPECT_FALSE(none.taken.area) << "A does not take the wheel, and B does not hold the point";
    EXPECT_TRUE(calls().size() == 3);
}

// A press on A holds the pointer: a drag at (14,3), outside A's box, still goes to A as x 12 (14 -
// 2). The release ends the hold, so the next drag reaches no area. The log holds press, leave,
// drag and release.
TEST_F(ClickProbeTest, APressHoldsThePointerForItsAreaUntilItsRelease) {
    act(*gauge, gauge::kMouseLeftPress, {3, 3});
    const auto drag = act(*gauge, gauge::kMouseDrag, {14, 3});
    EXPECT_EQ(drag.taken.area, 1u) << "the drag goes to A outside its box";
    const auto release = act(*gauge, gauge::kMouseLeftRelease, {14, 3});
    EXPECT_EQ(release.taken.area, 1u);
    const auto loose = act(*gauge, gauge::kMouseDrag, {14, 3});
    EXPECT_FALSE(loose.taken.area) << "released: nothing holds the pointer";
    EXPECT_EQ(drag.leaves.size(), 1u) << "leaving its box is told as ever";
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].action, gauge::kMouseLeave);
    EXPECT_EQ(calls[2].x, 12) << "relative to A's box, beyond it";
    EXPECT_EQ(calls[2].action, gauge::kMouseDrag);
    EXPECT_EQ(calls[3].action, gauge::kMouseLeftRelease);
}

// Moves inside A tell no leave. Moving to (14,14) tells A one leave and nothing takes the move.
// pointer_gone tells the area holding the pointer once; a second call returns an empty list. The
// five calls are move, move, leave, move, leave.
TEST_F(ClickProbeTest, AnAreaThePointerLeavesIsToldFirst) {
    act(*gauge, gauge::kMouseMove, {3, 3});
    const auto inside = act(*gauge, gauge::kMouseMove, {4, 4});
    EXPECT_TRUE(inside.leaves.empty());
    const auto out = act(*gauge, gauge::kMouseMove, {14, 14});
    ASSERT_EQ(out.leaves.size(), 1u);
    EXPECT_EQ(out.leaves[0].area, 1u);
    EXPECT_EQ(out.leaves[0].action, gauge::kMouseLeave);
    EXPECT_FALSE(out.taken.area);
    act(*gauge, gauge::kMouseMove, {3, 3});
    auto gone = host->pointer_gone(*gauge);
    ASSERT_TRUE(gone);
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_EQ((*gone)[0].area, 1u);
    auto again = host->pointer_gone(*gauge);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << "gone once is gone";
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2].action, gauge::kMouseLeave);
    EXPECT_EQ(calls[2].x, 12) << "the point it went to, relative to A";
}

// The trace tells each action (leaves first), each handler's result, each
// posted event with what it did, and each failure switched, in the order
// they happen. Each row names some fields of one event, as encoded.
TEST_F(ClickProbeTest, TheTraceTellsActionsHandlersEventsAndFailuresInOrder) {
    // The action is registered before the sink is attached, so registering it is not part of the
    // checked trace.
    ASSERT_TRUE(host->events().add({.name = "p_pressed", .event = 0x300, .token = 42, .op = panel::EventOp::set,
                                    .first = 5}));
    trace::MemorySink sink;
    host->trace().attach(&sink);
    host->set_failure(7, true, trace::FailureSource::page);
    host->set_failure(7, true, trace::FailureSource::page);   // no change: not traced
    act(*gauge, gauge::kMouseLeftPress, {3, 4});
    act(*gauge, gauge::kMouseRightPress, {5, 12});
    act(*gauge, gauge::kMouseRightPress, {1, 12});
    act(*gauge, gauge::kMouseWheelUp, {3, 3});
    host->set_failure(7, false, trace::FailureSource::script);
    // A failure is traced only when its state changes: repeating "on" for key 7, or turning off
    // key 8 which was never on, adds no row.
    host->set_failure(8, false, trace::FailureSource::script);   // was not on: not traced

    // Only the keys listed in each row are compared; other fields of an event are not checked. The
    // leave at (5,12) is reported as its own pointer row, with A's handler result. The wheel
    // action at (3,3) has a null area, and token 42 goes from 0 to 5.
    const json::Json expected[] = {
        {{"event", "failure"}, {"category", "input"}, {"key", 7}, {"on", true}, {"source", "page"}},
        {{"event", "pointer"}, {"instance", 0}, {"action", "left_press"}, {"x", 3}, {"y", 4}, {"area", 1}},
        {{"event", "click_handler"}, {"area", 1}, {"result", 1}},   // A dealt with it: no event posted
        {{"event", "pointer"}, {"action", "leave"}, {"x", 5}, {"y", 12}, {"area", 1}},
        {{"event", "click_handler"}, {"area", 1}, {"result", 1}},
        {{"event", "pointer"}, {"action", "right_press"}, {"x", 5}, {"y", 12}, {"area", 4}},
        {{"event", "click_handler"}, {"area", 4}, {"result", 0}},
        {{"event", "event_posted"}, {"area", 4}, {"id", "0x00000400"}},   // the table has no action for it
        {{"event", "pointer"}, {"action", "right_press"}, {"x", 1}, {"y", 12}, {"area", 3}},
        {{"event", "event_posted"}, {"area", 3}, {"id", "0x00000300"}, {"name", "p_pressed"}, {"token", 42},
         {"before", 0.0}, {"after", 5.0}},
        {{"event", "pointer"}, {"action", "wheel_up"}, {"x", 3}, {"y", 3}, {"area", nullptr}},
        {{"event", "failure"}, {"key", 7}, {"on", false}, {"source", "script"}},
    };
    std::vector<json::Json> input;
    for (const trace::Record& r : sink.records)
        if (trace::category(r.event) == trace::Category::input) input.push_back(trace::to_json(r));
    ASSERT_EQ(input.size(), std::size(expected)) << json::Json(input).dump(1);
    for (std::size_t i = 0; i < input.size(); ++i)
        for (const auto& [key, value] : expected[i].items())
            EXPECT_EQ(input[i].value(key, json::Json()), value) << "row " << i << ", " << key << ": " << input[i].dump();
    // The handler's place: its address and its RVA in the module agree.
    const auto handlers = sink.all<trace::ClickHandler>();
    ASSERT_FALSE(handlers.empty());
    // The handler's address minus the module handle equals its RVA, so the handle serves as the
    // module's base address here.
    EXPECT_EQ(handlers[0].address.value - module->handle(), handlers[0].rva);
    EXPECT_FALSE(handlers[0].instructions) << "counted only when the host counts";
}

// The trace names the pointer actions as scripts and inspect do.
TEST(PointerTrace, ActionsAreNamedAsEverywhereElse) {
    // Starts at bit 1 and stops at the first bit not set in kKnownMouseFlags.
    for (std::uint32_t bit = 1; bit & gauge::kKnownMouseFlags; bit <<= 1)
        EXPECT_EQ(trace::to_string(static_cast<trace::PointerAction>(bit)), records::mouse_action_name(bit)) << bit;
}

TEST_F(ClickProbeTest, AScriptsLeaveTellsTheAreaThatHoldsThePointerOnce) {
    // The script makes an instance and sends 4. "move 3 3" is logged by A, the first "leave" tells
    // A, and the second tells nothing because the pointer is already gone.
    auto steps = panel::parse_script("instance\nsend 4\nmove 3 3\nleave\nleave\n");
    ASSERT_TRUE(steps) << steps.error().message;
    std::ostringstream out;
    auto ran = panel::run_script(*host, *module, *steps, out);
    ASSERT_TRUE(ran) << ran.error().message;
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, gauge::kMouseMove);
    EXPECT_EQ(calls[1].action, gauge::kMouseLeave);
    EXPECT_EQ(calls[1].area, areas[1]);
}

TEST_F(ClickProbeTest, ActionsAndPointsTheHostDoesNotTakeAreRefused) {
    // Refused actions: zero, a bare leave, two buttons at once, and an unknown bit. Each gives a
    // usage error, and no handler runs for any of them.
    for (std::uint32_t action : {0u, std::uint32_t{gauge::kMouseLeave}, kLeft | kRight, 0x1000u}) {
        auto r = host->pointer(*gauge, action, {3, 3});
        ASSERT_FALSE(r) << action;
        EXPECT_EQ(r.error().kind, ErrorKind::usage);
    }
    // One past kMaxPointerCoordinate is refused with a message containing "beyond".
    auto far = host->pointer(*gauge, kLeft, {panel::kMaxPointerCoordinate + 1, 0});
    ASSERT_FALSE(far);
    EXPECT_NE(far.error().message.find("beyond"), std::string::npos);
    EXPECT_TRUE(calls().empty());
}

// The example gauge, with the action its events file gives event 0x11000.
class ExampleTest : public PointerTest {
protected:
    // Indices of elements in drawing order, used with tree->elements.
    static constexpr std::size_t kSwitch = 1, kLamp = 2, kKnob = 3, kNeedle = 4;   // elements in drawing order
    void SetUp() override {
        gauge = start(std::filesystem::path(DIST_DIR) / "examples" / "ExampleControls.gau");
        ASSERT_TRUE(gauge);
        // The action given to event 0x11000 acts on token 901.
        ASSERT_TRUE(host->events().add({.name = "switch_flipped", .event = 0x11000, .token = 901}));
    }
    // Runs an update cycle first, so the view reflects token changes made since the last one; on
    // failure it returns a default view.
    panel::ElementView element(std::size_t i) {
        EXPECT_TRUE(host->update_cycle(*gauge));
        auto tree = host->elements(*gauge);
        EXPECT_TRUE(tree) << tree.error().message;
        return tree ? tree->elements.at(i) : panel::ElementView{};
    }
    panel::GaugeInstance* gauge = nullptr;
};

// A switch click posts 0x11000 and sets token 901 to 1; the lamp and the switch show it after the
// next cycle. Twelve wheel steps on the knob stop at 10, and one step down gives 9 on both knob
// and needle.
TEST_F(ExampleTest, ClickingTheSwitchFlipsTheLampAndTheWheelTurnsTheNeedle) {
    EXPECT_EQ(element(kLamp).last_result, 0.0);
    const auto click = act(*gauge, gauge::kMouseLeftPress, {40, 54});
    EXPECT_EQ(click.taken.event, 0x11000u);
    EXPECT_EQ(host->tokens().get(901), 1.0);
    EXPECT_EQ(element(kLamp).last_result, 1.0);
    EXPECT_EQ(element(kSwitch).last_result, 1.0);
    act(*gauge, gauge::kMouseLeftPress, {40, 54});
    EXPECT_EQ(element(kLamp).last_result, 0.0) << "a second click flips it back";

    for (int i = 0; i < 12; ++i) act(*gauge, gauge::kMouseWheelUp, {136, 134});
    EXPECT_EQ(element(kNeedle).last_result, 10.0) << "the knob stops at 10";
    act(*gauge, gauge::kMouseWheelDown, {136, 134});
    EXPECT_EQ(element(kKnob).last_result, 9.0);
    EXPECT_EQ(element(kNeedle).last_result, 9.0);
    const auto miss = act(*gauge, gauge::kMouseWheelUp, {40, 54});
    EXPECT_FALSE(miss.taken.area) << "the switch does not take the wheel";
    EXPECT_EQ(*host->cursor_at(*gauge, {40, 54}), gauge::kCursorHand);
    EXPECT_EQ(*host->cursor_at(*gauge, {136, 134}), gauge::kCursorGrab);
}

TEST_F(ExampleTest, AFailedNeedleFreezesReadsZeroAndFollowsAgainOnceRepaired) {
    for (int i = 0; i < 3; ++i) act(*gauge, gauge::kMouseWheelUp, {136, 134});
    EXPECT_EQ(element(kNeedle).last_result, 3.0);
    // The keys come from the gauge's failure list: 17 freezes the needle, 19 zeroes it, and 18
    // hides the lamp.
    EXPECT_EQ(host->failure_keys(), (std::set<std::uint32_t>{17, 18, 19}));

    // The sink is attached only while key 17 is on, so the checks below see only the frozen cycles
    // run by element().
    trace::MemorySink events;
    host->trace().attach(&events);
    host->set_failure(17, true, trace::FailureSource::script);
    act(*gauge, gauge::kMouseWheelUp, {136, 134});
    const panel::ElementView frozen = element(kNeedle);
    EXPECT_EQ(frozen.last_result, 3.0) << "frozen at its last value";
    EXPECT_TRUE(frozen.failed.freeze);
    EXPECT_EQ(element(kKnob).last_result, 4.0) << "the knob, which does not fail, goes on";
    // While frozen, the needle's callback is not called and its source is not refreshed, but the
    // knob still moves to 4.
    for (const auto& c : events.all<trace::Callback>()) EXPECT_NE(c.element, kNeedle) << "its callback is not called";
    for (const auto& r : events.all<trace::Refresh>()) EXPECT_NE(r.element, kNeedle) << "nor its source refreshed";
    host->trace().detach(&events);

    host->set_failure(19, true, trace::FailureSource::script);
    const panel::ElementView zero = element(kNeedle);
    // With both 17 and 19 on, zero takes over and the freeze flag reads false.
    EXPECT_EQ(zero.last_result, 0.0) << "zero wins over freeze";
    EXPECT_FALSE(zero.failed.freeze);
    host->set_failure(17, false, trace::FailureSource::script);
    host->set_failure(19, false, trace::FailureSource::script);
    EXPECT_EQ(element(kNeedle).last_result, 4.0) << "repaired: it follows the knob again";
    EXPECT_FALSE(element(kNeedle).failed.any());

    host->set_failure(18, true, trace::FailureSource::script);
    auto tree = host->elements(*gauge);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->elements[kLamp].hidden()) << "the lamp is not drawn";
    // Hiding is kept separate from the module's draw flags: hidden() is true while the kDrawHidden
    // bit stays clear.
    EXPECT_FALSE(tree->elements[kLamp].draw_flags & gauge::kDrawHidden) << "its draw flags stay the module's";
}

// Hostile click handlers: each fault is contained and named, and the host
// goes on.
TEST_F(PointerTest, AHostileClickHandlerIsContainedAndNamed) {
    struct Case {
        const char* act;
        const char* message;
        std::optional<emu::FaultKind> kind;
        ErrorKind error;
    };
    // loop runs past the instruction budget, fault writes unmapped memory, and stack is checked
    // only for its error kind. outside points the handler at an address that is not in the
    // module's executable code, which gives a malformed error with no fault.
    const Case cases[] = {
        {"loop", "click handler of area 1", emu::FaultKind::budget_exceeded, ErrorKind::fault},
        {"fault", "click handler of area 1", emu::FaultKind::write_unmapped, ErrorKind::fault},
        {"stack", "click handler of area 1", std::nullopt, ErrorKind::fault},
        {"outside", "click handler of area 1 at 0x00010ff8 is not in the module's executable code", std::nullopt,
         ErrorKind::malformed},
    };
    for (const Case& c : cases) {
        // Each case calls start, which builds a new host and replaces the previous one.
        panel::GaugeInstance* g = start(std::filesystem::path(FIXTURE_DIR) / ("hostile_click_" + std::string(c.act) + ".gau"));
        ASSERT_TRUE(g) << c.act;
        auto r = host->pointer(*g, gauge::kMouseLeftPress, {5, 5});
        ASSERT_FALSE(r) << c.act;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.act << ": " << r.error().message;
        if (c.kind) {
            ASSERT_TRUE(r.error().fault) << c.act;
            EXPECT_EQ(r.error().fault->kind, *c.kind) << c.act;
        }
        EXPECT_EQ(r.error().kind, c.error) << c.act;
        // After the handler's failure, an update cycle on the same instance still succeeds.
        EXPECT_TRUE(host->update_cycle(*g)) << c.act << ": the host goes on";
    }
}

}  // namespace pointer_tests
