// Debian's gdb-multiarch, in batch mode, against the stub: proof that the
// protocol subset is what a real gdb needs. The target is the fake one,
// holding the image of a fixture gauge (faulty_none) at its base and naming
// the fixture's debug copy in its library list, so gdb reads it through
// the stub and finds the symbols and the source lines by itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>

#include "fake_target.h"
#include "gdb/server.h"
#include "pe/image.h"
#include "support/command.h"

namespace {

using namespace gdb_test;
using namespace std::chrono_literals;

const std::string kDebugCopy = FIXTURE_DIR "/faulty_none.gau.debug";

// Runs a shell command; its standard output and error together.
std::string run(const std::string& command) { return support::run_command(command + " 2>&1").out; }

std::string gdb(const std::vector<std::string>& commands, const std::string& file = "") {
    std::string line = "timeout 120 gdb-multiarch -batch -nx -q -ex 'set pagination off'";
    for (const auto& c : commands) line += " -ex '" + c + "'";
    if (!file.empty()) line += " " + file;
    return run(line);
}

// "0x660c1000" from `info line FUNCTION` in the file.
std::uint32_t address_of(const std::string& function) {
    std::string out = gdb({"info line " + function}, kDebugCopy);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("starts at address (0x[0-9a-f]+)"))) {
        ADD_FAILURE() << "gdb does not know " << function << ":\n" << out;
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

TEST(GdbMultiarch, DebugsAGaugeThroughTheStub) {
    ASSERT_EQ(run("command -v gdb-multiarch").empty(), false)
        << "gdb-multiarch is missing (scripts/install-deps.sh test installs it)";
    std::ifstream in(kDebugCopy, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto image = panelhost::pe::Image::parse(bytes);
    ASSERT_TRUE(image) << image.error().message;

    const std::uint32_t base = image->image_base();
    const std::uint32_t entry = base + image->entry_point_rva();
    const std::uint32_t callback = address_of("GaugeCallback");
    ASSERT_NE(callback, 0u);
    // The callback's one line, where the test breaks by file and line.
    std::ifstream source(SOURCE_DIR "/tests/fixtures/faulty_none/gauge.cpp");
    int line = 0;
    for (std::string text; std::getline(source, text);) {
        ++line;
        if (text.find("ServeConformingly(") != std::string::npos) break;
    }
    std::uint32_t data = 0;
    for (const auto& s : image->sections())
        if (s.name == ".data") data = base + s.rva;
    ASSERT_NE(data, 0u);

    FakeTarget target;
    target.map(base, image->memory_image());
    target.loaded = {{kDebugCopy, base + image->sections().front().rva}};
    target.files[kDebugCopy] = bytes;   // gdb reads it through the stub
    target.path = {entry, callback, callback + 1, callback + 2, callback + 3};
    std::uint32_t old_value;
    std::memcpy(&old_value, image->memory_image().data() + (data - base), 4);
    target.accesses[callback + 1] = {data, 4, true, old_value + 7};
    target.start();

    auto listener = Listener::open(0).value();
    auto ending = std::async(std::launch::async, [&] {
        auto connection = listener.accept(60s).value();
        if (!connection) return Ending::disconnected;
        listener.close();
        Stub stub(std::move(*connection), target);
        return drive(stub, target);
    });

    std::string out = gdb({
        fmt::format("target remote 127.0.0.1:{}", listener.port()),
        "p/x $eip",                     // registers, as the target description has them
        "p $st7",                       // an x87 register
        "info registers fop",
        "x/2xb $pc",                    // memory
        "x/1xb 0x10",                   // unmapped
        "set breakpoint pending on",
        fmt::format("break gauge.cpp:{}", line),   // by source line; no symbols yet: pending
        "continue",                     // the library list places them; the breakpoint is hit
        "info sharedlibrary",
        "set var $eax = 0x1234",
        "p/x $eax",
        fmt::format("watch *(int *)0x{:x}", data),
        "continue",                     // the watched write
        "stepi",
        "p/x $eip",
        "detach",
    });
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready) << out;
    EXPECT_EQ(ending.get(), Ending::detached) << out;

    auto expect = [&](const std::string& pattern) {
        EXPECT_TRUE(std::regex_search(out, std::regex(pattern))) << "missing /" << pattern << "/ in:\n" << out;
    };
    std::uint8_t first_bytes[2];
    target.read_memory(entry, first_bytes);
    expect(fmt::format(R"(\$1 = 0x{:x}\n)", entry));
    expect(R"(\$2 = 0\n)");
    expect(R"(fop\s+0x0\s+0\n)");
    expect(fmt::format(R"(0x{:x}.*:\s+0x{:02x}\s+0x{:02x}\n)", entry, first_bytes[0], first_bytes[1]));
    expect(R"(0x10:\s+Cannot access memory at address 0x10)");
    expect(fmt::format(R"(Breakpoint 1 \(gauge.cpp:{}\) pending)", line));
    expect(fmt::format(R"(Breakpoint 1, GaugeCallback.* at .*faulty_none/gauge.cpp:{0}\n{0}\s+ServeConformingly)", line));
    expect(fmt::format(R"(0x{:08x}\s+0x[0-9a-f]+\s+Yes\s+target:{})", target.loaded[0].segment_address, kDebugCopy));
    expect(R"(\$3 = 0x1234\n)");
    expect(fmt::format(R"(Hardware watchpoint 2: \*\(int \*\)0x{:x}\n\nOld value = {}\nNew value = {}\n)", data,
                       std::int32_t(old_value), std::int32_t(old_value + 7)));
    expect(fmt::format(R"(\$4 = 0x{:x}\n)", callback + 3));
    expect(R"(Inferior 1 \(Remote target\) detached)");
    EXPECT_EQ(target.reg32(kEax), 0x1234u);
    // To continue from the breakpoint it stands on, gdb first steps over it
    // with the breakpoint taken out; the first continue reached the
    // target only once (the library event before it ran nothing).
    EXPECT_EQ(target.log, (std::vector<std::string>{"resume", "step", "resume", "step", "detach"})) << out;
    EXPECT_TRUE(target.breakpoints.empty() && target.watches.empty());
}

}  // namespace
