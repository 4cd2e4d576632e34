// Every file panelhost writes goes through here: PNG pictures, goldens,
// diffs, the trace, validation reports. One way for all, so that nothing is
// lost:
//   - a regular file, or a path where nothing is yet, is replaced whole: the
//     bytes go to a temporary file in the same folder, which is flushed,
//     synced and then renamed over the path. A failure at any step (a full
//     disk, a size limit, a folder that cannot be written) removes the
//     temporary file and leaves the old file exactly as it was;
//   - a symbolic link at the path is replaced by the new file, as rename
//     does; the file it pointed to is left alone;
//   - a character device, a FIFO or a socket (/dev/null, a terminal, a pipe)
//     and the file the command's own standard output or error goes to
//     (/dev/stdout redirected into a file) are written directly: never
//     truncated, unlinked or replaced;
//   - anything else (a folder, a block device) is refused.
// A file whose head is known only once its end is written (a container that
// starts with its own size) is opened rewritable: its bytes go to a file
// that can be rewritten in place, the temporary file or, for an output
// written directly, a spool file in the system's temporary folder (deleted
// as it is made, so nothing is left of it), copied out by commit(). Nothing
// of it is held in memory.
// Errors are of kind output: "cannot write the ROLE (cause)", for a path
// the caller prefixes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace panelhost::files {

class OutputFile {
public:
    // Opens `path` as above; `role` names it in messages ("PNG", "trace").
    static Result<std::unique_ptr<OutputFile>> open(const std::filesystem::path& path, std::string_view role);
    // The same, for a file written as it goes and whose first bytes are
    // rewritten at the end (rewrite()).
    static Result<std::unique_ptr<OutputFile>> open_rewritable(const std::filesystem::path& path,
                                                               std::string_view role);
    // Without a successful commit(), the temporary file is removed and the
    // path stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream() { return stream_; }
    // Everything written reaches the file; a replaced file is synced and
    // renamed over the path. Once only.
    Result<void> commit();
    // Whether the path is replaced on commit (false: written directly).
    bool replaces() const { return !temporary_.empty(); }

    // Bytes written so far (through stream()).
    std::uint64_t size() const;
    // Replaces bytes already written, from `offset` on (within size()).
    // Only for a file opened rewritable.
    Result<void> rewrite(std::uint64_t offset, std::string_view bytes);

private:
    class Buffer;
    OutputFile(std::string role, std::filesystem::path path, std::filesystem::path temporary, int fd);
    static Result<std::unique_ptr<OutputFile>> open_as(const std::filesystem::path& path, std::string_view role,
                                                       bool rewritable);
    Result<void> error(const std::string& why) const;
    // With a spool file: its bytes copied to the destination.
    Result<void> copy_spool();

    std::string role_;
    std::filesystem::path path_, temporary_;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    bool committed_ = false;
    bool rewritable_ = false;
    int destination_ = -1;   // an output written directly through a spool file: where commit() copies it
};

// The whole file in one go.
Result<void> write_output(const std::filesystem::path& path, std::string_view role, std::string_view bytes);

}  // namespace panelhost::files

namespace panelhost::files {

// A file written as it goes (a recording of a session), under the same
// rules, adapted to a file that must survive a crash half way:
//   - the bytes go to PATH.partial, created new: a .partial already there
//     (what an earlier run left when it was killed) is refused, never
//     overwritten. PATH itself is left exactly as it was until finish()
//     renames the .partial over it, so a crash loses no earlier file;
//   - PATH may be a regular file, a symbolic link (replaced, its target
//     left alone) or nothing yet; anything else is refused;
//   - append() takes whole lines and writes them at once. A line never
//     straddles a 4 KiB boundary of the file (a line of blanks pads up to
//     it first): the kernel cuts a write that a kill interrupts only at such
//     a boundary, so after a SIGKILL the file still ends with a whole line;
//   - sync() makes what was appended durable (fdatasync), so that a crash
//     of the machine loses no more than what came since;
//   - a write that fails is taken back (the file cut to its last whole
//     line) and reported; nothing is written after it.
class GrowingFile {
public:
    static Result<std::unique_ptr<GrowingFile>> open(const std::filesystem::path& path, std::string_view role);
    // Without finish(), the .partial stays where it is (it is the record).
    ~GrowingFile();
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    // The longest line (its '\n' included) that append() keeps whole when
    // a kill cuts a write: a longer one straddles a boundary the kernel may
    // cut at.
    static constexpr std::uint64_t kWholeLine = 4096;

    static std::filesystem::path partial_of(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& partial() const { return partial_; }
    std::uint64_t size() const { return size_; }

    // `lines`: whole lines, each ending in '\n'.
    Result<void> append(std::string_view lines);
    Result<void> sync();
    // Syncs and closes the .partial: nothing more is written. Once only.
    Result<void> seal();
    // Whether the path is still one the .partial may be renamed over (a
    // regular file, a link, or nothing), so that files finished together
    // can be checked before any of them takes its name.
    Result<void> can_finish() const;
    // Seals, checks and renames the .partial over the path. Once only.
    Result<void> finish();
    // Files whose writer cannot be waited for (a thread stuck elsewhere, at
    // the process's end), finished by their paths alone: each .partial, as
    // it is (whole lines), synced; then, once every path is checked, each
    // renamed over its path. Nothing is renamed unless all can be.
    static Result<void> finish_left(const std::vector<std::filesystem::path>& paths, std::string_view role);

private:
    GrowingFile(std::string role, std::filesystem::path path, std::filesystem::path partial, int fd);
    Result<void> error(const std::string& why) const;

    std::string role_;
    std::filesystem::path path_, partial_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string scratch_;
    bool failed_ = false, sealed_ = false, finished_ = false;
};

}  // namespace panelhost::files
