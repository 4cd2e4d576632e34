#include "serve/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace panelhost::serve {

namespace fs = std::filesystem;

namespace {

// A folder on the way: its own removal or renaming.
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
// A name made, removed or renamed in a folder: it may now name another file.
constexpr std::uint32_t kNames = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// The folder of a link, or of a name not there yet.
constexpr std::uint32_t kWay = kNames | kSelf;
// The folder of a followed file: what a rebuild does to the file too,
// written in place (a remove then a create is one rebuild to the settle time).
constexpr std::uint32_t kFile = kWay | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// Arming again while the paths change under it: a few tries, then the
// events of the last change bring another.
constexpr int kMaxArms = 4;

// Resolves `file` a name at a time, noting what it passes through.
void walk(const fs::path& file, FileWatch::Plan& plan) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    if (ec) return;
    std::deque<std::string> todo;
    const auto push_front = [&todo](const fs::path& path) {
        std::vector<std::string> parts;
        for (const auto& part : path.relative_path())
            if (!part.empty() && part != ".") parts.push_back(part.string());
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    push_front(absolute);
    fs::path dir = "/";   // where the walk is: a folder reached through no link
    plan.folders[dir] |= kSelf;
    int links = 0;
    for (int names = 0; !todo.empty() && names < FileWatch::kMaxNames; ++names) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            dir = dir.parent_path();
            continue;
        }
        const bool last = todo.empty();
        const fs::path next = dir / name;
        struct stat st {};
        const bool there = ::lstat(next.c_str(), &st) == 0;
        if (there && S_ISLNK(st.st_mode) && links < FileWatch::kMaxLinks) {
            plan.ways.emplace(dir, name);
            plan.folders[dir] |= kWay;
            std::error_code e;
            const fs::path target = fs::read_symlink(next, e);
            if (e) return;
            ++links;
            if (target.is_absolute()) dir = "/";
            push_front(target);
            continue;
        }
        if (there && S_ISDIR(st.st_mode) && !last) {
            dir = next;
            plan.folders[dir] |= kSelf;
            continue;
        }
        // The file; or a name that is not there (yet), or is no folder
        // where one is needed: wait for it to change.
        (last ? plan.files : plan.ways).emplace(dir, name);
        plan.folders[dir] |= last ? kFile : kWay;
        return;
    }
}

}  // namespace

FileWatch::Plan FileWatch::plan(const std::vector<fs::path>& files) {
    Plan plan;
    for (const auto& file : files) walk(file, plan);
    return plan;
}

Result<FileWatch> FileWatch::open() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::internal, std::string("cannot watch files: ") + std::strerror(errno));
    return FileWatch(fd);
}

FileWatch::FileWatch(FileWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      files_(std::move(other.files_)),
      watches_(std::move(other.watches_)),
      files_by_wd_(std::move(other.files_by_wd_)),
      ways_by_wd_(std::move(other.ways_by_wd_)),
      taken_(other.taken_) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        files_ = std::move(other.files_);
        watches_ = std::move(other.watches_);
        files_by_wd_ = std::move(other.files_by_wd_);
        ways_by_wd_ = std::move(other.ways_by_wd_);
        taken_ = other.taken_;
    }
    return *this;
}

FileWatch::~FileWatch() { close(); }

void FileWatch::close() {
    if (fd_ >= 0) ::close(fd_);   // closing it drops every watch
    fd_ = -1;
}

Result<void> FileWatch::follow(const std::vector<fs::path>& files) {
    files_.clear();
    for (const auto& file : files) {
        std::error_code ec;
        fs::path absolute = fs::absolute(file, ec);
        files_.push_back(ec ? file : std::move(absolute));
    }
    return arm();
}

Result<void> FileWatch::arm() {
    std::optional<Error> error;
    for (int attempt = 0; attempt < kMaxArms; ++attempt) {
        const Plan wanted = plan(files_);
        error.reset();
        std::map<int, std::uint32_t> watches;
        std::map<fs::path, int> wd_of;
        for (const auto& [folder, events] : wanted.folders) {
            int wd = ::inotify_add_watch(fd_, folder.c_str(), events | IN_ONLYDIR);
            if (wd < 0) {
                // Gone since it was looked at: the next plan shows it. A
                // folder above the files alone may be one this user cannot
                // read: its renaming goes unseen, the rest is watched.
                if (errno != ENOENT && errno != ENOTDIR && events != kSelf && !error)
                    error = Error{ErrorKind::input, folder.string() + ": cannot watch the folder: " + std::strerror(errno)};
                continue;
            }
            // Two paths to one folder share its watch, which then wants
            // the events of both (adding a watch again replaces its mask).
            auto [it, fresh] = watches.emplace(wd, events);
            if (!fresh) {
                it->second |= events;
                wd = ::inotify_add_watch(fd_, folder.c_str(), it->second | IN_ONLYDIR);
                if (wd != it->first) continue;
            }
            wd_of[folder] = wd;
        }
        for (const auto& [wd, events] : watches_)
            if (!watches.contains(wd)) ::inotify_rm_watch(fd_, wd);
        watches_ = std::move(watches);
        files_by_wd_.clear();
        ways_by_wd_.clear();
        for (const auto& [folder, name] : wanted.files)
            if (auto it = wd_of.find(folder); it != wd_of.end()) files_by_wd_.emplace(it->second, name);
        for (const auto& [folder, name] : wanted.ways)
            if (auto it = wd_of.find(folder); it != wd_of.end()) ways_by_wd_.emplace(it->second, name);
        // A change between the plan and the watches shows here; one after
        // them comes as an event.
        if (plan(files_) == wanted) break;
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

bool FileWatch::changed() {
    alignas(inotify_event) char buffer[kBufferBytes];   // holds the largest event (a 255-byte name)
    bool seen = false, moved = false;
    taken_ = 0;
    for (int i = 0; i < kMaxReads; ++i) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;   // EAGAIN: nothing more pending
        taken_ += static_cast<std::size_t>(n);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at + size > n) break;
            const auto watch = watches_.find(event.wd);
            if (event.mask & IN_Q_OVERFLOW) {
                seen = moved = true;   // events were lost: any of them may have been one
            } else if (watch == watches_.end()) {
                // A watch given up since (its events were queued before).
            } else if (event.len == 0) {
                // About the folder itself: removed, renamed, or no longer
                // watched (removed, or its file system unmounted).
                if (event.mask & (kSelf | IN_IGNORED | IN_UNMOUNT)) seen = moved = true;
                if (event.mask & IN_IGNORED) watches_.erase(watch);
            } else {
                const char* text = buffer + at + sizeof(inotify_event);
                const std::pair<int, std::string> key(event.wd, std::string(text, ::strnlen(text, event.len)));
                if (ways_by_wd_.contains(key)) {
                    seen = moved = true;
                } else if (files_by_wd_.contains(key)) {
                    seen = true;
                    moved = moved || (event.mask & kNames) != 0;   // replaced: perhaps by a link
                }
            }
            at += size;
        }
    }
    if (moved) (void)arm();   // a folder that cannot be watched is told at the next follow()
    return seen;
}

}  // namespace panelhost::serve
