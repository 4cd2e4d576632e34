// Naming an instruction's source line from what was read of a module's
// DWARF: the row that covers it or none, the function at or below it, the
// file shown relative to where the build kept its sources; and the lines of
// a real module, read once and kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "debuginfo/source_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace panelhost;
using namespace panelhost::debuginfo;

TEST(SourceLines, TheRowThatCoversTheAddress) {
    DebugInfo info;
    info.files = {"/src/gauge/controls.cpp", "/usr/include/c++/12/bits/stl_algo.h", "rel/odd.cpp"};
    info.unit_sources = {"/src/gauge/controls.cpp", "/src/frame/dll.cpp"};
    info.lines = {{0x1000, 0x1008, 0, 40}, {0x1008, 0x1010, 1, 7}, {0x1020, 0x1030, 2, 3}};
    info.functions = {{"controls::KnobTurned(void*)", 0x1000}, {"DllEntry@12", 0x1020}};
    const fs::path root = source_folder(info);
    EXPECT_EQ(root, fs::path("/src"));
    struct Case {
        std::uint32_t rva;
        std::optional<emu::SourceLine> expected;
    };
    const Case cases[] = {
        {0x0fff, std::nullopt},                                                   // before the first row
        {0x1000, emu::SourceLine{"controls::KnobTurned", "gauge/controls.cpp", 40}},
        {0x100c, emu::SourceLine{"controls::KnobTurned", "/usr/include/c++/12/bits/stl_algo.h", 7}},   // outside the sources
        {0x1010, std::nullopt},                                                   // between rows
        {0x102f, emu::SourceLine{"DllEntry", "rel/odd.cpp", 3}},
        {0x1030, std::nullopt},                                                   // past the last row
    };
    for (const Case& c : cases) EXPECT_EQ(line_at(info, root, c.rva), c.expected) << std::hex << c.rva;

    info.functions.clear();
    EXPECT_EQ(line_at(info, root, 0x1000), (emu::SourceLine{"", "gauge/controls.cpp", 40}));
    EXPECT_EQ(emu::SourceLine({"", "a.cpp", 4}).text(), "a.cpp:4");
    // Units with no folder in common but the root: names as the DWARF gives them.
    info.unit_sources = {"/a/x.cpp", "/b/y.cpp"};
    EXPECT_EQ(source_folder(info), fs::path());
}

TEST(SourceLines, ARealModuleAndADamagedCopy) {
    const fs::path module = fs::path(FIXTURE_DIR) / "faulty_wild_write.gau";
    std::ifstream in(module, std::ios::binary);
    auto image = pe::Image::parse(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(image) << image.error().message;
    SourceLines lines;
    // The wild write: mov dword ptr [0x1234], 1.
    const std::vector<std::uint8_t> write = {0xc7, 0x05, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const pe::Section& text = image->sections().front();
    const auto bytes = image->file().subspan(text.raw_offset, text.raw_size);
    const auto at = std::search(bytes.begin(), bytes.end(), write.begin(), write.end());
    ASSERT_NE(at, bytes.end());
    const std::uint32_t rva = text.rva + static_cast<std::uint32_t>(at - bytes.begin());
    const auto found = lines.find(module, *image, rva);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->function, "LampCallback");
    EXPECT_EQ(found->file, "faulty_wild_write/gauge.cpp");
    std::ifstream source(fs::path(SOURCE_DIR) / "tests/fixtures/faulty_wild_write/gauge.cpp");
    std::string line;
    for (std::uint32_t n = 1; n <= found->line; ++n) std::getline(source, line);
    EXPECT_NE(line.find("0x1234"), std::string::npos) << found->line << ": " << line;
    EXPECT_FALSE(lines.problem(module));

    // A module loaded from bytes is found by its file name; one that has no
    // usable debug copy beside it says why.
    EXPECT_EQ(lines.file_of("faulty_wild_write.gau", {}), fs::path());
    lines.add_file(module);
    EXPECT_EQ(lines.file_of("faulty_wild_write.gau", {}), module);
    const fs::path elsewhere = fs::temp_directory_path() / "source-lines-test";
    fs::create_directories(elsewhere);
    fs::copy_file(module, elsewhere / "faulty_wild_write.gau", fs::copy_options::overwrite_existing);
    std::ofstream(elsewhere / "faulty_wild_write.gau.debug") << "not a module";
    EXPECT_FALSE(lines.find(elsewhere / "faulty_wild_write.gau", *image, rva));
    const auto why = lines.problem(elsewhere / "faulty_wild_write.gau");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("faulty_wild_write.gau.debug: ")) << *why;
    fs::remove_all(elsewhere);
}

}  // namespace
