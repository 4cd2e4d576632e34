// Every file panelhost reads is opened here: the module on the command line,
// a panel file and the modules and picture it names, a tokens file, a
// script, a golden, a library a module loads. One set of checks for all, so
// that no input can make panelhost wait, read without end, or open a file it
// was not given:
//   - a regular file only: a folder, a FIFO, a socket or a device is
//     refused. The file is opened with O_NONBLOCK (a FIFO cannot hold the
//     open), then checked with fstat on the very descriptor that is read;
//   - at most the size its kind allows;
//   - a file that another file names (a module or the picture of a panel
//     file, a library a module loads) is looked up by bare name in its
//     folder, and a symbolic link there is followed only to a file in that
//     same folder. A path the user typed is followed as any program does.
// Errors are of kind input. Messages say "cannot read the ROLE (cause)" for
// a path the caller prefixes, or name the entry in its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace panelhost::files {

// What is being read, for messages ("the module") and its size bound.
struct InputKind {
    std::string_view role;
    std::uint64_t max_bytes;
};

// Whether the file can be read (exists, is a regular file within the size
// bound, opens), without reading it: the verbs check their inputs before
// anything runs.
Result<void> check_input(const std::filesystem::path& path, const InputKind& kind);

// The whole file.
Result<std::vector<std::uint8_t>> read_input(const std::filesystem::path& path, const InputKind& kind);

// A folder whose files are named by bare name.
struct Folder {
    std::filesystem::path dir;
    std::string_view what = "the folder";   // for messages: "the library folder"
    bool ignore_case = false;               // as Windows compares file names
};

struct FolderFile {
    std::string name;                 // the entry as found (its own letter case)
    std::filesystem::path path;       // the entry, or the file its link leads to
    std::vector<std::uint8_t> bytes;
};

struct FolderEntry {
    std::string name;                 // the entry as found (its own letter case)
    std::filesystem::path path;       // the entry, or the file its link leads to
};

// The file `name` (a bare name the caller has checked) in the folder, read
// whole; nothing when the folder has no such entry; an error when there is
// one that cannot be read (a link out of the folder or to nothing, no
// regular file, too large). Messages start with the entry: "NAME: it is a
// symbolic link out of the library folder", "NAME: it is not a regular file".
Result<std::optional<FolderFile>> read_in_folder(const Folder& folder, std::string_view name, const InputKind& kind);
// The same checks without reading the file: whether it is there and could be.
Result<std::optional<FolderEntry>> find_in_folder(const Folder& folder, std::string_view name, const InputKind& kind);

// A file opened and vetted as above but not read yet: its descriptor stays
// open (and is closed with the value), so that what reads it later reads
// the very file that was checked, not whatever its path names by then.
class OpenedInput {
public:
    OpenedInput() = default;
    OpenedInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    OpenedInput(OpenedInput&& other) noexcept;
    OpenedInput& operator=(OpenedInput&& other) noexcept;
    OpenedInput(const OpenedInput&) = delete;
    OpenedInput& operator=(const OpenedInput&) = delete;
    ~OpenedInput();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }   // as vetted
    // The whole file from its start: at most the vetted size (fewer bytes
    // if it shrank since). Messages are the cause alone.
    Result<std::vector<std::uint8_t>> read_all() const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A path the user named, opened and vetted as read_input() does.
Result<OpenedInput> open_input(const std::filesystem::path& path, const InputKind& kind);

struct OpenedFolderFile {
    std::string name;                 // the entry as found (its own letter case)
    std::filesystem::path path;       // the entry, or the file its link leads to
    OpenedInput file;
};
// The entry `name` in the folder, looked up and vetted as read_in_folder()
// does, opened but not read.
Result<std::optional<OpenedFolderFile>> open_in_folder(const Folder& folder, std::string_view name,
                                                       const InputKind& kind);

}  // namespace panelhost::files
