#include "cli/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace panelhost::cli {

bool readable_input(Context& context, const std::string& path, std::string_view role) {
    const auto cannot = [&](const std::string& why) {
        return "cannot read the " + std::string(role) + " (" + why + ")";
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        context.cannot_run(path, cannot(std::strerror(errno)));
        return false;
    }
    // A folder, a FIFO (whose open would wait for a writer) or a device is
    // no input file.
    if (!S_ISREG(st.st_mode)) {
        context.cannot_run(path, cannot(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file"));
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        context.cannot_run(path, cannot(std::strerror(errno)));
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace panelhost::cli
