// The debug copy beside each module (<file>.debug): the same code and data
// at the same addresses as the shipped file, plus DWARF after every loaded
// section. A debugger or the coverage report that reads the copy must see
// the bytes the emulator runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe/image.h"

namespace {

namespace fs = std::filesystem;
using panelhost::pe::Image;

Image parse(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto image = Image::parse(std::move(bytes));
    if (!image) ADD_FAILURE() << path << ": " << image.error().message;
    return std::move(image).value();
}

std::span<const std::uint8_t> raw(const Image& image, const panelhost::pe::Section& s) {
    return image.file().subspan(s.raw_offset, s.raw_size);
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// A section name longer than eight bytes is "/N" in the section table: N
// is its offset in the COFF string table, after the symbol table. (The
// loader does not need these names, so the parser keeps them as written.)
std::string long_name(const Image& image, const std::string& name) {
    if (!name.starts_with("/")) return name;
    auto file = image.file();
    std::uint32_t coff = u32(file, 0x3c) + 4;
    std::size_t strings = std::size_t(u32(file, coff + 8)) + std::size_t(u32(file, coff + 12)) * 18;
    std::size_t at = strings + std::stoul(name.substr(1));
    std::string out;
    while (at < file.size() && file[at] != 0) out += static_cast<char>(file[at++]);
    return out;
}

class DebugCopy : public testing::TestWithParam<std::string> {};

TEST_P(DebugCopy, HoldsTheShippedCodeAndDataAtTheirAddresses) {
    fs::path shipped_path = GetParam();
    fs::path debug_path = shipped_path;
    debug_path += ".debug";
    ASSERT_TRUE(fs::is_regular_file(debug_path)) << debug_path;
    Image shipped = parse(shipped_path);
    Image debug = parse(debug_path);

    EXPECT_EQ(debug.image_base(), shipped.image_base());
    EXPECT_EQ(debug.entry_point_rva(), shipped.entry_point_rva());
    EXPECT_EQ(debug.section_alignment(), shipped.section_alignment());
    ASSERT_GT(debug.sections().size(), shipped.sections().size());
    for (std::size_t i = 0; i < shipped.sections().size(); ++i) {
        const auto& want = shipped.sections()[i];
        const auto& got = debug.sections()[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.rva, want.rva);
        EXPECT_EQ(got.virtual_size, want.virtual_size);
        EXPECT_EQ(got.characteristics, want.characteristics);
        auto a = raw(shipped, want), b = raw(debug, got);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "section bytes differ";
    }
    // Everything the shipped file lacks is DWARF, laid after its image.
    bool has_info = false, has_line = false;
    for (std::size_t i = shipped.sections().size(); i < debug.sections().size(); ++i) {
        const auto& s = debug.sections()[i];
        std::string name = long_name(debug, s.name);
        EXPECT_TRUE(name.starts_with(".debug_")) << name;
        EXPECT_GE(s.rva, shipped.size_of_image()) << name;
        has_info |= name == ".debug_info";
        has_line |= name == ".debug_line";
    }
    EXPECT_TRUE(has_info && has_line) << "the debug copy has no DWARF info or line table";
}

INSTANTIATE_TEST_SUITE_P(
    Modules, DebugCopy,
    testing::Values(std::string(DIST_DIR "/QV_VornVA.gau"), std::string(DIST_DIR "/QV_Vorn_GearCtrls.gau"),
                    std::string(DIST_DIR "/QV_VornGenerWng.gau"),
                    // fixtures linked with ld's own script, with a .def file and without
                    // (the export table then holds the file's name)
                    std::string(FIXTURE_DIR "/faulty_none.gau"),
                    std::string(FIXTURE_DIR "/coverage_probe/coverage_probe.dll")),
    [](const testing::TestParamInfo<std::string>& info) {
        std::string name = fs::path(info.param).stem().string();
        for (char& c : name) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
