// The one error value every host library returns. Its kind says what sort
// of failure it is, so that callers decide by the kind (a command's exit
// code, the validator's filing), never by reading the message; a guest
// fault carries the Fault itself. The message is one line saying what went
// wrong; callers prefix the file or command they were working on.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fault.h"

namespace panelhost {

enum class ErrorKind {
    input,        // a file the user named cannot be read: missing, not a regular file, unreadable
    usage,        // a command line, script or option that cannot work
    malformed,    // a module, library, record or bitmap that is not what it must be
    unsupported,  // something the host does not provide (an import, a record kind, a picture format)
    limit,        // one of the host's limits (image size, sections, modules, pictures, pixels)
    refused,      // the module refused (its entry point answered 0 to process attach)
    fault,        // guest code faulted: `fault` says how
    state,        // a host step asked out of order (the module is not loaded, no such element)
    output,       // a file panelhost writes cannot be written
    mismatch,     // the module is not what it was checked against: a frame differs from its
                  // golden, a module fails validation
    internal,     // the emulator or the host itself failed
};
std::string_view to_string(ErrorKind kind);

struct Error {
    Error() = default;
    Error(ErrorKind kind_, std::string message_, std::optional<emu::Fault> fault_ = std::nullopt,
          std::filesystem::path file_ = {})
        : kind(kind_), message(std::move(message_)), fault(std::move(fault_)), file(std::move(file_)) {}

    ErrorKind kind = ErrorKind::internal;
    std::string message;
    std::optional<emu::Fault> fault;   // kind fault: what the guest did
    // The file the error lies with, when one does: a panel or tokens file
    // that cannot be read or is wrong at a line, a module of a panel
    // window, a background picture. The message names it too, as a person
    // reads it; a caller that routes errors by file reads it here.
    std::filesystem::path file;
};

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message), std::nullopt, {}});
}
// A guest fault as an error.
inline std::unexpected<Error> fail(emu::Fault fault) {
    std::string message = fault.message();
    return std::unexpected(Error{ErrorKind::fault, std::move(message), std::move(fault), {}});
}
// The same error, its message prefixed with what the caller was doing
// ("cannot read Linkage: ...").
inline std::unexpected<Error> fail(std::string_view prefix, Error inner) {
    inner.message = std::string(prefix) + inner.message;
    return std::unexpected(std::move(inner));
}
// An error that lies with `file`, its message already naming it
// ("panel.cfg:3: bad number ...").
inline std::unexpected<Error> fail(ErrorKind kind, std::string message, const std::filesystem::path& file) {
    return std::unexpected(Error{kind, std::move(message), std::nullopt, file});
}
// The same error, about `file`: its message prefixed with the file's name
// ("QV_VornVA.gau: ...") and `file` set, unless it lies with a file of its
// own already.
inline std::unexpected<Error> fail_in(const std::filesystem::path& file, Error inner) {
    inner.message = file.string() + ": " + inner.message;
    if (inner.file.empty()) inner.file = file;
    return std::unexpected(std::move(inner));
}

}  // namespace panelhost
