// The bytes the DWARF reader's child hands back: they come back as they
// went, and a damaged or hostile message (the child may have been made to
// write anything) is refused with a cause, never believed or crashed on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "debuginfo/wire.h"

namespace {

using namespace panelhost;
using namespace panelhost::debuginfo;

// Two code ranges with a gap from 0x1200 to 0x3000; decode() checks each line and function against
// them, so a row spanning the gap is refused.
const std::vector<CodeRange> kCode = {{0x1000, 0x1200}, {0x3000, 0x3100}};

// A valid DebugInfo: rows in ascending order without overlap, file indices 0 and 1 both within the
// two files, and one function with a declared place.
DebugInfo sample() {
    DebugInfo info;
    info.files = {"/src/a.cpp", "/src/b.h"};
    info.unit_sources = {"/src/a.cpp"};
    info.lines = {{0x1000, 0x1010, 0, 3}, {0x1010, 0x1020, 1, 7}, {0x3000, 0x3004, 0, 9}};
    // g's code lies outside the line table: it is placed where it is declared.
    info.functions = {{"f()", 0x1000}, {"g", 0x3000, Function::Place{1, 12}}};
    return info;
}

// A message built field by field, to damage one field at a time.
struct Message {
    // Every message opens with the four letters, version byte 2 and a zero byte; a message
    // carrying version 1 is refused.
    std::string bytes = std::string("PHDI") + '\x02' + '\0';
    Message& u8(std::uint8_t v) {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // Little-endian, low byte first: 0x1000 is appended as 00 10 00 00.
    Message& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A 32-bit length, then the raw bytes with no terminator, so an embedded NUL reaches the
    // decoder intact.
    Message& text(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes += s;
        return *this;
    }
};

// One file, no units, the given lines (rva, end, file), no functions.
Message with_lines(std::vector<std::array<std::uint32_t, 3>> lines, bool functions_follow = false) {
    Message m;
    // Outcome byte 0, then one file, zero unit sources and the line count; each row is rva, end,
    // file index and line number 1.
    m.u8(0).u32(1).text("/src/a.cpp").u32(0).u32(static_cast<std::uint32_t>(lines.size()));
    for (const auto& l : lines) m.u32(l[0]).u32(l[1]).u32(l[2]).u32(1);
    // A function count of zero ends the message; with functions_follow, the caller appends the
    // count and each function (rva, name, file, line) itself.
    if (!functions_follow) m.u32(0);
    return m;
}

TEST(Wire, EveryOutcomeComesBackAsItWent) {
    // Round trip through encode() and decode() against kCode; every field of sample() must come
    // back unchanged.
    auto info = decode(encode(std::optional<DebugInfo>(sample())), kCode);
    ASSERT_TRUE(info && *info) << (info ? "no info" : info.error().message);
    const DebugInfo& d = **info;
    EXPECT_EQ(d.files, sample().files);
    EXPECT_EQ(d.unit_sources, sample().unit_sources);
    ASSERT_EQ(d.lines.size(), 3u);
    EXPECT_EQ(d.lines[1].rva, 0x1010u);
    EXPECT_EQ(d.lines[1].file, 1u);
    EXPECT_EQ(d.lines[2].line, 9u);
    ASSERT_EQ(d.functions.size(), 2u);
    EXPECT_EQ(d.functions[0].name, "f()");
    EXPECT_FALSE(d.functions[0].declared);
    EXPECT_EQ(d.functions[1].rva, 0x3000u);
    ASSERT_TRUE(d.functions[1].declared);
    EXPECT_EQ(d.functions[1].declared->file, 1u);
    EXPECT_EQ(d.functions[1].declared->line, 12u);

    // No DWARF at all is a success holding an empty optional, not an error.
    auto none = decode(encode(std::optional<DebugInfo>()), kCode);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // An error outcome keeps its kind and its message exactly, for each of the three kinds.
    for (ErrorKind kind : {ErrorKind::malformed, ErrorKind::limit, ErrorKind::input}) {
        auto error = decode(encode(fail(kind, "its DWARF line tables span 5.0 MiB")), kCode);
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error().kind, kind);
        EXPECT_EQ(error.error().message, "its DWARF line tables span 5.0 MiB");
    }
}

// Each case damages one field. For example, the million-files case claims 1000000 names while only
// one five-byte name follows, so the count alone must be refused.
TEST(Wire, ADamagedMessageIsRefusedWithItsCause) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* cause;
    } cases[] = {
        {"empty", "", "too short"},
        {"another format", "ELF\x7f\x01\x00\x00", "not a message"},
        {"another version", std::string("PHDI") + '\x01' + '\0' + '\0', "version 1"},
        {"an unknown outcome", Message().u8(7).bytes, "outcome 7"},
        {"an error of no known kind", Message().u8(2).u8(9).text("x").bytes, "a broken error"},
        {"an error message too long", Message().u8(2).u8(1).text(std::string(2000, 'x')).bytes, "a broken error"},
        // Counts far beyond the bytes left: refused before anything is reserved.
        {"four billion files", Message().u8(0).u32(0xffffffff).bytes, "file count"},
        {"a million files in a few bytes", Message().u8(0).u32(1000000).text("a").bytes, "file count"},
        {"a file name past the end", Message().u8(0).u32(1).u32(100).bytes, "a file name"},
        {"a NUL in a file name", Message().u8(0).u32(1).text(std::string("/src/a\0/etc/passwd", 18)).bytes,
         "a file name"},
        {"a file name longer than a path", Message().u8(0).u32(1).text(std::string(5000, 'a')).bytes, "a file name"},
        {"a line of no file", with_lines({{0x1000, 0x1004, 1}}).bytes, "a line of no file"},
        {"an empty line", with_lines({{0x1000, 0x1000, 0}}).bytes, "an empty line range"},
        {"a backwards line", with_lines({{0x1008, 0x1000, 0}}).bytes, "an empty line range"},
        {"overlapping lines", with_lines({{0x1000, 0x1008, 0}, {0x1004, 0x1010, 0}}).bytes, "lines out of order"},
        {"a line outside the code", with_lines({{0x2000, 0x2004, 0}}).bytes, "a line outside the code"},
        {"a line across two ranges", with_lines({{0x11f0, 0x3004, 0}}).bytes, "a line outside the code"},
        {"no lines", with_lines({}).bytes, "no lines"},
        {"a function declared in no file",
         with_lines({{0x1000, 0x1004, 0}}, true).u32(1).u32(0x1000).text("f").u32(1).u32(3).bytes,
         "a function declared in no file"},
        {"a function declared on line 0",
         with_lines({{0x1000, 0x1004, 0}}, true).u32(1).u32(0x1000).text("f").u32(0).u32(0).bytes,
         "a function declared in no file"},
        {"a function outside the code",
         with_lines({{0x1000, 0x1004, 0}}, true).u32(1).u32(0x2000).text("f").u32(0xffffffff).u32(0).bytes,
         "a function outside the code"},
        {"a byte after the end", with_lines({{0x1000, 0x1004, 0}}).u8(0).bytes, "bytes after the end"},
    };
    // Each cause comes wrapped in the same prefix and always as malformed, whichever field failed.
    for (const Case& c : cases) {
        auto got = decode(c.bytes, kCode);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, ErrorKind::malformed) << c.name;
        EXPECT_EQ(got.error().message, std::string("bad data from the DWARF reader (") + c.cause + ")") << c.name;
    }
}

