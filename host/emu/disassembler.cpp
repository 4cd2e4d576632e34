/*
 * Wraps one Capstone handle, opened for 32-bit x86 with instruction details on, and one
 * instruction buffer allocated with it. next() decodes into that shared buffer and advances the
 * caller's cursor. first() has cs_disasm allocate and free its own result, so it leaves the buffer
 * alone. A move hands over both the handle and the buffer and zeroes them in the source, so the
 * source's close() then frees nothing.
 */
#include "emu/disassembler.h"

#include <capstone/capstone.h>

#include <utility>

namespace panelhost::emu {

Result<Disassembler> Disassembler::open() {
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return fail(ErrorKind::internal, "cannot start the disassembler");
    cs_insn* insn = nullptr;
    // Details are switched on before cs_malloc, so the buffer it returns carries room for them; if
    // either step fails, the handle is closed so it does not leak.
    if (cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK || !(insn = cs_malloc(handle))) {
        cs_close(&handle);
        return fail(ErrorKind::internal, "cannot start the disassembler");
    }
    return Disassembler(handle, insn);
}

Disassembler::Disassembler(Disassembler&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), insn_(std::exchange(other.insn_, nullptr)) {}

Disassembler& Disassembler::operator=(Disassembler&& other) noexcept {
    if (this != &other) {
        // Releases what this object held before taking the other's; the self-check keeps a
        // self-move from closing the handle it would take.
        close();
        handle_ = std::exchange(other.handle_, 0);
        insn_ = std::exchange(other.insn_, nullptr);
    }
    return *this;
}

Disassembler::~Disassembler() { close(); }

void Disassembler::close() {
    if (insn_) cs_free(insn_, 1);
    insn_ = nullptr;
    if (handle_) {
        csh handle = handle_;
        cs_close(&handle);
    }
    handle_ = 0;
}

const cs_insn* Disassembler::next(const std::uint8_t*& code, std::size_t& left, std::uint64_t& address) {
    // An empty range returns null at once, with code, left and address untouched.
    if (left == 0) return nullptr;
    return cs_disasm_iter(handle_, &code, &left, &address, insn_) ? insn_ : nullptr;
}

std::string Disassembler::first(std::span<const std::uint8_t> bytes, std::uint64_t address) const {
    if (bytes.empty()) return {};
    cs_insn* insn = nullptr;
    std::string out;
    // A count of 1 stops decoding after the first instruction; when nothing decodes, out stays
    // empty.
    if (cs_disasm(handle_, bytes.data(), bytes.size(), address, 1, &insn) == 1) out = text(insn[0]);
    if (insn) cs_free(insn, 1);
    return out;
}

std::string Disassembler::text(const cs_insn& insn) {
    std::string out = insn.mnemonic;
    // Instructions without operands, such as ret, have an empty op_str, so no trailing space is
    // added.
    if (insn.op_str[0]) out += std::string(" ") + insn.op_str;
    return out;
}

}  // namespace panelhost::emu
