#include "win/library_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include "base/strings.h"
#include "win/names.h"

namespace panelhost::win {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string too_large() {
    return fmt::format("it is larger than {} MiB", static_cast<unsigned long long>(kMaxLibraryFile >> 20));
}

// Reads an open regular file of at most kMaxLibraryFile bytes.
Result<std::vector<std::uint8_t>> read_open(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(ErrorKind::input, std::string("cannot read it: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::input, "it is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxLibraryFile) return fail(ErrorKind::input, too_large());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::input, std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);   // a file that shrank meanwhile
    return bytes;
}

}  // namespace

Result<LibraryFile> DirectoryFolder::open(std::string_view file) const {
    namespace fs = std::filesystem;
    Fd dir{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return fail(ErrorKind::input, "cannot open the library folder " + dir_.string() + ": " + std::strerror(errno));

    // The entry: the exact name, else the first that matches ignoring case.
    std::string entry(file);
    struct stat st{};
    if (::fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.clear();
        int scan_fd = ::dup(dir.fd);
        if (scan_fd < 0) return fail(ErrorKind::input, "cannot read the library folder");
        std::unique_ptr<DIR, int (*)(DIR*)> scan(::fdopendir(scan_fd), ::closedir);
        if (!scan) {
            ::close(scan_fd);
            return fail(ErrorKind::input, "cannot read the library folder");
        }
        while (const dirent* d = ::readdir(scan.get())) {
            if (same_name(d->d_name, file)) {
                entry = d->d_name;
                break;
            }
        }
        if (entry.empty()) return fail(ErrorKind::input, "not found in " + dir_.string());
        if (::fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(ErrorKind::input, "not found in " + dir_.string());
    }

    Fd fd;
    fs::path path = dir_ / entry;
    if (S_ISLNK(st.st_mode)) {
        // Followed only to a file inside the folder itself.
        std::error_code ec;
        const fs::path folder = fs::canonical(dir_, ec);
        const fs::path target = ec ? fs::path() : fs::canonical(path, ec);
        if (ec) return fail(ErrorKind::input, entry + " is a symbolic link that leads nowhere");
        if (target.parent_path() != folder) return fail(ErrorKind::input, entry + " is a symbolic link out of the library folder");
        fd.fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        path = target;
    } else {
        fd.fd = ::openat(dir.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd.fd < 0) return fail(ErrorKind::input, "cannot open " + entry + ": " + std::strerror(errno));
    auto bytes = read_open(fd.fd);
    if (!bytes) return fail(ErrorKind::input, entry + ": " + bytes.error().message);
    return LibraryFile{entry, path, std::move(*bytes)};
}

void MemoryFolder::add(std::string name, std::vector<std::uint8_t> bytes) {
    std::string key = lower(name);
    files_[key] = {std::move(name), std::move(bytes)};
}

Result<LibraryFile> MemoryFolder::open(std::string_view file) const {
    auto it = files_.find(lower(file));
    if (it == files_.end()) return fail(ErrorKind::input, "not found in " + description_);
    if (it->second.second.size() > kMaxLibraryFile) return fail(ErrorKind::input, it->second.first + ": " + too_large());
    return LibraryFile{it->second.first, {}, it->second.second};
}

Result<std::vector<std::uint8_t>> read_module_file(const std::filesystem::path& path) {
    Fd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) return fail(ErrorKind::input, std::string("cannot open the file: ") + std::strerror(errno));
    return read_open(fd.fd);
}

}  // namespace panelhost::win