// Whatever a message is cut to or changed to, decode() refuses it or gives
// back data that holds: nothing it returns points outside itself or the code.
TEST(Wire, NoCutOrChangedByteYieldsDataThatDoesNotHold) {
    const std::string message = encode(std::optional<DebugInfo>(sample()));
    // Every strict prefix, down to the empty string at cut 0, must be refused.
    for (std::size_t cut = 0; cut < message.size(); ++cut)
        EXPECT_FALSE(decode(message.substr(0, cut), kCode)) << "cut to " << cut << " bytes";
    // Each of the 8 bits of each byte is flipped in turn, so a message of n bytes is decoded 8n
    // times.
    for (std::size_t at = 0; at < message.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = message;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            auto got = decode(changed, kCode);
            // A flipped bit need not make the message invalid, so an accepted result is not a
            // failure; only the invariants below are checked on it.
            if (!got || !*got) continue;
            const DebugInfo& d = **got;
            // Each row names an existing file, is non-empty, and starts no earlier than the
            // previous row ends.
            for (std::size_t i = 0; i < d.lines.size(); ++i) {
                EXPECT_LT(d.lines[i].file, d.files.size()) << at << ":" << bit;
                EXPECT_LT(d.lines[i].rva, d.lines[i].end) << at << ":" << bit;
                if (i > 0) {
                    EXPECT_GE(d.lines[i].rva, d.lines[i - 1].end) << at << ":" << bit;
                }
            }
            for (const auto& f : d.files) EXPECT_EQ(f.string().find('\0'), std::string::npos) << at << ":" << bit;
            // A declared place must also name an existing file.
            for (const auto& f : d.functions) {
                if (f.declared) {
                    EXPECT_LT(f.declared->file, d.files.size()) << at << ":" << bit;
                }
            }
        }
    }
}

}  // namespace
