/*
 * Decides whether two of a command's file uses are one file, and words the refusal. find_clash
 * checks each output against every input and every earlier output through same_file, which
 * compares device and inode when both paths exist and resolved paths when neither does. describe
 * turns the first clash into one message.
 */
#include "files/identity.h"

#include <sys/stat.h>

namespace panelhost::files {

namespace fs = std::filesystem;

namespace {

// True for a character device, FIFO or socket the path leads to, since stat follows links. A path
// that does not exist gives false.
bool written_directly(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    const bool a_there = ::stat(a.c_str(), &sa) == 0, b_there = ::stat(b.c_str(), &sb) == 0;
    if (a_there && b_there) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_there != b_there) return false;
    std::error_code ea, eb;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a, ea), ea);
    const fs::path rb = fs::weakly_canonical(fs::absolute(b, eb), eb);
    // A failure to resolve either path counts as two different files.
    return !ea && !eb && ra == rb;
}

std::optional<Clash> find_clash(const std::vector<FileUse>& uses) {
    for (std::size_t i = 0; i < uses.size(); ++i) {
        const FileUse& out = uses[i];
        if (!out.output || out.path.empty() || written_directly(out.path)) continue;
        for (std::size_t j = 0; j < uses.size(); ++j) {
            const FileUse& other = uses[j];
            // Inputs are compared whatever their place, outputs only with earlier ones. Example:
            // the module m.gau (input, 0) and --trace m.gau (output, 1) give Clash{--trace, the
            // module} at i=1, j=0.
            if (j == i || other.path.empty() || (other.output && j > i)) continue;
            if (same_file(out.path, other.path)) return Clash{out, other};
        }
    }
    return std::nullopt;
}

std::string describe(const Clash& c) {
    const std::string other = c.other.output ? c.other.role + " " + c.other.path.string()
                                             : c.other.role + " (" + c.other.path.string() + ")";
    return c.output.role + " " + c.output.path.string() + ": the same file as " + other +
           (c.other.output ? "; two outputs cannot share a file" : "; an output never replaces an input");
}

}  // namespace panelhost::files
