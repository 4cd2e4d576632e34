#include "serve/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace panelhost::serve {

namespace fs = std::filesystem;

namespace {

// What a rebuild does to a file: written in place, created, renamed over,
// removed (a remove then a create is one rebuild to the settle time).
constexpr std::uint32_t kEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

fs::path folder_of(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    fs::path folder = absolute.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

Result<FileWatch> FileWatch::open() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::internal, std::string("cannot watch files: ") + std::strerror(errno));
    return FileWatch(fd);
}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folders_(std::move(other.folders_)), names_(std::move(other.names_)) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        folders_ = std::move(other.folders_);
        names_ = std::move(other.names_);
    }
    return *this;
}

FileWatch::~FileWatch() { close(); }

void FileWatch::close() {
    if (fd_ >= 0) ::close(fd_);   // closing it drops every watch
    fd_ = -1;
}

std::optional<Error> FileWatch::follow(const std::vector<fs::path>& files) {
    std::map<fs::path, int> folders;
    std::set<std::pair<int, std::string>> names;
    for (const auto& file : files) {
        const fs::path folder = folder_of(file);
        auto it = folders.find(folder);
        if (it == folders.end()) {
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents | IN_ONLYDIR);
            if (wd < 0)
                return Error{ErrorKind::input, folder.string() + ": cannot watch the folder: " + std::strerror(errno)};
            it = folders.emplace(folder, wd).first;
        }
        names.emplace(it->second, file.filename().string());
    }
    for (const auto& [folder, wd] : folders_) {
        bool kept = false;
        for (const auto& [f, w] : folders) kept = kept || w == wd;
        if (!kept) ::inotify_rm_watch(fd_, wd);
    }
    folders_ = std::move(folders);
    names_ = std::move(names);
    return std::nullopt;
}

bool FileWatch::changed() {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    for (int i = 0; i < kMaxReads; ++i) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;   // EAGAIN: nothing more pending
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at + size > n) break;
            if (event.mask & IN_Q_OVERFLOW) {
                seen = true;
            } else if (event.len > 0) {
                const std::string name(buffer + at + sizeof(inotify_event), ::strnlen(buffer + at + sizeof(inotify_event), event.len));
                if (names_.contains({event.wd, name})) seen = true;
            }
            at += size;
        }
    }
    return seen;
}

}  // namespace panelhost::serve
