#include "debuginfo/debug_info.h"

#include <unistd.h>

#include <cerrno>

#include "debuginfo/dwarf_reader.h"
#include "debuginfo/wire.h"

namespace panelhost::debuginfo {

Result<std::optional<DebugInfo>> read_debug_info(int fd, std::uint32_t image_base, const std::vector<CodeRange>& code,
                                                 const ChildLimits& limits) {
    const int keep[] = {fd};
    auto handed = run_contained(limits, keep, [&](int out) {
        const std::string message = encode(parse_dwarf(fd, image_base, code));
        for (std::size_t done = 0; done < message.size();) {
            const ssize_t n = ::write(out, message.data() + done, message.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return kChildFailed;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    if (!handed) return fail("reading its DWARF ", handed.error());
    return decode(*handed, code);
}

}  // namespace panelhost::debuginfo
