// The parser on a real 32-bit DLL built by the module toolchain.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "pe/image.h"
#include "sample_file.h"

namespace {

using namespace panelhost::pe;
using pe_test::Bytes;

// Throws instead of returning the error, so each test can hold a plain Image. The default argument
// is the unmodified sample.
Image parse_sample(Bytes bytes = pe_test::sample_bytes()) {
    auto image = Image::parse(std::move(bytes));
    if (!image) throw std::runtime_error(image.error().message);
    return std::move(*image);
}

// Uses virtual_size for the bounds; Image::section_at, tested below, goes by extent() instead.
const Section* section_of(const Image& image, std::uint32_t rva) {
    for (const Section& s : image.sections())
        if (rva >= s.rva && rva < s.rva + s.virtual_size) return &s;
    return nullptr;
}

// The memory image is indexed by RVA, so an RVA serves directly as an offset into it.
std::uint32_t word_at(const Bytes& memory, std::uint32_t rva) { return pe_test::get_u32(memory, rva); }

TEST(PeSample, HeadersAndSections) {
    const Image image = parse_sample();
    EXPECT_TRUE(image.is_dll());
    EXPECT_EQ(image.image_base() % 0x10000, 0u);
    EXPECT_EQ(image.section_alignment(), 0x1000u);
    std::set<std::string> names;
    for (const Section& s : image.sections()) names.insert(s.name);
    for (const char* expected : {".text", ".data", ".edata", ".idata", ".rsrc", ".reloc"})
        EXPECT_TRUE(names.count(expected)) << expected;
    const Section* entry = section_of(image, image.entry_point_rva());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, ".text");
    EXPECT_TRUE(entry->executable());
}

// Each named export must be found both by name and by ordinal, and both lookups must return the
// same Export.
TEST(PeSample, ExportsByNameOrdinalAndForwarder) {
    const Image image = parse_sample();
    EXPECT_EQ(image.export_module_name(), "PeSample.dll");

    struct Expected { const char* name; std::uint32_t ordinal; const char* section; };
    for (const Expected& x : {Expected{"SampleData", 3, ".data"}, Expected{"SampleAdd", 5, ".text"},
                              Expected{"SampleTable", 8, ".data"}}) {
        const Export* e = image.find_export(x.name);
        ASSERT_NE(e, nullptr) << x.name;
        EXPECT_EQ(e->ordinal, x.ordinal) << x.name;
        EXPECT_FALSE(e->forwarder) << x.name;
        ASSERT_NE(section_of(image, e->rva), nullptr) << x.name;
        EXPECT_EQ(section_of(image, e->rva)->name, x.section) << x.name;
        EXPECT_EQ(image.find_export(x.ordinal), e) << x.name;
    }

    // Ordinal 7 is exported by ordinal only, so its name is empty, but its RVA still lies in
    // .text.
    const Export* hidden = image.find_export(7);
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->name.empty());
    EXPECT_EQ(section_of(image, hidden->rva)->name, ".text");

    // A forwarder export holds the target as a "DLL.function" string.
    const Export* forward = image.find_export("SampleForward");
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(forward->ordinal, 9u);
    EXPECT_EQ(forward->forwarder, "KERNEL32.Sleep");

    // The unused ordinals between them are not exports, and nothing else is.
    EXPECT_EQ(image.find_export(4u), nullptr);
    EXPECT_EQ(image.find_export(6u), nullptr);
    // Five exports: the three named ones, ordinal 7 and the forwarder at ordinal 9.
    EXPECT_EQ(image.exports().size(), 5u);
    // Name lookup is case-sensitive.
    EXPECT_EQ(image.find_export("sampleadd"), nullptr);
}

// Each import's address slot, read from the unbound memory image, gives the RVA of a hint/name
// entry. That entry holds a 16-bit hint, which the Import keeps in ordinal, followed by the
// NUL-terminated name.
TEST(PeSample, ImportsByNameWithTheirAddressSlots) {
    const Image image = parse_sample();
    const Bytes memory = image.memory_image();
    std::set<std::string> names;
    for (const Import& i : image.imports()) {
        EXPECT_EQ(i.dll, "KERNEL32.dll");
        EXPECT_FALSE(i.by_ordinal);
        names.insert(i.name);
        // Before loading, the address slot points at the hint and name.
        const std::uint32_t hint_name = word_at(memory, i.iat_rva);
        EXPECT_EQ(pe_test::get_u16(memory, hint_name), i.ordinal) << i.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory[hint_name + 2])), i.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"GetModuleHandleA", "GetProcAddress"}));
    EXPECT_EQ(image.imports().size(), 2u);
}

