// The DWARF of the shipped debug copies, read the safe way (in a child
// process) as coverage reads it, and the reader's own bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "debuginfo/debug_info.h"
#include "debuginfo/dwarf_reader.h"
#include "pe/image.h"

namespace {

namespace fs = std::filesystem;
using namespace panelhost;
using namespace panelhost::debuginfo;

struct Opened {
    explicit Opened(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        std::ifstream in(path, std::ios::binary);
        auto parsed = pe::Image::parse(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
        if (parsed) {
            base = parsed->image_base();
            const auto& text = parsed->sections().front();
            code = {{text.rva, text.rva + text.virtual_size}};
        }
    }
    ~Opened() { ::close(fd); }
    int fd;
    std::uint32_t base = 0;
    std::vector<CodeRange> code;
};

const fs::path kVa = fs::path(DIST_DIR) / "QV_VornVA.gau.debug";

TEST(DebugInfo, TheShippedGaugesNameTheirSources) {
    for (const char* name : {"QV_VornVA", "QV_Vorn_GearCtrls", "QV_VornGenerWng"}) {
        Opened debug(fs::path(DIST_DIR) / (std::string(name) + ".gau.debug"));
        ASSERT_GE(debug.fd, 0);
        ASSERT_FALSE(debug.code.empty()) << name;
        auto info = read_debug_info(debug.fd, debug.base, debug.code);
        ASSERT_TRUE(info) << name << ": " << info.error().message;
        ASSERT_TRUE(*info) << name;
        bool frame = false, gauge = false;
        for (const auto& file : (*info)->files) {
            EXPECT_TRUE(fs::exists(file)) << file;
            frame |= file.string().starts_with(SOURCE_DIR "/frame/src/");
            gauge |= file.string().starts_with(SOURCE_DIR "/gauges/");
        }
        EXPECT_TRUE(frame && gauge) << name;
        ASSERT_FALSE((*info)->lines.empty());
        EXPECT_GE((*info)->lines.front().rva, debug.code[0].rva);
        EXPECT_LE((*info)->lines.back().end, debug.code[0].end);
        // Where the build says its sources are: each unit's own file, its
        // name taken against its compilation folder (the build folder).
        EXPECT_NE(std::find((*info)->unit_sources.begin(), (*info)->unit_sources.end(),
                            fs::path(SOURCE_DIR "/frame/src/entry.cpp")),
                  (*info)->unit_sources.end())
            << name;
    }
}

// A function's name as a symbol shows it: the parameters and a stdcall
// suffix go, a scope or template argument that holds parentheses stays.
TEST(DebugInfo, NamesWithoutTheirParameters) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"KnobTurned(int, int, unsigned int, gauge::MouseRectT<gauge::NativeAbi> const*)", "KnobTurned"},
        {"(anonymous namespace)::AmpsNeedleCallback", "(anonymous namespace)::AmpsNeedleCallback"},
        {"frame::(anonymous namespace)::Load(int)", "frame::(anonymous namespace)::Load"},
        {"DllEntry@12", "DllEntry"},
        {"call<void (*)(int)>(void (*)(int))", "call<void (*)(int)>"},
        {"Point::operator()(int) const", "Point::operator()"},
        {"operator<<(Stream&, int)", "operator<<"},
        {"Table::operator[](unsigned int)", "Table::operator[]"},
        {"Point::operator<(Point const&)", "Point::operator<"},
        {"", ""},
        {"((((", ""},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(without_parameters(name), shown) << name;
}

TEST(DebugInfo, AFileWithoutDwarfHasNoLines) {
    Opened module(fs::path(DIST_DIR) / "QV_VornVA.gau");   // stripped
    auto info = read_debug_info(module.fd, module.base, module.code);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_FALSE(*info);
}

// Each bound of the reader, met by the shipped debug copy under a bound
// set low: one cause each, before the work it bounds.
TEST(DebugInfo, TheReaderStopsAtEachOfItsBounds) {
    struct Case {
        const char* name;
        ReadBounds bounds;
        std::string cause;
    } cases[] = {
        {"entries", {.entries = 10}, "its DWARF holds over 10 entries"},
        {"rows", {.line_rows = 5}, "its DWARF line tables hold over 5 rows"},
        {"line table bytes", {.line_table_bytes = 100}, "its DWARF line tables span "},
    };
    Opened debug(kVa);
    for (const Case& c : cases) {
        auto info = parse_dwarf(debug.fd, debug.base, debug.code, c.bounds);
        ASSERT_FALSE(info) << c.name;
        EXPECT_EQ(info.error().kind, ErrorKind::limit) << c.name;
        EXPECT_TRUE(info.error().message.starts_with(c.cause)) << c.name << ": " << info.error().message;
    }
    auto info = parse_dwarf(debug.fd, debug.base, debug.code, {.line_table_bytes = 100});
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().message.ends_with("; at most 100 bytes are read")) << info.error().message;
}

// The child is forked while other threads allocate: it must not be stuck
// on a lock one of them held.
TEST(DebugInfo, ReadsWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&stop] {
            while (!stop) {
                std::vector<std::string> churn(64, std::string(1000, 'x'));
            }
        });
    Opened debug(kVa);
    for (int i = 0; i < 20; ++i) {
        auto info = read_debug_info(debug.fd, debug.base, debug.code);
        EXPECT_TRUE(info && *info) << (info ? "no lines" : info.error().message);
    }
    stop = true;
    for (auto& t : threads) t.join();
}

}  // namespace
