// The files `panelhost serve --watch` follows, through inotify. The folder
// of each file is watched and its events are filtered by name, so a file
// replaced whole (written beside it, then renamed over it, as editors and
// linkers do) is seen as well as one written in place.
//
// Bounded: one read of the pending events takes at most kMaxReads buffers;
// what is left waits in the kernel's queue (itself bounded: an overflow is
// reported as a change), so a flood of events neither grows memory here nor
// holds the engine up.
#pragma once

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

    // Follows these files from now on (and no longer the ones before); an
    // error naming a folder that cannot be watched.
    std::optional<Error> follow(const std::vector<std::filesystem::path>& files);
    // Takes the pending events without waiting: true when one was about a
    // followed file (or events were lost).
    bool changed();

    static constexpr int kMaxReads = 16;

private:
    explicit FileWatch(int fd) : fd_(fd) {}
    void close();

    int fd_ = -1;
    std::map<std::filesystem::path, int> folders_;         // folder -> watch descriptor
    std::set<std::pair<int, std::string>> names_;          // watch descriptor, file name
};

}  // namespace panelhost::serve
