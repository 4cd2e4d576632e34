/*
 * Turns a recorded guest fault into text: a display name and a script id for each fault kind, a
 * register dump, a place in a module, a source line, and the one-line report that joins them.
 * Fault::message builds on function_and_offset, to_string, touches_memory, Place::text and
 * code_location, in that order. The report names the called function, what went wrong, the touched
 * address for memory kinds, and where the instruction lies.
 */
#include "base/fault.h"

#include <fmt/format.h>

namespace panelhost::emu {

std::string_view to_string(FaultKind kind) {
    switch (kind) {
    case FaultKind::read_unmapped: return "read of unmapped memory";
    case FaultKind::write_unmapped: return "write to unmapped memory";
    case FaultKind::fetch_unmapped: return "execution of unmapped memory";
    case FaultKind::read_protected: return "read of protected memory";
    case FaultKind::write_protected: return "write to protected memory";
    case FaultKind::fetch_protected: return "execution of non-executable memory";
    case FaultKind::invalid_instruction: return "invalid instruction";
    case FaultKind::budget_exceeded: return "instruction budget exceeded";
    case FaultKind::stack_unbalanced: return "stack left unbalanced";
    case FaultKind::register_clobbered: return "callee-saved register not preserved";
    case FaultKind::fpu_stack: return "x87 stack left unbalanced";
    case FaultKind::host_stop: return "stopped by the host";
    case FaultKind::engine: return "emulator error";
    case FaultKind::privileged_instruction: return "privileged instruction";
    case FaultKind::misaligned_access: return "misaligned SSE access";
    case FaultKind::interrupt: return "interrupt";
    case FaultKind::timeout: return "time limit exceeded";
    case FaultKind::syscall_limit: return "too many system calls";
    case FaultKind::bad_return: return "return into the host out of turn";
    }
    // Every enumerator returns above, so this is reached only for a value outside them; kind_id
    // falls back the same way.
    return "fault";
}

std::string_view kind_id(FaultKind kind) {
    switch (kind) {
    case FaultKind::read_unmapped: return "read_unmapped";
    case FaultKind::write_unmapped: return "write_unmapped";
    case FaultKind::fetch_unmapped: return "fetch_unmapped";
    case FaultKind::read_protected: return "read_protected";
    case FaultKind::write_protected: return "write_protected";
    case FaultKind::fetch_protected: return "fetch_protected";
    case FaultKind::invalid_instruction: return "invalid_instruction";
    case FaultKind::budget_exceeded: return "budget_exceeded";
    case FaultKind::stack_unbalanced: return "stack_unbalanced";
    case FaultKind::register_clobbered: return "register_clobbered";
    case FaultKind::fpu_stack: return "fpu_stack";
    case FaultKind::host_stop: return "host_stop";
    case FaultKind::engine: return "engine";
    case FaultKind::privileged_instruction: return "privileged_instruction";
    case FaultKind::misaligned_access: return "misaligned_access";
    case FaultKind::interrupt: return "interrupt";
    case FaultKind::timeout: return "timeout";
    case FaultKind::syscall_limit: return "syscall_limit";
    case FaultKind::bad_return: return "bad_return";
    }
    return "fault";
}

// misaligned_access counts here because the failing SSE access has an address; for every other
// kind message() leaves out the target place.
bool touches_memory(FaultKind kind) {
    switch (kind) {
    case FaultKind::read_unmapped:
    case FaultKind::write_unmapped:
    case FaultKind::fetch_unmapped:
    case FaultKind::read_protected:
    case FaultKind::write_protected:
    case FaultKind::fetch_protected:
    case FaultKind::misaligned_access: return true;
    default: return false;
    }
}

std::string Registers::text() const {
    return fmt::format("eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} esp={:08x} "
                       "eip={:08x} eflags={:08x}",
                       eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags);
}

std::string Place::text(std::uint32_t address) const {
    // Outside any module the address is printed absolute, with the region after it when known:
    // "0x00001234 (unmapped)".
    if (module.empty()) return region.empty() ? fmt::format("0x{:08x}", address) : fmt::format("0x{:08x} ({})", address, region);
    std::string where = fmt::format("{}+0x{:x}", module, rva);
    // A known export goes in front: "TerminateSounds+0x4 in GaugeSound.dll+0x1024", then the
    // section and absolute address in parentheses, "(.text, 0x6d541024)", or "(0x6d541024)" with
    // no section.
    if (!symbol.empty()) where = fmt::format("{}+0x{:x} in {}", symbol, symbol_offset, where);
    return fmt::format("{} ({}0x{:08x})", where, section.empty() ? "" : section + ", ", address);
}

std::string SourceLine::text() const {
    const std::string where = fmt::format("{}:{}", file, line);
    return function.empty() ? where : fmt::format("{} at {}", function, where);
}

std::string code_location(const Place& at, std::uint32_t pc, const std::optional<SourceLine>& source) {
    std::string where = at.text(pc);
    // The joining word follows the source text: with a function it reads "in KnobTurned at
    // controls.cpp:42", without one "at controls.cpp:42", so "at" never appears twice.
    if (source) where += (source->function.empty() ? " at " : " in ") + source->text();
    return where;
}

std::string Fault::function_and_offset() const {
    if (function.empty()) return "(host)";
    // The offset is shown only when pc lies strictly past the entry, less than 0x10000 beyond it,
    // and inside a module; pc > entry also keeps the unsigned subtraction from wrapping. Example:
    // entry 0x6d541000 and pc 0x6d541040 give "GaugeCallback + 0x40".
    if (pc > entry && pc - entry < 0x10000 && !at.module.empty()) return fmt::format("{} + 0x{:x}", function, pc - entry);
    return function;
}

std::string Fault::message() const {
    std::string m = fmt::format("{}: {}", function_and_offset(), to_string(kind));
    if (touches_memory(kind)) m += " " + target.text(address);
    m += " at " + code_location(at, pc, source);
    if (!detail.empty()) m += ": " + detail;
    // The disassembly is added only when detail does not already contain it, so a detail that
    // quotes the instruction does not print it twice.
    if (!instruction.empty() && detail.find(instruction) == std::string::npos) m += ": " + instruction;
    return m;
}

}  // namespace panelhost::emu
