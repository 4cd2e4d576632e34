// No output of a command may land on one of its inputs or on another of its
// outputs: `run m.gau --trace m.gau` would destroy the module before it
// loads, `--diff g.png --expect g.png` the golden. The verbs list the files
// they use and are refused, before anything runs, when two of them are one
// file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace panelhost::files {

struct FileUse {
    std::string role;               // "the module", "--png"
    std::filesystem::path path;     // as given
    bool output = false;
};

// Whether two paths name one file: the same device and inode when both
// exist (links followed), else the same path once resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The first output that is the same file as an input or as an earlier
// output, with the use it clashes with. Outputs that are written directly
// (a character device, a FIFO: /dev/null may take several) never clash.
struct Clash {
    FileUse output, other;
};
std::optional<Clash> find_clash(const std::vector<FileUse>& uses);

// One line naming both: "--trace m.gau: the same file as the module
// m.gau; an output never replaces an input".
std::string describe(const Clash& clash);

}  // namespace panelhost::files
