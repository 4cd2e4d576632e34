#include "gdb/host_image.h"

#include <algorithm>
#include <array>

namespace panelhost::gdb {

namespace {

// Little-endian bytes appended to a buffer.
class Bytes {
public:
    std::vector<std::uint8_t> data;

    std::uint32_t size() const { return static_cast<std::uint32_t>(data.size()); }
    void u8(std::uint8_t v) { data.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void uleb(std::uint32_t v) {
        do {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            u8(v ? b | 0x80 : b);
        } while (v);
    }
    void bytes(std::span<const std::uint8_t> b) { data.insert(data.end(), b.begin(), b.end()); }
    void text(std::string_view s) {
        data.insert(data.end(), s.begin(), s.end());
        u8(0);
    }
    void align(std::uint32_t to, std::uint8_t fill = 0) {
        while (data.size() % to) u8(fill);
    }
    void put32(std::uint32_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) data[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

// DWARF's numbers for the i386 registers used here.
constexpr std::uint8_t kDwarfEsp = 4, kDwarfEip = 8;
constexpr std::uint8_t kCfaDefCfa = 0x0c, kCfaOffset = 0x80, kCfaUndefined = 0x07, kCfaNop = 0x00;

// A .debug_frame entry: its length field, then `body`, padded with
// DW_CFA_nop to a multiple of four bytes.
void entry(Bytes& out, const Bytes& body) {
    const std::uint32_t padded = (body.size() + 3) & ~3u;
    out.u32(padded);
    out.bytes(body.data);
    while (out.size() % 4) out.u8(kCfaNop);
}

std::vector<std::uint8_t> debug_frame(const HostCode& code) {
    Bytes frame;
    // The CIE: a frame's CFA is ESP + 4 and its return address lies just
    // below it, on top of the stack (what a `ret` pops).
    Bytes cie;
    cie.u32(0xffffffff);   // CIE id
    cie.u8(1);             // version
    cie.u8(0);             // no augmentation
    cie.uleb(1);           // code alignment
    cie.u8(0x7c);          // data alignment: -4 (SLEB128)
    cie.u8(kDwarfEip);     // return address column
    cie.u8(kCfaDefCfa);
    cie.uleb(kDwarfEsp);
    cie.uleb(4);
    cie.u8(kCfaOffset | kDwarfEip);
    cie.uleb(1);           // at CFA - 4
    entry(frame, cie);
    const std::uint32_t end = code.address + static_cast<std::uint32_t>(code.bytes.size());
    auto fde = [&](std::uint32_t begin, std::uint32_t size, bool outermost) {
        Bytes body;
        body.u32(0);   // the CIE, at offset 0
        body.u32(begin);
        body.u32(size);
        if (outermost) {
            // No return address: unwinding ends here.
            body.u8(kCfaUndefined);
            body.uleb(kDwarfEip);
        }
        entry(frame, body);
    };
    if (code.returns > code.address) fde(code.address, code.returns - code.address, false);
    if (code.returns < end) fde(code.returns, end - code.returns, true);
    return std::move(frame.data);
}

}  // namespace

std::vector<std::uint8_t> host_image(const HostCode& code) {
    constexpr std::uint32_t kEhdr = 52, kPhdr = 32, kShdr = 40, kSym = 16, kTextOffset = 0x1000;
    const std::uint32_t text_size = static_cast<std::uint32_t>(code.bytes.size());

    // The string tables and the symbols.
    Bytes strtab, symtab;
    strtab.u8(0);
    symtab.data.resize(kSym);   // symbol 0: none
    for (const HostSymbol& s : code.symbols) {
        std::string name = s.name;
        std::erase(name, '\0');
        symtab.u32(strtab.size());
        strtab.text(name);
        symtab.u32(s.address);
        symtab.u32(s.size);
        symtab.u8(0x12);   // global function
        symtab.u8(0);
        symtab.u16(1);     // in .text
    }
    const std::vector<std::uint8_t> frame = debug_frame(code);
    Bytes shstrtab;
    shstrtab.u8(0);
    const char* const names[] = {".text", ".debug_frame", ".symtab", ".strtab", ".shstrtab"};
    std::array<std::uint32_t, 5> name_at{};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        name_at[i] = shstrtab.size();
        shstrtab.text(names[i]);
    }

    Bytes out;
    // ELF header: 32-bit, little-endian, a shared object for the i386.
    const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.bytes(ident);
    out.u16(3);        // ET_DYN
    out.u16(3);        // EM_386
    out.u32(1);        // version
    out.u32(0);        // entry
    out.u32(kEhdr);    // program headers
    const std::uint32_t shoff_at = out.size();
    out.u32(0);        // section headers: filled in below
    out.u32(0);        // flags
    out.u16(kEhdr);
    out.u16(kPhdr);
    out.u16(1);
    out.u16(kShdr);
    out.u16(6);        // sections
    out.u16(5);        // .shstrtab
    // The one loadable segment: the page, read and execute.
    out.u32(1);        // PT_LOAD
    out.u32(kTextOffset);
    out.u32(code.address);
    out.u32(code.address);
    out.u32(text_size);
    out.u32(text_size);
    out.u32(5);        // R + X
    out.u32(0x1000);

    out.data.resize(kTextOffset);
    out.bytes(code.bytes);
    struct Placed {
        std::uint32_t offset, size;
    };
    auto place = [&](std::span<const std::uint8_t> bytes) {
        out.align(4);
        Placed p{out.size(), static_cast<std::uint32_t>(bytes.size())};
        out.bytes(bytes);
        return p;
    };
    const Placed frame_at = place(frame), sym_at = place(symtab.data), str_at = place(strtab.data),
                 shstr_at = place(shstrtab.data);

    out.align(4);
    out.put32(shoff_at, out.size());
    auto section = [&](std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t address, Placed at,
                       std::uint32_t link, std::uint32_t info, std::uint32_t align, std::uint32_t entsize) {
        for (std::uint32_t v : {name, type, flags, address, at.offset, at.size, link, info, align, entsize}) out.u32(v);
    };
    section(0, 0, 0, 0, {0, 0}, 0, 0, 0, 0);
    section(name_at[0], 1, 6, code.address, {kTextOffset, text_size}, 0, 0, 16, 0);   // PROGBITS, alloc + exec
    section(name_at[1], 1, 0, 0, frame_at, 0, 0, 4, 0);
    section(name_at[2], 2, 0, 0, sym_at, 4, 1, 4, kSym);   // SYMTAB: names in section 4, all global
    section(name_at[3], 3, 0, 0, str_at, 0, 0, 1, 0);
    section(name_at[4], 3, 0, 0, shstr_at, 0, 0, 1, 0);
    return std::move(out.data);
}

}  // namespace panelhost::gdb
