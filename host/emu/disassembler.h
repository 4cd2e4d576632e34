// The one owner of a Capstone handle: 32-bit x86 with each instruction's
// details (its groups and operands), and one instruction buffer that
// decoding reuses. The vetter decodes guest code through it as it runs; the
// coverage report decodes a module's code through another.
//
// The header leaves Capstone out (a caller that reads an instruction's
// details includes <capstone/capstone.h> itself): the machine's headers,
// which hold a vetter, stay free of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

struct cs_insn;

namespace panelhost::emu {

class Disassembler {
public:
    // Capstone opened for 32-bit x86, details on; an internal error when it
    // cannot start.
    static Result<Disassembler> open();
    Disassembler(Disassembler&& other) noexcept;
    Disassembler& operator=(Disassembler&& other) noexcept;
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;
    ~Disassembler();

    // Decodes the instruction at the front of [code, code + left), which
    // lies at `address`: the instruction (valid until the next call), with
    // code, left and address moved past it; null, with nothing moved, when
    // no instruction starts there.
    const cs_insn* next(const std::uint8_t*& code, std::size_t& left, std::uint64_t& address);
    // The first instruction of `bytes` (at `address`) as text; empty when
    // none decodes.
    std::string first(std::span<const std::uint8_t> bytes, std::uint64_t address) const;
    // An instruction as text: "mov eax, dword ptr [ecx]".
    static std::string text(const cs_insn& insn);

private:
    Disassembler(std::size_t handle, cs_insn* insn) : handle_(handle), insn_(insn) {}
    void close();

    std::size_t handle_ = 0;   // Capstone's csh; 0 once moved from
    cs_insn* insn_ = nullptr;  // the buffer next() decodes into
};

}  // namespace panelhost::emu
