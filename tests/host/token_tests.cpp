// Token assignments as the command line takes them, and values in the
// trace that JSON alone could not hold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "panel/token_store.h"
#include "trace/trace.h"

using namespace panelhost;

namespace {

// Each accepted text must give exactly the bits of its listed double, so a result one ulp off
// fails. "0.1f" must round through float first, so it differs from the double 0.1.
TEST(Tokens, ValuesAreCppLiteralsOrNamedSpecials) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
    } good[] = {
        {"1", 1.0},         {"-2.5", -2.5},         {"+3", 3.0},      {"1e3", 1000.0},     {".5", 0.5},
        {"5.", 5.0},        {"1E-2", 0.01},         {"0x1.8p1", 3.0}, {"0X10", 16.0},      {"1'000.5", 1000.5},
        {"0.1f", static_cast<double>(0.1f)},        {"2.5L", 2.5},    {"0x1p-1f", 0.5},    {"inf", inf},
        {"-inf", -inf},     {"INF", inf},           {"15000.0", 15000.0},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
    };
    for (const auto& c : good) {
        auto v = panel::parse_value(c.text);
        // On failure, the message shows the text and why it was refused.
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
    auto nz = panel::parse_value("-0");
    ASSERT_TRUE(nz);
    // Both zeros compare equal to 0.0, so only signbit shows that "-0" kept its sign.
    EXPECT_TRUE(*nz == 0.0 && std::signbit(*nz));
    // NaN never compares equal, even to itself, so isnan is the only check.
    EXPECT_TRUE(std::isnan(*panel::parse_value("nan")));

    // Each of these must be refused, not clamped or trimmed: overflow for double ("1e999") or for
    // float ("1e40f"), whitespace, misplaced separators, a doubled suffix and trailing junk.
    for (const char* bad : {"", "abc", "1.0.0", "1e", "--1", "0x", "1'", "'1", "1''0", "1e999", "1ff", "nanx",
                            "1 ", " 1", "0x1g", "1e40f"}) {
        auto v = panel::parse_value(bad);
        // This message prints only when a bad text parsed; the ternary keeps it from reading a
        // missing value.
        EXPECT_FALSE(v) << '"' << bad << "\" read as " << (v ? *v : 0.0);
    }
}

TEST(Tokens, AssignmentNamesTheAcceptedFormOnError) {
    auto a = panel::parse_assignment("566=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, 566u);
    EXPECT_EQ(a->second, 1.0);
    // Each malformed assignment must fail, including a token of 2^32, one past the 32-bit range,
    // and each message must name the TOKEN=VALUE form.
    for (const char* bad : {"566", "=1", "x=1", "-1=1", "566=", "566=one", "4294967296=1"}) {
        auto r = panel::parse_assignment(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().message.find("TOKEN=VALUE"), std::string::npos) << r.error().message;
    }
    panel::TokenStore store;
    EXPECT_EQ(store.get(7), 0.0);   // never set: 0.0
    store.set(7, -1.0);
    EXPECT_EQ(store.get(7), -1.0);
}

// Every value must come back from dump and parse with identical bits, subnormal and largest finite
// included; only NaN is checked by kind, since its bits need not survive.
TEST(Trace, ValuesStayExactAndDistinguishable) {
    const double values[] = {0.0, -0.0, 1.0 / 3.0, -1e-310, 1.7976931348623157e308,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        std::string text = json::Json{{"v", json::value(v)}}.dump();
        double back = json::to_double(json::Json::parse(text)["v"]);
        if (std::isnan(v)) {
            EXPECT_EQ(text, R"({"v":"nan"})");
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
        }
    }
    json::Json negative_zero = {{"v", json::value(-0.0)}};
    json::Json negative_infinity = {{"v", json::value(-std::numeric_limits<double>::infinity())}};
    // The sign of zero stays in the text as -0.0, while infinities, which JSON numbers cannot
    // hold, become strings.
    EXPECT_EQ(negative_zero.dump(), R"({"v":-0.0})");
    EXPECT_EQ(negative_infinity.dump(), R"({"v":"-inf"})");
}

// Numbers are given once per emit and shared by all sinks, so both sinks see seq 0 and then seq 1;
// with no sink attached, the trace is off.
TEST(Trace, EventsAreNumberedInOrderForEverySink) {
    trace::Trace t;
    EXPECT_FALSE(t.on());
    trace::MemorySink a, b;
    t.attach(&a);
    t.attach(&b);
    t.emit(trace::Cycle{0, 1});
    t.emit(trace::Refresh{0, 2, 752, -0.0});
    ASSERT_EQ(a.records.size(), 2u);
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(trace::to_json(a.records[0]).dump(), R"({"seq":0,"event":"cycle","category":"life","instance":0,"number":1})");
    EXPECT_EQ(trace::to_json(b.records[1]).dump(),
              R"({"seq":1,"event":"refresh","category":"life","instance":0,"element":2,"token":752,"value":-0.0})");
}

// A sink is given only the kinds it wants, and the trace tells the host
// whether anyone wants a kind before it builds an event of it; an event no
// sink wants is dropped unnumbered.
TEST(Trace, SinksAreGivenOnlyTheKindsTheyWant) {
    // wants() gives the kinds a sink takes; this one takes Refresh only.
    struct Narrow final : trace::Sink {
        trace::EventSet wants() const override { return trace::EventSet::of<trace::Refresh>(); }
        void write(const trace::Record& r) override { records.push_back(r); }
        std::vector<trace::Record> records;
    } narrow;
    trace::Trace t;
    EXPECT_FALSE(t.wants<trace::Refresh>());
    t.attach(&narrow);
    EXPECT_TRUE(t.wants<trace::Refresh>());
    EXPECT_FALSE(t.wants<trace::Cycle>());
    t.emit(trace::Cycle{0, 1});   // nobody wants it
    t.emit(trace::Refresh{0, 2, 752, 1.0});
    ASSERT_EQ(narrow.records.size(), 1u);
    // The dropped Cycle used no number, so this Refresh is seq 0.
    EXPECT_EQ(narrow.records[0].seq, 0u);

    trace::MemorySink all;
    t.attach(&all);
    EXPECT_TRUE(t.wants<trace::Cycle>());
    t.emit(trace::Cycle{0, 2});
    t.emit(trace::Refresh{0, 2, 752, 2.0});
    ASSERT_EQ(all.records.size(), 2u);
    // Numbering goes on from 1, and the Refresh at seq 2 reaches both sinks under the same number.
    EXPECT_EQ(all.records[0].seq, 1u);
    EXPECT_EQ(all.records[1].seq, 2u);
    ASSERT_EQ(narrow.records.size(), 2u);
    EXPECT_EQ(narrow.records[1].seq, 2u);

    // Detaching recomputes what is wanted: only all wanted Cycle, while narrow still wants
    // Refresh.
    t.detach(&all);
    EXPECT_FALSE(t.wants<trace::Cycle>());
    EXPECT_TRUE(t.wants<trace::Refresh>());
    t.detach(&narrow);
    EXPECT_FALSE(t.wants<trace::Refresh>());

    // Categories as sets of kinds.
    const auto system = trace::EventSet::of(trace::Category::system);
    // The system category covers Syscall and Library but not Cycle; the fault category is exactly
    // FaultEvent.
    EXPECT_TRUE(system.has<trace::Syscall>());
    EXPECT_TRUE(system.has<trace::Library>());
    EXPECT_FALSE(system.has<trace::Cycle>());
    EXPECT_EQ(trace::EventSet::of(trace::Category::fault), trace::EventSet::of<trace::FaultEvent>());
}

}  // namespace
