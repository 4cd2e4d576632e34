// The files `panelhost serve --watch` follows, through inotify, by what
// their paths name now rather than by the files they named at the start.
//
// Each path is resolved a name at a time, as the kernel does, and what it
// passes through is watched:
// - the folder of the file it ends at, for events about that name (so a
//   file replaced whole, written beside it and renamed over it as editors
//   and linkers do, is seen as well as one written in place);
// - every folder on the way, for its own removal or renaming (a folder
//   removed or renamed away, or one above it, and made again);
// - every symbolic link on the way, through its folder, for what it is
//   named by, and then its target, followed to where it points now;
// - where the path breaks off (a folder or the file not there), the last
//   folder that is, for the missing name to appear.
// An event that can change what a path names (a name created, removed or
// renamed; a folder removed or renamed; a watch dropped by the kernel; a
// lost event) resolves the paths again and moves the watches to match.
//
// Bounded: one check of the pending events takes at most kMaxReads buffers
// of kBufferBytes; what is left waits in the kernel's queue (itself
// bounded: an overflow is reported as a change), so a flood of events
// neither grows memory here nor holds the runner up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace panelhost::serve {

class FileWatch {
public:
    // An inotify instance, or an error saying why there is none.
    static Result<FileWatch> open();
    FileWatch(FileWatch&& other) noexcept;
    FileWatch& operator=(FileWatch&& other) noexcept;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    ~FileWatch();

    // Follows these files from now on (and no longer the ones before). An
    // error naming a folder that cannot be watched (the rest are watched
    // all the same); a folder above the files that cannot be watched (no
    // permission to read it) is passed over.
    Result<void> follow(const std::vector<std::filesystem::path>& files);
    // Takes the pending events without waiting: true when one was about a
    // followed file or the way to it (or events were lost).
    bool changed();
    // The bytes of events the last changed() took.
    std::size_t taken() const { return taken_; }

    static constexpr int kMaxReads = 16;
    static constexpr std::size_t kBufferBytes = 4096;
    // Symbolic links followed on one path, as the kernel allows, and the
    // names looked at on one path with their targets (links may hold
    // thousands of names each): past them, the rest goes unwatched.
    static constexpr int kMaxLinks = 40;
    static constexpr int kMaxNames = 1024;

    // What a set of paths passes through as they resolve now.
    struct Plan {
        std::map<std::filesystem::path, std::uint32_t> folders;   // folder -> the events wanted from it
        std::set<std::pair<std::filesystem::path, std::string>> files;   // folder, name: its bytes matter
        std::set<std::pair<std::filesystem::path, std::string>> ways;    // folder, name: what it names matters
        bool operator==(const Plan&) const = default;
    };
    static Plan plan(const std::vector<std::filesystem::path>& files);

private:
    explicit FileWatch(int fd) : fd_(fd) {}
    void close();
    // Watches what `files_` passes through now; the first folder that
    // could not be watched.
    Result<void> arm();

    int fd_ = -1;
    std::vector<std::filesystem::path> files_;               // absolute
    std::map<int, std::uint32_t> watches_;                   // watch descriptor -> its events
    std::set<std::pair<int, std::string>> files_by_wd_, ways_by_wd_;
    std::size_t taken_ = 0;
};

}  // namespace panelhost::serve
