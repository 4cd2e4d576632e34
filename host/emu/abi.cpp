#include "emu/abi.h"

#include <fmt/format.h>

#include <cstring>

namespace panelhost::emu::abi {

std::optional<Violation> check_return(const After& after, std::uint32_t entry_esp, std::uint32_t args,
                                      Returns returns) {
    const std::uint32_t popped = 4 + 4 * args;
    if (after.esp != entry_esp + popped)
        return Violation{FaultKind::stack_unbalanced,
                         fmt::format("ESP moved by {} bytes, expected {}", static_cast<std::int32_t>(after.esp - entry_esp),
                                     popped)};
    std::string clobbered;
    auto note = [&](const char* name, std::uint32_t got, std::uint32_t want) {
        if (got != want) clobbered += clobbered.empty() ? name : std::string(", ") + name;
    };
    note("EBX", after.ebx, kCanaryEbx);
    note("ESI", after.esi, kCanaryEsi);
    note("EDI", after.edi, kCanaryEdi);
    note("EBP", after.ebp, kCanaryEbp);
    if (!clobbered.empty()) return Violation{FaultKind::register_clobbered, clobbered};

    // TOP is 0 after a call that leaves the x87 stack empty, 7 after one
    // that returns a double in ST0. TOP alone wraps round (nine pushes leave
    // it where one does), so the tag word must agree: every register empty
    // (tag 3) but the result's.
    const bool has_result = returns == Returns::float64;
    const std::uint32_t want_top = has_result ? kResultRegister : 0;
    if (top(after.fpsw) != want_top)
        return Violation{FaultKind::fpu_stack, fmt::format("x87 TOP is {}, expected {}", top(after.fpsw), want_top)};
    int full = 0;
    for (std::uint32_t r = 0; r < 8; ++r)
        if (((after.fptag >> (2 * r)) & 3) != 3) ++full;
    const bool result_there = !has_result || ((after.fptag >> (2 * kResultRegister)) & 3) != 3;
    if (full != (has_result ? 1 : 0) || !result_there)
        return Violation{FaultKind::fpu_stack, fmt::format("{} x87 register(s) hold values (tag word 0x{:04x}), expected {}",
                                                           full, after.fptag, has_result ? 1 : 0)};
    return std::nullopt;
}

double from_float80(const std::array<std::uint8_t, 10>& raw) {
    static_assert(sizeof(long double) >= 10);
    long double v = 0.0L;
    std::memcpy(&v, raw.data(), raw.size());
    return static_cast<double>(v);
}

}  // namespace panelhost::emu::abi
