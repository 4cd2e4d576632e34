// The i386 stdcall convention as the host holds guest functions to it: the
// state a call starts in (registers as a fresh call sees them, the FPU as
// Windows sets it up) and the checks after it returns: ESP popped by
// exactly the argument bytes, EBX/ESI/EDI/EBP preserved, the x87 stack empty
// or holding exactly the one double result, judged by the tag word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fault.h"

namespace panelhost::emu {

enum class Returns { nothing, int32, float64 };

namespace abi {

// Values the callee must preserve; distinct so that a swap shows too.
inline constexpr std::uint32_t kCanaryEbx = 0xB0B0B0B1, kCanaryEsi = 0xB0B0B0B2, kCanaryEdi = 0xB0B0B0B3,
                               kCanaryEbp = 0xB0B0B0B4;
// EFLAGS with interrupts enabled; the FPU at 53-bit precision with every
// exception masked, as Windows leaves it (Unicorn's own reset state runs the
// x87 at 24 bits), its stack empty; SSE with every exception masked.
inline constexpr std::uint32_t kEflags = 0x202, kFpuControl = 0x27F, kFpuTagsEmpty = 0xFFFF, kFpuStatus = 0,
                               kMxcsr = 0x1F80;
// The x87 register (physical) that holds a double result: ST0 after one push.
inline constexpr std::uint32_t kResultRegister = 7;

// The registers the checks read after a call returned.
struct After {
    std::uint32_t esp = 0, ebx = 0, esi = 0, edi = 0, ebp = 0;
    std::uint32_t fpsw = 0, fptag = 0;
};

struct Violation {
    FaultKind kind = FaultKind::stack_unbalanced;
    std::string detail;
};

// What broke the convention, if anything, in a call that was entered with
// ESP = entry_esp (pointing at the return address) and `args` 32-bit
// arguments, and returns `returns`.
std::optional<Violation> check_return(const After& after, std::uint32_t entry_esp, std::uint32_t args,
                                      Returns returns);

// The physical x87 register that ST0 names (TOP of the status word).
inline std::uint32_t top(std::uint32_t fpsw) { return (fpsw >> 11) & 7; }

// An x87 80-bit register as Unicorn hands it out, converted exactly (every
// double is representable in 80 bits; NaN stays NaN, -0.0 keeps its sign).
double from_float80(const std::array<std::uint8_t, 10>& raw);

}  // namespace abi
}  // namespace panelhost::emu
