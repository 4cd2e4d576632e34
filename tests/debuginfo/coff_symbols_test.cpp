// The COFF symbol table of a debug copy, where folded functions' code is
// found: read from the shipped gear indicator's copy, and from copies of it
// whose table is damaged, never past the file or outside the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "debuginfo/coff_symbols.h"
#include "pe/image.h"

namespace {

namespace fs = std::filesystem;
using namespace panelhost;
using namespace panelhost::debuginfo;

// Reads the whole debug copy from DIST_DIR; if it cannot be opened, the stream yields nothing and
// the vector comes back empty, which the size assertion in the test then catches.
std::vector<std::uint8_t> gear_debug_copy() {
    std::ifstream in(fs::path(DIST_DIR) / "QV_Vorn_GearCtrls.gau.debug", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian read with no bounds check, so the caller keeps at + 3 inside b; the top byte is
// widened before its shift so that a byte of 0x80 or more does not land in int's sign bit. Bytes
// 78 56 34 12 give 0x12345678.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
// Inverse of u32, low byte first: 0xfffffff0 is written as f0 ff ff ff.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each symbol lies in a section of the image, its name within the bounds.
void expect_within(const std::vector<CoffFunction>& symbols, const pe::Image& image, const char* what) {
    for (const auto& s : symbols) {
        bool inside = false;
        // A symbol counts as inside when any one section holds its RVA.
        for (const auto& section : image.sections()) inside |= section.holds(s.rva);
        EXPECT_TRUE(inside) << what << ": " << s.name;
        EXPECT_FALSE(s.name.empty()) << what;
        EXPECT_LE(s.name.size(), 4096u) << what;
    }
}

TEST(CoffSymbols, TheFunctionsOfADebugCopyAndNothingPastItsTable) {
    const auto bytes = gear_debug_copy();
    ASSERT_GT(bytes.size(), 0x100u);
    auto image = pe::Image::parse(bytes);
    ASSERT_TRUE(image) << image.error().message;
    const auto symbols = coff_functions(bytes, *image, 1000);
    expect_within(symbols, *image, "intact");
    // A folded callback: a symbol of its own, apart from the one it jumps to.
    std::map<std::string, std::uint32_t> by_name;
    // Keyed by the undecorated name; should two symbols share one, the later RVA wins.
    for (const auto& s : symbols) by_name[std::string(undecorated(s.name))] = s.rva;
    const std::string left = "_ZN12_GLOBAL__N_119LeftRedLampCallbackEPN5gauge12IconElementTINS0_9NativeAbiEEE@4";
    const std::string right = "_ZN12_GLOBAL__N_120RightRedLampCallbackEPN5gauge12IconElementTINS0_9NativeAbiEEE@4";
    ASSERT_TRUE(by_name.contains(left) && by_name.contains(right));
    EXPECT_NE(by_name[left], by_name[right]);
    EXPECT_EQ(by_name["DllEntry@12"], image->entry_point_rva());
    EXPECT_EQ(coff_functions(bytes, *image, 3).size(), 3u) << "at most as many as asked";

    // The word at 0x3c is the offset of the PE signature; its four bytes are skipped to reach the
    // COFF file header, whose words at +8 and +12 give the symbol table's file offset and its
    // symbol count.
    const std::size_t header = u32(bytes, 0x3c) + 4;
    const std::size_t table = u32(bytes, header + 8), count = u32(bytes, header + 12);
    ASSERT_GT(count, 0u);
    struct Damage {
        const char* what;
        // Each symbol record is 18 bytes, so the string table starts at table + 18 * count and
        // opens with its own size; apply damages a copy using the offsets read from the intact
        // file.
        void (*apply)(std::vector<std::uint8_t>& b, std::size_t header, std::size_t table, std::size_t count);
        bool none;   // no symbol at all comes back
    } damages[] = {
        {"four billion symbols", [](auto& b, auto h, auto, auto) { put32(b, h + 12, 0xffffffff); }, true},
        {"a table past the end", [](auto& b, auto h, auto, auto) { put32(b, h + 8, 0xfffffff0); }, true},
        {"no table", [](auto& b, auto h, auto, auto) { put32(b, h + 8, 0); }, true},
        {"a string table as large as can be", [](auto& b, auto, auto t, auto c) { put32(b, t + 18 * c, 0xffffffff); },
         false},
        {"names far into the string table",
         [](auto& b, auto, auto t, auto c) {
             // A record whose first four name bytes are zero names itself by an offset into the
             // string table, held in the next four; each such offset is sent far past the table.
             for (std::size_t i = 0; i < c; ++i)
                 if (u32(b, t + 18 * i) == 0) put32(b, t + 18 * i + 4, 0xfffffff0);
         },
         false},
        {"sections and offsets out of range",
         [](auto& b, auto, auto t, auto c) {
             for (std::size_t i = 0; i < c; ++i) {
                 // Odd records keep a section number whose low byte is 1 but get a value far into
                 // it; even records get a section number whose low byte is 0x7f. Neither kind may
                 // yield a symbol.
                 put32(b, t + 18 * i + 8, i % 2 ? 0xffffff00 : 0);
                 b[t + 18 * i + 12] = static_cast<std::uint8_t>(i % 2 ? 1 : 0x7f);
             }
         },
         true},
        {"auxiliary records past the end",
         [](auto& b, auto, auto t, auto c) { b[t + 18 * (c - 1) + 17] = 0xff; }, false},
    };
    for (const Damage& d : damages) {
        // Each damage starts from a fresh copy of the intact bytes, so the damages never add up.
        auto damaged = bytes;
        d.apply(damaged, header, table, count);
        auto damaged_image = pe::Image::parse(damaged);
        // Only the symbol table and its string table are changed, so the image must still parse.
        ASSERT_TRUE(damaged_image) << d.what;
        const auto got = coff_functions(damaged, *damaged_image, 1000);
        expect_within(got, *damaged_image, d.what);
        // Cases not marked none may return any symbols, so long as all of them lie within the
        // image.
        if (d.none) {
            EXPECT_TRUE(got.empty()) << d.what;
        }
    }
}

}  // namespace
