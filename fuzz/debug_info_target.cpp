#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

#include "debuginfo/debug_info.h"
#include "debuginfo/wire.h"
#include "pe/image.h"
#include "target.h"

namespace panelhost::fuzz {

namespace {

using namespace panelhost::debuginfo;

// Tighter than a real run's, so that a looping or hoarding input costs the
// session little; the fuzzer's own timeout is 10 s.
constexpr ChildLimits kLimits{.memory = std::uint64_t{256} << 20,
                              .cpu = std::chrono::seconds(1),
                              .wall = std::chrono::milliseconds(2000),
                              .output = std::size_t{16} << 20};

// What a reader's outcome says, checked as coverage relies on it: lines in
// order, within the code, of files that exist in the list.
std::string account(const Result<std::optional<DebugInfo>>& read, const std::vector<CodeRange>& code) {
    if (!read) return "error: " + read.error().message;
    if (!*read) return "no lines";
    const DebugInfo& info = **read;
    for (std::size_t i = 0; i < info.lines.size(); ++i) {
        const LineRange& l = info.lines[i];
        const bool inside = std::any_of(code.begin(), code.end(),
                                        [&](const CodeRange& c) { return l.rva >= c.rva && l.end <= c.end; });
        if (l.file >= info.files.size() || l.rva >= l.end || !inside || (i > 0 && l.rva < info.lines[i - 1].end))
            std::abort();
    }
    return fmt::format("{} files, {} lines, {} functions, {} units", info.files.size(), info.lines.size(),
                       info.functions.size(), info.unit_sources.size());
}

}  // namespace

std::string debug_info(Input bytes) {
    // The image base and code of the module the copy is for, from its
    // headers when they parse; else a made-up module.
    std::uint32_t base = 0x10000000;
    std::vector<CodeRange> code = {{0x1000, 0x100000}};
    if (auto image = pe::Image::parse(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
        base = image->image_base();
        code.clear();
        for (const auto& s : image->sections())
            if (s.executable() && std::min(s.virtual_size, s.raw_size) > 0)
                code.push_back({s.rva, s.rva + std::min(s.virtual_size, s.raw_size)});
    }
    // The reader takes a descriptor: an anonymous file in memory.
    const int fd = ::memfd_create("debug_copy", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    auto read = read_debug_info(fd, base, code, kLimits);
    ::close(fd);
    return account(read, code);
}

std::string debug_info_wire(Input bytes) {
    const std::vector<CodeRange> code = {{0x1000, 0x2000}, {0x3000, 0x3100}};
    return account(decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), code), code);
}

}  // namespace panelhost::fuzz
