// What reading a debug copy's DWARF costs in its contained child process
// against the same reader in the calling process: the VA meter's debug
// copy, as coverage reads it once per module after a run. `touched_mib`:
// memory the parent has written first (a fork copies its page tables), as
// a host that ran a gauge has.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "debuginfo/debug_info.h"
#include "debuginfo/dwarf_reader.h"
#include "pe/image.h"

namespace {

using namespace panelhost;
using namespace panelhost::debuginfo;

void ReadDebugInfo(benchmark::State& state) {
    const bool contained = state.range(0) != 0;
    std::vector<char> ballast(static_cast<std::size_t>(state.range(1)) << 20);
    std::memset(ballast.data(), 1, ballast.size());
    const char* path = DIST_DIR "/QV_VornVA.gau.debug";
    std::ifstream in(path, std::ios::binary);
    auto image = pe::Image::parse(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    if (!image) {
        state.SkipWithError("cannot parse the debug copy");
        return;
    }
    const auto& text = image->sections().front();
    const std::vector<CodeRange> code = {{text.rva, text.rva + text.virtual_size}};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        auto info = contained ? read_debug_info(fd, image->image_base(), code)
                              : parse_dwarf(fd, image->image_base(), code);
        if (!info || !*info) state.SkipWithError("no lines");
        benchmark::DoNotOptimize(info);
    }
    ::close(fd);
    benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(ReadDebugInfo)
    ->ArgNames({"contained", "touched_mib"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
