/*
 * Opens, vets and reads panelhost's input files, named either by a path the user gave or by bare
 * name inside a folder. open_path and open_entry look a file up and refuse what is not wanted, and
 * both end in vet_open's fstat of the descriptor itself. read_open or OpenedInput::read_all then
 * read at most the vetted size. The check, find and open variants run the same steps, then close
 * the descriptor at once, drop it, or hand it to an OpenedInput that owns it from then on.
 */
#include "files/input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace panelhost::files {

namespace {

// Closes its descriptor when it goes out of scope. It cannot be copied, so no descriptor is closed
// twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Shows the bound in the largest whole unit: 3145728 gives "3 MiB", 2048 gives "2 KiB", and 1536
// gives "1536 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// Why a file of this mode is no input, or empty when it is a regular file.
std::string not_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return "it is a folder";
    return "it is not a regular file";
}

// The checks on an open descriptor: a regular file within the size bound.
// Its size, or why not.
Result<std::uint64_t> vet_open(int fd, const InputKind& kind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ErrorKind::input, std::strerror(errno));
    if (auto why = not_regular(st.st_mode); !why.empty()) return fail(ErrorKind::input, why);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kind.max_bytes) return fail(ErrorKind::input, "it is larger than " + size_text(kind.max_bytes));
    return size;
}

// Reads an open regular file of `size` bytes (fewer if it shrank meanwhile;
// never more than the bound if it grew).
Result<std::vector<std::uint8_t>> read_open(int fd, std::uint64_t size) {
    // The buffer is sized once from the vetted size, and the loop never reads past it. A read of 0
    // ends early, and resize trims the unread tail.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::input, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Opens a path the user named: stat first, so that a device or FIFO is
// refused without being opened, then the descriptor itself is checked.
Result<std::pair<int, std::uint64_t>> open_path(const std::filesystem::path& path, const InputKind& kind) {
    const auto cannot = [&](const std::string& why) {
        return fail(ErrorKind::input, "cannot read the " + std::string(kind.role) + " (" + why + ")");
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return cannot(std::strerror(errno));
    if (auto why = not_regular(st.st_mode); !why.empty()) return cannot(why);
    // The path may name something else by now, which is why vet_open checks the descriptor again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return cannot(std::strerror(errno));
    auto size = vet_open(fd, kind);
    // The descriptor is a plain int here, so it is closed by hand before the error returns.
    if (!size) {
        ::close(fd);
        return cannot(size.error().message);
    }
    return std::pair{fd, *size};
}

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
    return ignore_case ? same_ignoring_case(a, b) : a == b;
}

}  // namespace

Result<void> check_input(const std::filesystem::path& path, const InputKind& kind) {
    auto opened = open_path(path, kind);
    if (!opened) return std::unexpected(opened.error());
    ::close(opened->first);
    return {};
}

Result<std::vector<std::uint8_t>> read_input(const std::filesystem::path& path, const InputKind& kind) {
    auto opened = open_path(path, kind);
    if (!opened) return std::unexpected(opened.error());
    // The descriptor is owned from here, so it is closed on every return below.
    Fd fd(opened->first);
    auto bytes = read_open(fd.fd, opened->second);
    if (!bytes) return fail(ErrorKind::input, "cannot read the " + std::string(kind.role) + " (" + bytes.error().message + ")");
    return bytes;
}

