#include "files/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace panelhost::files {

namespace fs = std::filesystem;

// A buffered stream over the descriptor that keeps the first write error.
class OutputFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), data_(64 * 1024) { setp(data_.data(), data_.data() + data_.size()); }
    ~Buffer() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    int error() const { return error_; }
    // Bytes handed to the buffer so far, drained or not.
    std::uint64_t written() const { return drained_ + static_cast<std::uint64_t>(pptr() - pbase()); }
    // Closes the descriptor; the error of close() itself, if any.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char* at = pbase();
        const char* end = pptr();
        while (at < end && error_ == 0) {
            const ssize_t n = ::write(fd_, at, static_cast<std::size_t>(end - at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            else if (n == 0) error_ = EIO;
            else {
                at += n;
                drained_ += static_cast<std::uint64_t>(n);
            }
        }
        // After an error the rest is dropped; commit() reports it.
        setp(data_.data(), data_.data() + data_.size());
        return error_ == 0;
    }

    int fd_;
    std::vector<char> data_;
    int error_ = 0;
    std::uint64_t drained_ = 0;
};

namespace {

// The standard stream (output or error) that goes to the file `st`, or -1.
int standard_stream(const struct stat& st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s {};
        if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return fd;
    }
    return -1;
}

bool written_directly(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

std::string refused(mode_t mode) {
    return S_ISDIR(mode) ? "it is a folder" : "it is neither a regular file nor a character device";
}

// A new file beside `path`, created exclusively (never an existing name or
// a link), with the permissions `mode` under the umask.
int create_temporary(const fs::path& folder, mode_t mode, fs::path& name) {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = folder / fmt::format(".panelhost-{}-{}-{:08x}.tmp", ::getpid(), counter++, device());
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A file in the system's temporary folder that no name leads to: created
// unnamed where the file system can (O_TMPFILE), else named and unlinked at
// once. Read and written.
int create_spool() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = (folder / "panelhost-spool-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// A rename reaches the disk with the folder that holds the name: synced
// after it, as far as the folder can be opened.
void sync_folder_of(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// All of `bytes` at `offset` of `fd`; 0 or the error.
int write_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

OutputFile::OutputFile(std::string role, fs::path path, fs::path temporary, int fd)
    : role_(std::move(role)), path_(std::move(path)), temporary_(std::move(temporary)),
      buffer_(std::make_unique<Buffer>(fd)), stream_(buffer_.get()) {}

OutputFile::~OutputFile() {
    stream_.rdbuf(nullptr);
    buffer_.reset();
    if (destination_ >= 0) ::close(destination_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> OutputFile::error(const std::string& why) const {
    return fail(ErrorKind::output, "cannot write the " + role_ + " (" + why + ")");
}

Result<std::unique_ptr<OutputFile>> OutputFile::open(const fs::path& path, std::string_view role) {
    return open_as(path, role, false);
}

Result<std::unique_ptr<OutputFile>> OutputFile::open_rewritable(const fs::path& path, std::string_view role) {
    return open_as(path, role, true);
}

Result<std::unique_ptr<OutputFile>> OutputFile::open_as(const fs::path& path, std::string_view role, bool rewritable) {
    const auto cannot = [&](const std::string& why) {
        return fail(ErrorKind::output, "cannot write the " + std::string(role) + " (" + why + ")");
    };
    if (path.empty()) return cannot("no file name");
    struct stat link {}, target {};
    bool direct = false;
    mode_t mode = 0666;   // a new file: as the umask allows
    if (::lstat(path.c_str(), &link) == 0) {
        const bool followed = ::stat(path.c_str(), &target) == 0;
        if (S_ISLNK(link.st_mode) && !followed) {
            // A link that leads nowhere is replaced like any other link.
        } else if (!S_ISREG(target.st_mode)) {
            if (!written_directly(target.st_mode)) return cannot(refused(target.st_mode));
            direct = true;
        } else if (standard_stream(target) >= 0) {
            direct = true;
        } else if (!S_ISLNK(link.st_mode)) {
            mode = link.st_mode & 07777;   // a replaced file keeps its permissions
        }
    } else if (errno != ENOENT) {
        return cannot(std::strerror(errno));
    }

    if (direct) {
        // A device or FIFO is opened without blocking (a FIFO nobody reads
        // fails at once), then written blocking. A regular file (a
        // redirected standard stream) is never truncated: it is written
        // through that very stream (a copy of its descriptor), at its place
        // in the file. A file opened anew would have a place of its own, and
        // what the stream writes afterwards (a summary) would land over
        // these bytes.
        int fd = -1;
        if (S_ISREG(target.st_mode)) {
            fd = ::fcntl(standard_stream(target), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return cannot(std::strerror(errno));
        } else {
            const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
            fd = ::open(path.c_str(), flags);
            if (fd < 0) return cannot(errno == ENXIO ? std::string("nothing reads from it") : std::strerror(errno));
            // A file's bytes are written as they are: on a terminal they
            // would be taken as its control sequences.
            if (::isatty(fd) == 1) {
                ::close(fd);
                return cannot("it is a terminal; give a file, or a pipe to a program that reads it");
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        if (!rewritable) return std::unique_ptr<OutputFile>(new OutputFile(std::string(role), path, {}, fd));
        const int spool = create_spool();
        if (spool < 0) {
            const int e = errno;
            ::close(fd);
            return cannot(std::string("no spool file in the temporary folder: ") + std::strerror(e));
        }
        std::unique_ptr<OutputFile> file(new OutputFile(std::string(role), path, {}, spool));
        file->destination_ = fd;
        file->rewritable_ = true;
        return file;
    }
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path temporary;
    const int fd = create_temporary(folder, mode, temporary);
    if (fd < 0) return cannot(std::strerror(errno));
    // The umask applies to a new file; a replaced one keeps its own mode.
    if (mode != 0666) ::fchmod(fd, mode);
    std::unique_ptr<OutputFile> file(new OutputFile(std::string(role), path, temporary, fd));
    file->rewritable_ = rewritable;
    return file;
}

std::uint64_t OutputFile::size() const { return buffer_->written(); }

Result<void> OutputFile::rewrite(std::uint64_t offset, std::string_view bytes) {
    if (!rewritable_) return error("rewritten in place, but not opened so");
    if (offset > size() || bytes.size() > size() - offset) return error("rewritten past its end");
    stream_.flush();
    if (buffer_->error() != 0) return error(std::strerror(buffer_->error()));
    if (!stream_) return error("write error");
    if (const int e = write_at(buffer_->fd(), bytes, offset); e != 0) return error(std::strerror(e));
    return {};
}

Result<void> OutputFile::copy_spool() {
    const int spool = buffer_->fd();
    if (::lseek(spool, 0, SEEK_SET) != 0) return error(std::strerror(errno));
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(spool, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(std::strerror(errno));
        if (n == 0) return {};
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(destination_, chunk.data() + at, static_cast<std::size_t>(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return error(std::strerror(errno));
            if (w == 0) return error(std::strerror(EIO));
            at += w;
        }
    }
}

Result<void> OutputFile::commit() {
    if (committed_) return {};
    stream_.flush();
    if (buffer_->error() != 0) return error(std::strerror(buffer_->error()));
    if (!stream_) return error("write error");
    if (!temporary_.empty() && ::fsync(buffer_->fd()) != 0) return error(std::strerror(errno));
    if (destination_ >= 0)
        if (auto r = copy_spool(); !r) return r;
    if (const int e = buffer_->close(); e != 0) return error(std::strerror(e));
    if (destination_ >= 0) {
        const int fd = std::exchange(destination_, -1);
        if (::close(fd) != 0) return error(std::strerror(errno));
    }
    if (temporary_.empty()) {
        committed_ = true;
        return {};
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return error(std::strerror(errno));
    committed_ = true;
    sync_folder_of(path_);
    return {};
}

Result<void> write_output(const fs::path& path, std::string_view role, std::string_view bytes) {
    auto file = OutputFile::open(path, role);
    if (!file) return std::unexpected(file.error());
    (*file)->stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return (*file)->commit();
}

}  // namespace panelhost::files

namespace panelhost::files {

namespace {

// Where a kill may cut a write: the kernel copies a write in pages, and
// gives up between two of them when the process is killed.
constexpr std::uint64_t kCutEvery = GrowingFile::kWholeLine;

}  // namespace

fs::path GrowingFile::partial_of(const fs::path& path) {
    fs::path p = path;
    p += ".partial";
    return p;
}

namespace {

// Why a finished recording could not be renamed over `path`; nothing when
// it can. A link is replaced by the finished file, as rename does; a file
// is replaced once the new one is whole.
std::optional<std::string> not_replaceable(const fs::path& path) {
    struct stat link {}, target {};
    if (::lstat(path.c_str(), &link) == 0) {
        if (!S_ISLNK(link.st_mode) && !S_ISREG(link.st_mode))
            return S_ISDIR(link.st_mode) ? "it is a folder" : "it is not a regular file: a recording is one";
        if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return "it is a link to a folder";
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

GrowingFile::GrowingFile(std::string role, fs::path path, fs::path partial, int fd)
    : role_(std::move(role)), path_(std::move(path)), partial_(std::move(partial)), fd_(fd) {}

GrowingFile::~GrowingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> GrowingFile::error(const std::string& why) const {
    return fail(ErrorKind::output, "cannot write the " + role_ + " (" + why + ")");
}

Result<std::unique_ptr<GrowingFile>> GrowingFile::open(const fs::path& path, std::string_view role) {
    const auto cannot = [&](const std::string& why) {
        return fail(ErrorKind::output, "cannot write the " + std::string(role) + " (" + why + ")");
    };
    if (path.empty() || path.filename().empty()) return cannot("no file name");
    if (auto why = not_replaceable(path)) return cannot(*why);
    const fs::path partial = partial_of(path);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return cannot(partial.string() +
                          " is there already: what an earlier recording left when it did not end (replay it, "
                          "move it away or remove it)");
        return cannot(partial.string() + ": " + std::strerror(errno));
    }
    return std::unique_ptr<GrowingFile>(new GrowingFile(std::string(role), path, partial, fd));
}

Result<void> GrowingFile::append(std::string_view lines) {
    if (failed_ || finished_) return error("the recording was stopped by an earlier error");
    if (lines.empty()) return {};
    // Padding first, where a line would straddle a boundary a kill may cut
    // at: blank lines, which readers skip.
    scratch_.clear();
    std::uint64_t at = size_;
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        const std::uint64_t length = end - start;
        const std::uint64_t in_block = at % kCutEvery;
        if (length <= kCutEvery && in_block != 0 && in_block + length > kCutEvery) {
            const std::uint64_t pad = kCutEvery - in_block;
            scratch_.append(pad - 1, ' ');
            scratch_ += '\n';
            at += pad;
        }
        scratch_.append(lines.substr(start, end - start));
        at += length;
        start = end;
    }
    const char* p = scratch_.data();
    std::size_t left = scratch_.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            // Taken back to the last whole line, so the file stays one that
            // reads to its end.
            if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0) ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
            failed_ = true;
            return error(std::strerror(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    size_ = at;
    return {};
}

Result<void> GrowingFile::sync() {
    if (failed_ || finished_) return {};
    if (::fdatasync(fd_) != 0) {
        failed_ = true;
        return error(std::strerror(errno));
    }
    return {};
}

Result<void> GrowingFile::seal() {
    if (finished_) return {};
    if (failed_) return error("the recording was stopped by an earlier error; what it holds is in " + partial_.string());
    if (sealed_) return {};
    if (::fsync(fd_) != 0) return error(std::strerror(errno));
    const int fd = fd_;
    fd_ = -1;
    sealed_ = true;
    if (::close(fd) != 0) {
        failed_ = true;
        return error(std::string(std::strerror(errno)) + "; what it holds is in " + partial_.string());
    }
    return {};
}

Result<void> GrowingFile::can_finish() const {
    if (finished_) return {};
    if (auto why = not_replaceable(path_)) return error(*why + "; the recording is in " + partial_.string());
    return {};
}

Result<void> GrowingFile::finish_left(const std::vector<fs::path>& paths, std::string_view role) {
    const auto cannot = [&](const fs::path& path, const std::string& why) {
        return fail(ErrorKind::output, path.string() + ": cannot write the " + std::string(role) + " (" + why + ")");
    };
    for (const auto& path : paths) {
        const fs::path partial = partial_of(path);
        const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return cannot(path, partial.string() + ": " + std::strerror(errno));
        const bool synced = ::fsync(fd) == 0;
        const int e = errno;
        ::close(fd);
        if (!synced) return cannot(path, std::string(std::strerror(e)) + "; the recording is in " + partial.string());
    }
    for (const auto& path : paths)
        if (auto why = not_replaceable(path))
            return cannot(path, *why + "; the recording is in " + partial_of(path).string());
    for (const auto& path : paths)
        if (::rename(partial_of(path).c_str(), path.c_str()) != 0)
            return cannot(path, std::string(std::strerror(errno)) + "; the recording is in " + partial_of(path).string());
    return {};
}

Result<void> GrowingFile::finish() {
    if (finished_) return {};
    if (auto r = seal(); !r) return r;
    if (auto r = can_finish(); !r) return r;
    if (::rename(partial_.c_str(), path_.c_str()) != 0)
        return error(std::string(std::strerror(errno)) + "; the recording is in " + partial_.string());
    finished_ = true;
    sync_folder_of(path_);
    return {};
}

}  // namespace panelhost::files
