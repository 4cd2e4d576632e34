/*
 * Maps an instruction's RVA in a module to its source line and function name, reading the module's
 * DWARF only when first asked and keeping what was read per module image. find() looks the image
 * up by path, size and content hash in a newest-first list under the mutex and calls read() on a
 * miss. read() gathers the executable section ranges, takes the debug copy or, failing that, the
 * module's own bytes through an in-memory file, and runs read_debug_info(). line_at() then
 * binary-searches the line and function tables, shortening file names against the root that
 * source_folder() found.
 */
#include "debuginfo/source_lines.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "debuginfo/debug_copy.h"

namespace panelhost::debuginfo {

namespace fs = std::filesystem;

// lexically_relative() gives an empty path when the two share no root, and a leading ".." means
// the file lies outside root; both keep the full name. Under /src/app, /src/app/ui/knob.cpp shows
// as ui/knob.cpp, while /lib/x.cpp would give ../../lib/x.cpp and so stays whole.
std::string display_name(const fs::path& file, const fs::path& root) {
    if (!root.empty() && file.is_absolute()) {
        const fs::path relative = file.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
    }
    return file.generic_string();
}

fs::path source_folder(const DebugInfo& info) {
    std::optional<fs::path> common;
    for (const fs::path& source : info.unit_sources) {
        const fs::path folder = source.parent_path();
        // A single relative unit folder leaves the module with no root at all.
        if (!folder.is_absolute()) return {};
        if (!common) {
            common = folder;
            continue;
        }
        // Keeps only the leading components both folders share: /a/b/c and /a/b/d give /a/b.
        fs::path shared;
        for (auto a = common->begin(), b = folder.begin(); a != common->end() && b != folder.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = shared;
    }
    // No units, or nothing shared but "/", gives an empty root, and display_name() then leaves
    // every name whole.
    if (!common || common->empty() || *common == common->root_path()) return {};
    return *common;
}

std::optional<emu::SourceLine> line_at(const DebugInfo& info, const fs::path& root, std::uint32_t rva) {
    // upper_bound finds the first row starting above rva, so the row before it is the last
    // starting at or below rva; it covers rva only below its end. With rows [0x1000,0x1010) and
    // [0x1020,0x1030), rva 0x1018 gets nothing.
    auto row = std::upper_bound(info.lines.begin(), info.lines.end(), rva,
                                [](std::uint32_t a, const LineRange& r) { return a < r.rva; });
    if (row == info.lines.begin() || rva >= std::prev(row)->end) return std::nullopt;
    const LineRange& line = *std::prev(row);
    // A file index past the table gives no line instead of an out-of-range read.
    if (line.file >= info.files.size()) return std::nullopt;
    emu::SourceLine out{.file = display_name(info.files[line.file], root), .line = line.line};
    // The function the instruction belongs to: the nearest entry at or below it.
    auto f = std::upper_bound(info.functions.begin(), info.functions.end(), rva,
                              [](std::uint32_t a, const Function& fn) { return a < fn.rva; });
    // With no function at or below rva the line is still returned, without a function name.
    if (f != info.functions.begin()) out.function = std::string(without_parameters(std::prev(f)->name));
    return out;
}

void SourceLines::add_file(const fs::path& file) {
    std::lock_guard lock(mutex_);
    // Keyed by the bare file name, so a later file with the same name replaces the earlier one.
    added_[file.filename().string()] = file;
}

fs::path SourceLines::file_of(std::string_view name, const fs::path& path) const {
    // A path the loader knows is returned without taking the lock.
    if (!path.empty()) return path;
    std::lock_guard lock(mutex_);
    auto it = added_.find(std::string(name));
    return it == added_.end() ? fs::path() : it->second;
}

namespace {

// Together with path and size, this hash of the image bytes tells a rebuilt module apart from the
// one already read.
std::size_t hash_of(std::span<const std::uint8_t> bytes) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A descriptor reading `bytes`, for the reader's child, which reads a file.
struct MemoryFile {
    int fd = -1;
    explicit MemoryFile(std::span<const std::uint8_t> bytes) {
        fd = memfd_create("module", MFD_CLOEXEC);
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // write() may take fewer bytes than asked; the loop resumes where it stopped, and a
            // zero or negative return abandons the copy and leaves fd at -1.
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd >= 0) ::close(fd);
    }
    // Not copyable, so the descriptor is closed exactly once.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
};

}  // namespace

SourceLines::Module SourceLines::read(const fs::path& file, const pe::Image& image) const {
    Module m{.file = file, .image_size = image.file().size(), .image_hash = hash_of(image.file())};
    std::vector<CodeRange> code;
    for (const auto& s : image.sections()) {
        // Only the part of a section both inside its virtual size and backed by file bytes counts:
        // virtual size 0x2000 with raw size 0x1800 gives [rva, rva + 0x1800).
        const std::uint32_t length = std::min(s.virtual_size, s.raw_size);
        if (s.executable() && length > 0) code.push_back({s.rva, s.rva + length});
    }
    auto copy = find_debug_copy(file, image);
    if (!copy) {
        // The module is cached with this problem and no info, so a failed search is not repeated
        // on later faults.
        m.problem = copy.error().message + ": no source lines";
        return m;
    }
    Result<std::optional<DebugInfo>> info = std::optional<DebugInfo>();
    std::string from;
    if (*copy) {
        from = (*copy)->name;
        info = read_debug_info((*copy)->file.fd(), image.image_base(), code);
    } else {
        // No debug copy: the module's own DWARF, when it kept it, from the
        // very bytes that run.
        from = file.filename().string();
        MemoryFile own(image.file());
        // With no descriptor the module is kept with neither info nor a problem.
        if (own.fd < 0) return m;
        info = read_debug_info(own.fd, image.image_base(), code);
    }
    // A read error is recorded with the file it came from; an empty optional (no line information)
    // leaves info unset and no problem.
    if (!info) {
        m.problem = from + ": " + info.error().message + ": no source lines";
    } else if (*info) {
        m.info = std::move(**info);
        m.root = source_folder(*m.info);
    }
    return m;
}

std::optional<emu::SourceLine> SourceLines::find(const fs::path& file, const pe::Image& image, std::uint32_t rva) {
    std::lock_guard lock(mutex_);
    const std::size_t size = image.file().size();
    auto it = std::find_if(modules_.begin(), modules_.end(), [&](const Module& m) {
        return m.file == file && m.image_size == size && m.image_hash == hash_of(image.file());
    });
    if (it == modules_.end()) {
        // read() runs with the mutex held, so other callers wait for this DWARF read; the new
        // module goes to the front and the least recently used one past kMaxModules is dropped.
        modules_.push_front(read(file, image));
        if (modules_.size() > kMaxModules) modules_.pop_back();
        it = modules_.begin();
    } else if (it != modules_.begin()) {
        // splice() moves the hit to the front without copying the module, keeping the list in
        // order of use.
        modules_.splice(modules_.begin(), modules_, it);
    }
    if (!it->info) return std::nullopt;
    return line_at(*it->info, it->root, rva);
}

std::optional<std::string> SourceLines::problem(const fs::path& file) const {
    std::lock_guard lock(mutex_);
    // The list is newest first, so the most recently used image of that path answers; an empty
    // problem string means none.
    for (const Module& m : modules_)
        if (m.file == file) return m.problem.empty() ? std::nullopt : std::optional(m.problem);
    return std::nullopt;
}

}  // namespace panelhost::debuginfo
