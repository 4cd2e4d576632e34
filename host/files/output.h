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
