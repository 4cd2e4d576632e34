// Why a guest call failed, as facts a person can act on: what kind of
// fault, in which function the host had called (and how far into it),
// where in the module file the instruction lies, the instruction itself,
// the address it touched and the registers at that moment.
//
// The machine (host/emu) records the fault; the module table fills in the
// places (module, RVA, section, symbol), which only it knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace panelhost::emu {

enum class FaultKind {
    read_unmapped,
    write_unmapped,
    fetch_unmapped,
    read_protected,
    write_protected,
    fetch_protected,
    invalid_instruction,
    budget_exceeded,          // the instruction budget ran out before the return
    stack_unbalanced,         // ESP after the return is not entry ESP + 4 + argument bytes
    register_clobbered,       // EBX, ESI, EDI or EBP not preserved
    fpu_stack,                // x87 stack not empty (or not exactly the result)
    host_stop,                // a stub handler ended the call (for instance an unknown panel entry)
    engine,                   // any other error reported by the emulator
    privileged_instruction,   // in/out, hlt, cli/sti, MSR, control registers, kernel entry
    misaligned_access,        // an aligned SSE access at an address not a multiple of 16
    interrupt,                // a software interrupt or CPU exception (divide error, ...)
    timeout,                  // the call ran past its wall-clock limit
    syscall_limit,            // the call made more stub calls than allowed
    bad_return,               // code jumped into the host's return trap out of turn
};
// Display text ("write to protected memory"), for people only: code that
// needs the kind compares the enum.
std::string_view to_string(FaultKind kind);
// The kind as a name a script can switch on ("write_protected"), in JSON.
std::string_view kind_id(FaultKind kind);
// True for the kinds that name an accessed address.
bool touches_memory(FaultKind kind);

struct Registers {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0, eip = 0, eflags = 0;
    // "eax=00000001 ebx=... eflags=00000202"
    std::string text() const;
};

// Where a guest address lies, as a person finds it in the module file.
struct Place {
    std::string module;              // "QV_VornVA.gau"; empty when in no module
    std::uint32_t rva = 0;
    std::string section;             // ".text"; empty in the headers or between sections
    std::string symbol;              // the nearest export at or below, when the file has one
    std::uint32_t symbol_offset = 0;
    std::string region;              // when in no module: "stack", "host data", "stubs", "unmapped"
    // "QV_VornVA.gau+0x102c (.text)", "TerminateSounds+0x4 in GaugeSound.dll+0x1024 (.text)",
    // "stack"; with the absolute address when it helps.
    std::string text(std::uint32_t address) const;
};

// Where an instruction lies in the module's sources, read from the DWARF
// of its debug copy: display text from someone's build (escape it; never
// open it as a file).
struct SourceLine {
    std::string function;            // "KnobTurned"; empty when no function is known there
    std::string file;                // "controls.cpp": relative to the build's source folder, else as the DWARF names it
    std::uint32_t line = 0;
    // "KnobTurned at controls.cpp:42", "controls.cpp:42"
    std::string text() const;
    bool operator==(const SourceLine&) const = default;
};

// An instruction's place, as every report names it:
// "faulty.gau+0x101c (.text, 0x6d54101c)", and where its source line is
// known, "faulty.gau+0x101c (.text, 0x6d54101c) in LampCallback at
// gauge.cpp:11".
std::string code_location(const Place& at, std::uint32_t pc, const std::optional<SourceLine>& source);

struct Fault {
    FaultKind kind = FaultKind::engine;
    std::string function;            // what the host called, e.g. "update callback of element 1"
    std::uint32_t entry = 0;         // its address
    std::uint32_t pc = 0;            // guest instruction where it happened
    std::uint32_t address = 0;       // accessed address, for memory faults
    std::string detail;
    std::string instruction;         // the instruction at pc, disassembled; empty when unknown
    std::optional<Registers> registers;   // at the fault, when the machine could read them
    Place at;                        // where pc lies
    Place target;                    // where address lies (memory faults)
    std::optional<SourceLine> source;   // where pc lies in the module's sources, when its debug copy says

    // One line: "update callback of element 1 + 0x1c: write to unmapped
    // memory 0x00001234 (unmapped) at faulty.gau+0x101c (.text, 0x6d54101c)
    // in LampCallback at gauge.cpp:11: mov dword ptr [0x1234], 1" (the
    // source line when known). Module text in it is raw: escape it for a
    // terminal.
    std::string message() const;
    // The function as the host called it, with the offset into it when pc
    // lies past its entry in the same module: "GaugeCallback + 0x40".
    std::string function_and_offset() const;
};

}  // namespace panelhost::emu
