/*
 * Decides which source files a tracefile may name: source_roots resolves the roots (the given
 * folder, else those the build's units name), and admit_source resolves each name and keeps it
 * only as a regular file under one of them, off kernel file systems. Both compare canonical paths,
 * so links and ".." cannot lead a name out of a root.
 */
#include "coverage/sources.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace panelhost::coverage {

namespace fs = std::filesystem;

namespace {

// Files the kernel makes up as they are read: never a source.
bool kernel_file_system(const fs::path& path) {
    struct statfs st {};
    // A failed statfs counts as no kernel file system; the other checks in admit_source still
    // apply.
    if (::statfs(path.c_str(), &st) != 0) return false;
    switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case BPF_FS_MAGIC: case DEVPTS_SUPER_MAGIC:
    case PSTOREFS_MAGIC: case EFIVARFS_MAGIC:
        return true;
    default:
        return false;
    }
}

bool inside(const fs::path& file, const fs::path& root) {
    auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // The file needs at least one component past the root, so the root itself is not inside it.
    return r == root.end() && f != file.end();
}

std::string roots_text(std::span<const fs::path> roots) {
    if (roots.empty()) return "no source root: none of the folders the build names exists";
    std::string text = roots.size() == 1 ? "the source root " : "the source roots ";
    // At most three roots are named: with four, the text ends in ", ..." after the third.
    for (std::size_t i = 0; i < roots.size() && i < 3; ++i) text += (i ? ", " : "") + roots[i].string();
    if (roots.size() > 3) text += ", ...";
    return text;
}

}  // namespace

std::vector<fs::path> source_roots(const std::optional<fs::path>& given, const debuginfo::DebugInfo& info) {
    std::vector<fs::path> roots;
    const auto add = [&](const fs::path& folder, bool from_build) {
        std::error_code ec;
        fs::path resolved = fs::canonical(folder, ec);
        if (ec || !fs::is_directory(resolved, ec)) return;
        // Taken from the build, "/" would let any file in, since every absolute path lies inside
        // it.
        if (from_build && resolved == resolved.root_path()) return;
        // Duplicates are dropped and the first-found order is kept.
        if (std::find(roots.begin(), roots.end(), resolved) == roots.end()) roots.push_back(std::move(resolved));
    };
    if (given) {
        // A given root replaces the build's folders entirely, even when it does not exist and the
        // list stays empty.
        add(*given, false);
    } else {
        for (const auto& source : info.unit_sources)
            if (source.is_absolute() && source.has_parent_path()) add(source.parent_path(), true);
    }
    return roots;
}

Result<fs::path> admit_source(const fs::path& name, std::span<const fs::path> roots) {
    // Checked before canonical, which would resolve a relative name against the working directory.
    if (!name.is_absolute()) return fail(ErrorKind::input, "it is a relative path");
    std::error_code ec;
    const fs::path resolved = fs::canonical(name, ec);
    if (ec) return fail(ErrorKind::input, "it cannot be found (" + ec.message() + ")");
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0)
        return fail(ErrorKind::input, std::string("it cannot be found (") + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::input, "it is not a regular file");
    if (kernel_file_system(resolved)) return fail(ErrorKind::input, "it lies on a kernel file system");
    // With no roots every name is refused; the message adds the resolved path when it differs, so
    // a link /src/x.c to /etc/passwd ends in "(as /etc/passwd)".
    if (!std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return inside(resolved, root); }))
        return fail(ErrorKind::input, "it lies outside " + roots_text(roots) +
                                          (resolved != name.lexically_normal() ? " (as " + resolved.string() + ")" : ""));
    return resolved;
}

}  // namespace panelhost::coverage
