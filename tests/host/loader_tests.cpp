// The loader through the module table: relocation, imports, and every
// malformed or unsupported file as a one-line error with the host still
// usable afterwards.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "fixtures.h"
#include "panel/host.h"

using namespace panelhost;

namespace {

// Builds a fresh host; a creation error is reported through the test's own output.
std::unique_ptr<panel::Host> make_host(panel::HostOptions o = {}) {
    auto h = panel::Host::create(std::move(o));
    EXPECT_TRUE(h) << h.error().message;
    return std::move(*h);
}

// Reads four bytes at an offset by copying them into an integer; put16 and put32 write the same
// way, so u32 reads back what put32 wrote.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One damaged file: `what` names the case and, once cleaned up, the test. `damage` edits a good
// copy in place. An empty `says` matches any message, since find("") returns 0.
struct BadFile {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* says;   // part of the error message, or "" for any
};

class LoaderErrorTest : public ::testing::TestWithParam<BadFile> {};

// Loads a damaged copy of the probe DLL. The error must be one nonempty line holding `says`, and
// no module may be listed. The same host must then load the undamaged probe.
TEST_P(LoaderErrorTest, IsOneLineErrorAndHostStaysUsable) {
    const auto& c = GetParam();
    auto bytes = fixtures::read(fixtures::host_probe());
    // Over 1024 bytes means the header offsets the cases edit lie inside the file, and the
    // 600-byte truncation really shortens it.
    ASSERT_GT(bytes.size(), 1024u);
    c.damage(bytes);
    auto dir = fixtures::scratch("loader");
    fixtures::write(dir / "Bad.dll", bytes);

    auto host = make_host();
    auto r = host->modules().load_file(dir / "Bad.dll");
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_TRUE(host->modules().modules().empty());

    auto good = host->modules().load_file(fixtures::host_probe());
    ASSERT_TRUE(good) << good.error().message;
}

// The 32-bit value at 0x3C gives the offset of the PE signature. The COFF fields follow it:
// Machine at +4, SizeOfOptionalHeader at +20. The optional header's Magic is at +24, where 0x20B
// marks PE32+.
std::size_t pe_at(const std::vector<std::uint8_t>& b) { return u32(b, 0x3C); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderErrorTest,
    ::testing::Values(
        BadFile{"empty", [](auto& b) { b.clear(); }, ""},
        BadFile{"truncated", [](auto& b) { b.resize(600); }, ""},
        BadFile{"not PE", [](auto& b) { std::fill(b.begin(), b.end(), 'x'); }, ""},
        BadFile{"PE signature", [](auto& b) { b[pe_at(b)] = 'X'; }, ""},
        BadFile{"PE32+", [](auto& b) { put16(b, pe_at(b) + 24, 0x20B); }, ""},
        BadFile{"wrong machine", [](auto& b) { put16(b, pe_at(b) + 4, 0x8664); }, ""},
        BadFile{"section outside the file",
                [](auto& b) {
                    // The section table starts after the 4-byte signature, the 20-byte COFF header
                    // and the optional header. For example, a signature at 0x80 with a 0xE0-byte
                    // optional header puts it at 0x80 + 24 + 0xE0 = 0x178.
                    std::size_t sections = pe_at(b) + 24 + (b[pe_at(b) + 20] | b[pe_at(b) + 21] << 8);
                    // PointerToRawData lies 20 bytes into a 40-byte section header.
                    put32(b, sections + 20, 0x7FFFFF00);   // PointerToRawData of the first section
                },
                ""},
        BadFile{"lfanew outside the file", [](auto& b) { put32(b, 0x3C, 0xFFFFFFF0); }, ""},
        BadFile{"import we do not provide",
                [](auto& b) {
                    const char name[] = "FreeLibrary";
                    // Matching the zero byte too finds only the exact name, not a longer name that
                    // begins with it. Index 10 is the final 'y', so the name becomes
                    // "FreeLibrarZ", which the error must quote.
                    auto it = std::search(b.begin(), b.end(), name, name + sizeof name);   // with its zero byte
                    ASSERT_NE(it, b.end());
                    *(it + 10) = 'Z';
                },
                "FreeLibrarZ"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and '_', so each other character becomes '_';
        // "not PE" turns into "not_PE".
        std::string n = info.param.what;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Loader, MissingFileIsAnError) {
    auto host = make_host();
    auto r = host->modules().load_file("/nonexistent/Nothing.dll");
    ASSERT_FALSE(r);
    // The message carries the system's error text in parentheses and must match exactly.
    EXPECT_EQ(r.error().message, "cannot read the module (No such file or directory)");
}

// Looks up an export, calls it with an int32 result and returns EAX, or 0 once a failed call has
// been recorded.
std::uint32_t call_export(panel::Host& host, const win::Module& m, const char* name, std::vector<std::uint32_t> args = {}) {
    std::uint32_t f = host.modules().proc_address(m.handle, name);
    EXPECT_NE(f, 0u) << name;
    auto r = host.machine().call({.name = name, .address = f, .args = args, .returns = emu::Returns::int32});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->eax : 0;
}

// Pass 0 loads at the preferred base 0x62000000 without relocating. Pass 1 forces relocation
// through relocate_all. Pass 2 first maps a region at that base, so the loader must choose
// another.
TEST(Loader, RelocatesWhenAskedOrWhenThePreferredBaseIsTaken) {
    for (int how = 0; how < 3; ++how) {
        auto host = make_host({.relocate_all = how == 1});
        if (how == 2) {
            ASSERT_TRUE(host->machine().map(0x62000000, 0x10000, emu::kRead, "squatter"));
        }
        auto m = host->modules().load_file(fixtures::host_probe());
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ((*m)->relocated, how != 0);
        EXPECT_EQ((*m)->handle == 0x62000000u, how == 0);
        // Reads a global through an absolute pointer: right only when the
        // relocations were applied.
        EXPECT_EQ(call_export(*host, **m, "ProbeReadThroughPointer"), 1234u) << how;
        EXPECT_EQ(call_export(*host, **m, "ProbeAdd", {40, 2}), 42u);
    }
}

TEST(Loader, DoubleResultsKeepTheirBits) {
    auto host = make_host();
    auto m = host->modules().load_file(fixtures::host_probe());
    ASSERT_TRUE(m) << m.error().message;
    std::uint32_t f = host->modules().proc_address((*m)->handle, "ProbeDouble");
    for (std::uint64_t bits : {0x8000000000000000ull, 0x7FF8000000000001ull, 0xFFF0000000000000ull,
                               0x3FF0000000000001ull, 0x0000000000000001ull}) {
        // Low dword first, then high: the stack order of a double argument.
        std::uint32_t args[] = {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
        auto r = host->machine().call({.name = "ProbeDouble", .address = f, .args = args, .returns = emu::Returns::float64});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r->st0), bits);
    }
}

TEST(Loader, GuestFaultsNameTheFunctionAndAddress) {
    // The budget ends ProbeSpin's loop as budget_exceeded.
    auto host = make_host({.budget = 100000});
    auto m = host->modules().load_file(fixtures::host_probe());
    ASSERT_TRUE(m) << m.error().message;
    std::uint32_t read = host->modules().proc_address((*m)->handle, "ProbeRead");
    // Address 8 is unmapped, so the read faults there, with the pc inside the module's image
    // [handle, handle + size).
    std::uint32_t args[] = {8};
    auto r = host->machine().call({.name = "ProbeRead", .address = read, .args = args, .returns = emu::Returns::int32});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, emu::FaultKind::read_unmapped);
    EXPECT_EQ(r.error().address, 8u);
    EXPECT_GE(r.error().pc, (*m)->handle);
    EXPECT_LT(r.error().pc, (*m)->handle + (*m)->size);

    std::uint32_t spin = host->modules().proc_address((*m)->handle, "ProbeSpin");
    auto s = host->machine().call({.name = "ProbeSpin", .address = spin});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, emu::FaultKind::budget_exceeded);
    EXPECT_NE(s.error().message().find("ProbeSpin"), std::string::npos);
    // After both faults, the same host still runs an ordinary call.
    EXPECT_EQ(call_export(*host, **m, "ProbeAdd", {1, 1}), 2u);
}

}  // namespace