TEST(PeSample, ImportByOrdinal) {
    Bytes bytes = pe_test::sample_bytes();
    const pe_test::Layout layout(bytes);
    // Data directory 1 is the import directory. The first u32 of its first descriptor is the RVA
    // of the lookup table, which is converted here to a file offset.
    const std::size_t descriptor = layout.offset_of(layout.directory_rva(1));
    const std::size_t lookup = layout.offset_of(pe_test::get_u32(bytes, descriptor));
    Bytes changed = bytes;
    // Setting the high bit of a 32-bit lookup entry marks an import by ordinal, with the ordinal
    // in the low bits, here 42.
    pe_test::put_u32(changed, lookup, 0x80000000u | 42);

    // Parsing both buffers shows that only the first import changes and that its address slot
    // stays where it was.
    const Image original = parse_sample(bytes);
    const Image image = parse_sample(changed);
    ASSERT_EQ(image.imports().size(), 2u);
    const Import& first = image.imports()[0];
    EXPECT_TRUE(first.by_ordinal);
    EXPECT_EQ(first.ordinal, 42);
    EXPECT_TRUE(first.name.empty());
    EXPECT_EQ(first.iat_rva, original.imports()[0].iat_rva);
    EXPECT_EQ(image.imports()[1].name, original.imports()[1].name);
}

// At the preferred base, each word of SampleTable holds image_base plus its target's RVA, and each
// of those words is in the relocation list.
TEST(PeSample, MemoryImageAndRelocationAtAnotherBase) {
    const Image image = parse_sample();
    const Bytes preferred = image.memory_image();
    ASSERT_EQ(preferred.size(), image.size_of_image());

    // SampleTable holds the absolute addresses of three exports.
    const std::uint32_t table = image.find_export("SampleTable")->rva;
    const std::uint32_t targets[] = {image.find_export("SampleData")->rva,
                                     image.find_export("SampleAdd")->rva,
                                     image.find_export(7u)->rva};
    std::set<std::uint32_t> relocated;
    for (const Relocation& r : image.relocations()) relocated.insert(r.rva);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(word_at(preferred, table + 4 * i), image.image_base() + targets[i]);
        EXPECT_TRUE(relocated.count(table + 4 * i));
    }

    // The second base lies 64 KiB below the preferred one, so the delta is negative.
    for (const std::uint32_t new_base : {0x10000000u, image.image_base() - 0x00010000u}) {
        Bytes moved = preferred;
        ASSERT_TRUE(image.relocate(moved, new_base));
        // The delta is unsigned. For a base 0x10000 lower it wraps to 0xFFFF0000, and adding it
        // wraps back modulo 2^32, which lowers each word by 0x10000.
        const std::uint32_t delta = new_base - image.image_base();
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(word_at(moved, table + 4 * i), new_base + targets[i]);
        // Exactly the relocated words changed, each by the delta.
        for (std::uint32_t rva : relocated)
            EXPECT_EQ(word_at(moved, rva), word_at(preferred, rva) + delta) << std::hex << rva;
        // Every byte outside the 4-byte relocated words must be left untouched.
        for (std::uint32_t at = 0; at < moved.size(); ++at) {
            const bool in_word = std::any_of(relocated.begin(), relocated.end(),
                                             [&](std::uint32_t r) { return at >= r && at < r + 4; });
            if (!in_word) {
                ASSERT_EQ(moved[at], preferred[at]) << std::hex << at;
            }
        }
    }

    // A buffer shorter than the image is refused, not overrun.
    Bytes short_memory(*relocated.rbegin() + 2);
    // The buffer stops two bytes into the highest relocated word. For example, with that word at
    // 0x2010 the buffer is 0x2012 bytes, so the word is only half inside.
    const auto refused = image.relocate(short_memory, 0x10000000u);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("lies outside the image"), std::string::npos);
}

// A loader patches the image a window at a time (host/win/module_table.cpp):
// the windows hold every relocation once, in order, none spanning more than
// a page and a word, and patching window by window gives the same image as
// relocating it whole.
TEST(PeSample, RelocationWindowsCoverEveryRelocationOnce) {
    // Every window starts at its first relocation and ends at the end of its last relocated word,
    // spanning at most 0x1000 + 4 bytes.
    const Image image = parse_sample();
    ASSERT_FALSE(image.relocations().empty());
    std::vector<std::uint32_t> seen;
    const std::uint32_t new_base = 0x10000000u;
    // whole is relocated in one call. by_window gets each window copied out, relocated and copied
    // back.
    Bytes whole = image.memory_image(), by_window = whole;
    ASSERT_TRUE(image.relocate(whole, new_base));
    for (const RelocationWindow& w : image.relocation_windows()) {
        ASSERT_FALSE(w.relocations.empty());
        EXPECT_EQ(w.rva, w.relocations.front().rva);
        EXPECT_EQ(w.size, w.relocations.back().rva + 4 - w.rva);
        EXPECT_LE(w.size, 0x1000u + 4);
        for (const Relocation& r : w.relocations) seen.push_back(r.rva);
        Bytes window(by_window.begin() + w.rva, by_window.begin() + w.rva + w.size);
        ASSERT_TRUE(image.relocate(w, window, new_base));
        std::copy(window.begin(), window.end(), by_window.begin() + w.rva);
        // A window's bytes cut short are refused, not overrun.
        window.pop_back();
        EXPECT_FALSE(image.relocate(w, window, new_base));
    }
    std::vector<std::uint32_t> all;
    for (const Relocation& r : image.relocations()) all.push_back(r.rva);
    // The relocations are sorted, and the window order matches them exactly, so each one appears
    // once and in order.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(seen, all);
    EXPECT_EQ(by_window, whole);
}