namespace {

// The entry `name` in the folder, vetted and opened; nothing when there is
// no such entry.
struct Opened {
    std::string entry;
    std::filesystem::path path;
    // Held through a pointer because Fd can be neither copied nor moved, while Opened is moved
    // into the optional it is returned in.
    std::unique_ptr<Fd> fd;
    std::uint64_t size = 0;
};

Result<std::optional<Opened>> open_entry(const Folder& folder, std::string_view name, const InputKind& kind) {
    namespace fs = std::filesystem;
    // The folder is opened once, and the entry is looked up and opened relative to this
    // descriptor. dir closes it on every return.
    Fd dir(::open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return fail(ErrorKind::input,
                    fmt::format("cannot open {} {}: {}", folder.what, folder.dir.string(), std::strerror(errno)));

    // The entry: the exact name, else (ignoring case) the first that matches.
    std::string entry(name);
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link and judged below. When case matters, any
    // failure here counts as no such entry.
    if (::fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!folder.ignore_case) return std::optional<Opened>();
        entry.clear();
        // fdopendir takes over the descriptor it is given, and closedir closes it. So the scan
        // gets a copy, and dir stays open for the fstatat and openat that follow.
        const int scan_fd = ::dup(dir.fd);
        if (scan_fd < 0) return fail(ErrorKind::input, fmt::format("cannot read {}", folder.what));
        std::unique_ptr<DIR, int (*)(DIR*)> scan(::fdopendir(scan_fd), ::closedir);
        if (!scan) {
            ::close(scan_fd);
            return fail(ErrorKind::input, fmt::format("cannot read {}", folder.what));
        }
        // Entries come in directory order, so of several names that differ only in case, the first
        // one met wins. A match is stat'ed again, and a failure there also means no entry.
        while (const dirent* d = ::readdir(scan.get()))
            if (same_name(d->d_name, name, true)) {
                entry = d->d_name;
                break;
            }
        if (entry.empty() || ::fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::optional<Opened>();
    }

    Opened opened{entry, folder.dir / entry, std::make_unique<Fd>(), 0};
    if (S_ISLNK(st.st_mode)) {
        // Followed only to a file that lies in the folder itself.
        std::error_code ec;
        // Both sides are resolved, and the link's final target must sit directly in the resolved
        // folder, so a link into a subfolder is refused too. If either lookup fails, as for a
        // dangling link, the result is the "leads nowhere" error.
        const fs::path inside = fs::canonical(folder.dir, ec);
        const fs::path target = ec ? fs::path() : fs::canonical(opened.path, ec);
        if (ec) return fail(ErrorKind::input, entry + ": it is a symbolic link that leads nowhere");
        if (target.parent_path() != inside)
            return fail(ErrorKind::input, fmt::format("{}: it is a symbolic link out of {}", entry, folder.what));
        // st still describes the link itself, so the target is stat'ed before the regular-file
        // check.
        if (::stat(target.c_str(), &st) != 0)
            return fail(ErrorKind::input, entry + ": cannot open it (" + std::strerror(errno) + ")");
        if (auto why = not_regular(st.st_mode); !why.empty()) return fail(ErrorKind::input, entry + ": " + why);
        opened.fd->fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // From here the returned path names the target, not the link.
        opened.path = target;
    } else {
        // A device is refused before it is opened (opening some has effects).
        if (auto why = not_regular(st.st_mode); !why.empty()) return fail(ErrorKind::input, entry + ": " + why);
        // The open is relative to the folder's descriptor and uses O_NOFOLLOW, so a link put in
        // the entry's place since the fstatat makes the open fail.
        opened.fd->fd = ::openat(dir.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (opened.fd->fd < 0) return fail(ErrorKind::input, entry + ": cannot open it (" + std::strerror(errno) + ")");
    // vet_open repeats the regular-file check on the descriptor itself and adds the size bound.
    auto size = vet_open(opened.fd->fd, kind);
    if (!size) return fail(ErrorKind::input, entry + ": " + size.error().message);
    opened.size = *size;
    return std::optional<Opened>(std::move(opened));
}

}  // namespace

Result<std::optional<FolderEntry>> find_in_folder(const Folder& folder, std::string_view name, const InputKind& kind) {
    auto opened = open_entry(folder, name, kind);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<FolderEntry>();
    return std::optional<FolderEntry>(FolderEntry{(*opened)->entry, (*opened)->path});
}

Result<std::optional<FolderFile>> read_in_folder(const Folder& folder, std::string_view name, const InputKind& kind) {
    auto opened = open_entry(folder, name, kind);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<FolderFile>();
    // Reads through the very descriptor that was vetted. That descriptor closes when opened goes
    // out of scope.
    auto bytes = read_open((*opened)->fd->fd, (*opened)->size);
    if (!bytes) return fail(ErrorKind::input, (*opened)->entry + ": cannot read it (" + bytes.error().message + ")");
    return std::optional<FolderFile>(FolderFile{(*opened)->entry, (*opened)->path, std::move(*bytes)});
}

// The moved-from value is left at -1 so that its destructor closes nothing.
OpenedInput::OpenedInput(OpenedInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

OpenedInput& OpenedInput::operator=(OpenedInput&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

OpenedInput::~OpenedInput() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> OpenedInput::read_all() const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread at offset got reads from the file's start whatever the descriptor's position, and
        // it leaves that position unchanged, so read_all can be called more than once.
        const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::input, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

Result<OpenedInput> open_input(const std::filesystem::path& path, const InputKind& kind) {
    auto opened = open_path(path, kind);
    if (!opened) return std::unexpected(opened.error());
    return OpenedInput(opened->first, opened->second);
}

Result<std::optional<OpenedFolderFile>> open_in_folder(const Folder& folder, std::string_view name,
                                                       const InputKind& kind) {
    auto opened = open_entry(folder, name, kind);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<OpenedFolderFile>();
    Opened& o = **opened;
    // The descriptor is taken out of Opened's Fd, which is set to -1. Destroying opened then
    // closes nothing, and the OpenedInput alone owns the descriptor.
    OpenedInput file(std::exchange(o.fd->fd, -1), o.size);
    return std::optional<OpenedFolderFile>(OpenedFolderFile{std::move(o.entry), std::move(o.path), std::move(file)});
}

}  // namespace panelhost::files
