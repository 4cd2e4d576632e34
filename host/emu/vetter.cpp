#include "emu/vetter.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>
#include <fmt/format.h>

#include <cstring>

namespace panelhost::emu {

namespace {

// Watched instructions (rdtsc, aligned SSE accesses) the vetter keeps; a
// module needing more is refused rather than left unchecked.
constexpr std::size_t kMaxSites = 65536;
constexpr std::uint64_t kTicksPerInstruction = 4;

int unicorn_register(unsigned capstone_register) {
    switch (capstone_register) {
    case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_EDI: return UC_X86_REG_EDI;
    case X86_REG_EBP: return UC_X86_REG_EBP;
    case X86_REG_ESP: return UC_X86_REG_ESP;
    default: return -1;
    }
}

bool control_or_debug(unsigned reg) {
    return (reg >= X86_REG_CR0 && reg <= X86_REG_CR15) || (reg >= X86_REG_DR0 && reg <= X86_REG_DR15);
}

// Instructions that only the kernel may run, or that enter it.
bool privileged(const cs_insn& insn) {
    switch (insn.id) {
    case X86_INS_IN: case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
    case X86_INS_OUT: case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
    case X86_INS_HLT: case X86_INS_CLI: case X86_INS_STI:
    case X86_INS_RDMSR: case X86_INS_WRMSR: case X86_INS_RDPMC:
    case X86_INS_SYSCALL: case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSRET:
    case X86_INS_LGDT: case X86_INS_LIDT: case X86_INS_LLDT: case X86_INS_LTR: case X86_INS_LMSW:
    case X86_INS_CLTS: case X86_INS_INVD: case X86_INS_WBINVD: case X86_INS_INVLPG:
        return true;
    case X86_INS_INT:
        // int 0x2e: the Windows kernel's system-call gate.
        return insn.detail->x86.op_count == 1 && insn.detail->x86.operands[0].type == X86_OP_IMM &&
               insn.detail->x86.operands[0].imm == 0x2e;
    default: break;
    }
    for (std::uint8_t g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == X86_GRP_PRIVILEGE) return true;
    const cs_x86& x86 = insn.detail->x86;
    for (std::uint8_t i = 0; i < x86.op_count; ++i)
        if (x86.operands[i].type == X86_OP_REG && control_or_debug(x86.operands[i].reg)) return true;
    return false;
}

// A legacy-encoded SSE instruction with a 16-byte memory operand faults on
// Windows unless the address is a multiple of 16; the few unaligned forms
// do not.
const cs_x86_op* aligned_memory_operand(const cs_insn& insn) {
    switch (insn.id) {
    case X86_INS_MOVUPS: case X86_INS_MOVUPD: case X86_INS_MOVDQU: case X86_INS_LDDQU:
    case X86_INS_PCMPESTRI: case X86_INS_PCMPESTRM: case X86_INS_PCMPISTRI: case X86_INS_PCMPISTRM:
        return nullptr;
    default: break;
    }
    for (std::uint8_t g = 0; g < insn.detail->groups_count; ++g)
        if (insn.detail->groups[g] == X86_GRP_AVX || insn.detail->groups[g] == X86_GRP_AVX2 ||
            insn.detail->groups[g] == X86_GRP_AVX512)
            return nullptr;
    const cs_x86& x86 = insn.detail->x86;
    const bool fx = insn.id == X86_INS_FXSAVE || insn.id == X86_INS_FXRSTOR;
    bool xmm = false;
    const cs_x86_op* memory = nullptr;
    for (std::uint8_t i = 0; i < x86.op_count; ++i) {
        const cs_x86_op& op = x86.operands[i];
        if (op.type == X86_OP_REG && op.reg >= X86_REG_XMM0 && op.reg <= X86_REG_XMM7) xmm = true;
        if (op.type == X86_OP_MEM && (op.size == 16 || fx)) memory = &op;
    }
    return (xmm || fx) ? memory : nullptr;
}

// The site an instruction needs, if any.
std::optional<Site> site_of(const cs_insn& insn) {
    std::optional<Site> site;
    if (insn.id == X86_INS_RDTSC || insn.id == X86_INS_RDTSCP) {
        site.emplace();
        site->kind = insn.id == X86_INS_RDTSC ? Site::Kind::time_stamp : Site::Kind::time_stamp_and_id;
    } else if (const cs_x86_op* op = aligned_memory_operand(insn)) {
        const int base = op->mem.base == X86_REG_INVALID ? 0 : unicorn_register(op->mem.base);
        const int index = op->mem.index == X86_REG_INVALID ? 0 : unicorn_register(op->mem.index);
        if (base < 0 || index < 0) return std::nullopt;
        site = Site{.kind = Site::Kind::aligned, .base = base, .index = index,
                    .scale = static_cast<std::uint32_t>(op->mem.scale),
                    .displacement = static_cast<std::int32_t>(op->mem.disp)};
    }
    if (site) {
        site->length = static_cast<std::uint8_t>(insn.size);
        site->text = Disassembler::text(insn);
    }
    return site;
}

}  // namespace

Result<std::unique_ptr<Vetter>> Vetter::create() {
    auto disassembler = Disassembler::open();
    if (!disassembler) return std::unexpected(disassembler.error());
    std::unique_ptr<Vetter> v(new Vetter(std::move(*disassembler)));
    v->site_pages_.assign(std::size_t{1} << 20, false);
    return v;
}

std::optional<Refusal> Vetter::vet(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* code = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = address;
    std::vector<std::pair<std::uint32_t, Site>> found;
    std::optional<Refusal> refused;
    while (const cs_insn* insn = disassembler_.next(code, left, at)) {
        const auto pc = static_cast<std::uint32_t>(insn->address);
        if (privileged(*insn)) {
            refused = Refusal{.kind = FaultKind::privileged_instruction, .pc = pc, .detail = Disassembler::text(*insn)};
            break;
        }
        if (auto site = site_of(*insn)) found.emplace_back(pc, std::move(*site));
    }
    if (refused) return refused;
    if (sites_.size() + found.size() > kMaxSites)
        return Refusal{.kind = FaultKind::engine, .pc = address,
                       .detail = fmt::format("more than {} time-stamp and aligned SSE instructions to watch", kMaxSites)};
    for (auto& [pc, site] : found) {
        site_pages_[pc / kVetPageSize] = true;
        sites_[pc] = std::move(site);
    }
    blocks_[address] = static_cast<std::uint32_t>(bytes.size());
    cache_[cache_slot(address)] = {address, static_cast<std::uint32_t>(bytes.size())};
    const std::uint64_t end = std::uint64_t{address} + bytes.size();
    for (std::uint64_t page = address / kVetPageSize; page * kVetPageSize < end; ++page)
        block_pages_[static_cast<std::uint32_t>(page)].push_back(address);
    return std::nullopt;
}

void Vetter::forget(std::uint32_t address, std::uint64_t size) {
    if (block_pages_.empty() || size == 0) return;
    const std::uint64_t end = std::uint64_t{address} + size;
    for (std::uint64_t page = address / kVetPageSize; page * kVetPageSize < end; ++page) {
        auto it = block_pages_.find(static_cast<std::uint32_t>(page));
        if (it == block_pages_.end()) continue;
        auto& blocks = it->second;
        std::erase_if(blocks, [&](std::uint32_t start) {
            auto v = blocks_.find(start);
            if (v == blocks_.end()) return true;   // dropped through another page
            const std::uint64_t block_end = std::uint64_t{start} + v->second;
            if (block_end <= address || start >= end) return false;
            for (std::uint64_t pc = start; pc < block_end; ++pc) sites_.erase(static_cast<std::uint32_t>(pc));
            if (CachedBlock& slot = cache_[cache_slot(start)]; slot.address == start) slot = {};
            blocks_.erase(v);
            return true;
        });
        if (blocks.empty()) block_pages_.erase(it);
    }
}

std::string Vetter::disassemble(std::span<const std::uint8_t> bytes, std::uint32_t address) const {
    return disassembler_.first(bytes, address);
}

std::uint32_t effective_address(const Site& site, std::uint32_t base, std::uint32_t index) {
    return base + index * site.scale + static_cast<std::uint32_t>(site.displacement);
}

std::uint64_t time_stamp(std::uint64_t instructions) { return instructions * kTicksPerInstruction; }

CpuidAnswer cpuid(std::uint32_t leaf) {
    CpuidAnswer a;
    if (leaf == 0) {
        a.eax = 1;
        std::memcpy(&a.ebx, "Pane", 4);
        std::memcpy(&a.edx, "lhos", 4);
        std::memcpy(&a.ecx, "tX86", 4);
    } else if (leaf == 1) {
        a.eax = 0x00000633;   // family 6, model 3, stepping 3
        a.edx = (1u << 0) | (1u << 4) | (1u << 8) | (1u << 15) | (1u << 23) | (1u << 24) | (1u << 25) | (1u << 26);
    } else if (leaf == 0x80000000u) {
        a.eax = 0x80000000u;
    }
    return a;
}

}  // namespace panelhost::emu
