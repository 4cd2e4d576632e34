/*
 * Strips parameter lists from function names, and reads a module's DWARF in a contained child that
 * encodes the result for the parent to decode.
 */
#include "debuginfo/debug_info.h"

#include <unistd.h>

#include <cerrno>

#include "debuginfo/dwarf_reader.h"
#include "debuginfo/wire.h"

namespace panelhost::debuginfo {

std::string_view without_parameters(std::string_view name) {
    constexpr std::string_view kAnonymous = "(anonymous namespace)", kOperator = "operator";
    int angles = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Its parentheses belong to the namespace name, not to a parameter list.
        if (name.substr(i).starts_with(kAnonymous)) {
            i += kAnonymous.size() - 1;
            continue;
        }
        // An operator's own signs are no parameters nor template brackets:
        // "operator()(int)", "operator<<(int)", "operator[]".
        if ((i == 0 || name[i - 1] == ':') && name.substr(i).starts_with(kOperator)) {
            i += kOperator.size();
            if (name.substr(i).starts_with("()")) i += 2;
            while (i < name.size() && std::string_view("<>=!+-*/%^&|~,[]").find(name[i]) != std::string_view::npos)
                ++i;
            // Steps back one so that the loop's ++i lands just past the operator: for
            // "operator<<(int)" that is "(", and the name ends as "operator<<".
            --i;
            continue;
        }
        const char c = name[i];
        if (c == '<') ++angles;
        if (c == '>' && angles > 0) --angles;
        // A "(" inside template brackets is kept: "f<int(*)()>(int)" gives "f<int(*)()>"; "@" cuts
        // a suffix, so "DllEntry@12" gives "DllEntry".
        if ((c == '(' || c == '@') && angles == 0) return name.substr(0, i);
    }
    return name;
}

Result<std::optional<DebugInfo>> read_debug_info(int fd, std::uint32_t image_base, const std::vector<CodeRange>& code,
                                                 const ChildLimits& limits) {
    const int keep[] = {fd};
    auto handed = run_contained(limits, keep, [&](int out) {
        const std::string message = encode(parse_dwarf(fd, image_base, code));
        // Loops because write may take only part of the message; a write of 0 or an error ends the
        // child with kChildFailed.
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