// Which section an RVA lies in: the headers and the gap after a section's
// extent are in none.
TEST(PeSample, SectionAtFollowsTheExtents) {
    // RVA 0 lies in the headers. 1 << 40 only fits a 64-bit argument, so it cannot wrap around
    // into a section.
    const Image image = parse_sample();
    EXPECT_EQ(image.section_at(0), nullptr);
    for (const Section& s : image.sections()) {
        EXPECT_EQ(image.section_at(s.rva), &s) << s.name;
        EXPECT_EQ(image.section_at(s.rva + s.extent() - 1), &s) << s.name;
    }
    EXPECT_EQ(image.section_at(std::uint64_t{1} << 40), nullptr);
}

TEST(PeSample, ResourcesBitmapsNamedAndVersion) {
    const Image image = parse_sample();
    // A bitmap resource is the .bmp file without its 14-byte file header.
    const struct { std::uint32_t id; const char* file; } bitmaps[] = {
        {0x100, "square.bmp"}, {0x101, "column.bmp"}};
    for (const auto& b : bitmaps) {
        const Bytes bmp = pe_test::read_file(SOURCE_DIR "/tests/fixtures/pe_sample/" + std::string(b.file));
        // The arguments are type, id and language (0x409). Another language finds nothing, no
        // language finds any match, and id 0x102 does not exist.
        const Resource* r = image.find_resource(kResourceBitmap, b.id, 0x409);
        ASSERT_NE(r, nullptr) << b.file;
        EXPECT_EQ(r->size, bmp.size() - 14);
        EXPECT_TRUE(std::equal(r->bytes.begin(), r->bytes.end(), bmp.begin() + 14, bmp.end()));
    }
    EXPECT_EQ(image.find_resource(kResourceBitmap, 0x100, 0x407), nullptr);
    EXPECT_NE(image.find_resource(kResourceBitmap, 0x100), nullptr);
    EXPECT_EQ(image.find_resource(kResourceBitmap, 0x102), nullptr);

    // A resource identified by name has no number in its id. Its type, 10, is numeric.
    const auto named = std::find_if(image.resources().begin(), image.resources().end(),
                                    [](const Resource& r) { return !r.id.number; });
    ASSERT_NE(named, image.resources().end());
    EXPECT_EQ(named->type, (ResourceId{10, ""}));
    EXPECT_EQ(named->id.name, "GREETING");
    // The stored bytes keep the trailing NUL: six bytes in all.
    EXPECT_EQ(std::string(named->bytes.begin(), named->bytes.end()), std::string("hello\0", 6));

    EXPECT_NE(image.find_resource(kResourceVersion, 1, 0x409), nullptr);
    // Four resources: the two bitmaps, the named string and the version block.
    EXPECT_EQ(image.resources().size(), 4u);
}

TEST(PeSample, VersionInfo) {
    const auto version = parse_sample().version_info();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->file_version_ms, 0x00010002u);
    EXPECT_EQ(version->file_version_ls, 0x00030004u);
    EXPECT_EQ(version->product_version_ms, 0x00050006u);
    EXPECT_EQ(version->product_version_ls, 0x00070008u);
    EXPECT_EQ(version->flags_mask, 0x3fu);
    EXPECT_EQ(version->flags, 2u);
    EXPECT_EQ(version->file_os, 0x40004u);
    EXPECT_EQ(version->file_type, 2u);
    EXPECT_EQ(version->file_subtype, 0u);

    ASSERT_EQ(version->string_tables.size(), 1u);
    // The key spells the language 0409 and code page 04b0 in hex, matching the single translation
    // pair.
    EXPECT_EQ(version->string_tables[0].key, "040904b0");
    using Strings = std::vector<std::pair<std::string, std::string>>;
    // Strings come back as UTF-8, with the non-ASCII characters intact.
    EXPECT_EQ(version->string_tables[0].strings,
              (Strings{{"FileDescription", "PE parser sample"},
                       {"FileVersion", "1.2.3.4"},
                       {"LegalCopyright", "\u00a9 Vorn \u20ac"}}));
    using Pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(version->translations, (Pairs{{0x409, 0x4b0}}));
}

}  // namespace
