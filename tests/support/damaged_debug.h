// Damaged copies of a module's debug copy, derived from a built one: each
// breaks the DWARF in one known way that once crashed, hung or exhausted
// the reader (or would have). The coverage tests run them as fixtures and
// the fuzzer starts from them. Made at build time from the current build,
// so they follow the build's layout instead of committed offsets.
//
// The DWARF is walked here with a small reader of its own (the forms GCC
// writes), not with the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/pe_bytes.h"

namespace damaged_debug {

using pe_bytes::Bytes;

struct Copy {
    std::string name;   // a file-name-safe word: "rnglists_zeroed"
    Bytes bytes;
};

namespace detail {

using pe_bytes::get_u16;
using pe_bytes::get_u32;
using pe_bytes::put_u32;

// A section of the file: where its header and its bytes lie.
struct Section {
    std::size_t header = 0;        // file offset of its 40-byte header
    std::uint32_t offset = 0;      // PointerToRawData
    std::uint32_t size = 0;        // SizeOfRawData
};

// The section named `name`; a long name ("/4") is looked up in the COFF
// string table, as the GNU tools write debug sections.
inline std::optional<Section> find_section(const Bytes& b, std::string_view name) {
    const pe_bytes::Layout layout(b);
    const std::uint32_t symbols = get_u32(b, layout.coff + 8), symbol_count = get_u32(b, layout.coff + 12);
    const std::size_t strings = std::size_t{symbols} + std::size_t{symbol_count} * 18;
    for (std::size_t i = 0; i < layout.section_count; ++i) {
        const std::size_t at = layout.section_header(i);
        std::string stored(reinterpret_cast<const char*>(&b.at(at)), 8);
        stored = stored.substr(0, stored.find('\0'));
        if (stored.starts_with("/") && symbols != 0) {
            const std::size_t from = strings + std::stoul(stored.substr(1));
            std::size_t end = from;
            while (end < b.size() && b[end] != 0) ++end;
            stored.assign(reinterpret_cast<const char*>(&b.at(from)), end - from);
        }
        // The virtual size: the raw size is padded to the file alignment.
        if (stored == name) return Section{at, get_u32(b, at + 20), get_u32(b, at + 8)};
    }
    return std::nullopt;
}

inline Section section(const Bytes& b, std::string_view name) {
    auto s = find_section(b, name);
    if (!s) throw std::runtime_error("the debug copy has no " + std::string(name) + " section");
    return *s;
}

inline std::uint64_t uleb(const Bytes& b, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = b.at(at++);
        if (shift < 64) value |= std::uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
}

struct Attribute {
    std::uint64_t name = 0, form = 0;
};
struct Abbrev {
    bool children = false;
    std::vector<Attribute> attributes;
};

// One unit's abbreviations, by code.
inline std::vector<std::pair<std::uint64_t, Abbrev>> abbrevs(const Bytes& b, std::size_t at) {
    std::vector<std::pair<std::uint64_t, Abbrev>> out;
    while (true) {
        const std::uint64_t code = uleb(b, at);
        if (code == 0) return out;
        Abbrev a;
        uleb(b, at);   // the tag
        a.children = b.at(at++) != 0;
        while (true) {
            Attribute attr{uleb(b, at), uleb(b, at)};
            if (attr.name == 0 && attr.form == 0) break;
            if (attr.form == 0x21) uleb(b, at);   // DW_FORM_implicit_const: its value lives here
            a.attributes.push_back(attr);
        }
        out.emplace_back(code, std::move(a));
    }
}

// Skips an attribute value of `form` (32-bit DWARF).
inline void skip_form(const Bytes& b, std::size_t& at, std::uint64_t form, unsigned address_size) {
    switch (form) {
    case 0x01: at += address_size; break;                               // addr
    case 0x0a: at += 1 + b.at(at); break;                               // block1
    case 0x03: at += 2 + get_u16(b, at); break;                         // block2
    case 0x04: at += 4 + get_u32(b, at); break;                         // block4
    case 0x09: case 0x18: { std::uint64_t n = uleb(b, at); at += n; break; }   // block, exprloc
    case 0x0b: case 0x11: case 0x0c: case 0x25: case 0x29: at += 1; break;    // data1 ref1 flag strx1 addrx1
    case 0x05: case 0x12: case 0x26: case 0x2a: at += 2; break;        // data2 ref2 strx2 addrx2
    case 0x27: case 0x2b: at += 3; break;                               // strx3 addrx3
    case 0x06: case 0x13: case 0x0e: case 0x1f: case 0x17: case 0x10:   // data4 ref4 strp line_strp sec_offset ref_addr
    case 0x28: case 0x2c: case 0x1d: case 0x1c:                         // strx4 addrx4 strp_sup ref_sup4
        at += 4; break;
    case 0x07: case 0x14: case 0x20: case 0x24: at += 8; break;        // data8 ref8 ref_sig8 ref_sup8
    case 0x1e: at += 16; break;                                         // data16
    case 0x0d: case 0x0f: case 0x15: case 0x1a: case 0x1b: case 0x22: case 0x23:   // sdata udata ref_udata strx addrx loclistx rnglistx
        uleb(b, at); break;
    case 0x08: while (b.at(at++) != 0) {} break;                        // string
    case 0x19: case 0x21: break;                                        // flag_present, implicit_const
    default: throw std::runtime_error("a DWARF form this walker does not know: " + std::to_string(form));
    }
}

// Where a DIE holds an attribute value: the DIE's offset in .debug_info,
// its unit's, and the value's file offset.
struct Found {
    std::uint32_t die = 0, unit = 0;
    std::size_t value = 0;
    std::uint64_t form = 0;
};

// Walks every DIE of .debug_info; `visit(found)` for each attribute
// `name`, until it returns true.
inline std::optional<Found> find_attribute(const Bytes& b, std::uint64_t name,
                                           const std::function<bool(const Found&)>& accept) {
    const Section info = section(b, ".debug_info"), abbrev = section(b, ".debug_abbrev");
    std::size_t unit = 0;
    while (unit + 11 < info.size) {
        const std::size_t base = info.offset + unit;
        const std::uint32_t length = get_u32(b, base);
        const unsigned version = get_u16(b, base + 4);
        std::size_t at = base + 6;
        std::uint32_t abbrev_offset = 0;
        unsigned address_size = 4;
        if (version >= 5) {
            at += 1;   // the unit type
            address_size = b.at(at++);
            abbrev_offset = get_u32(b, at);
            at += 4;
        } else {
            abbrev_offset = get_u32(b, at);
            at += 4;
            address_size = b.at(at++);
        }
        const auto table = abbrevs(b, abbrev.offset + abbrev_offset);
        const std::size_t end = base + 4 + length;
        while (at < end) {
            const std::uint32_t die = static_cast<std::uint32_t>(at - info.offset);
            const std::uint64_t code = uleb(b, at);
            if (code == 0) continue;   // the end of a list of children
            const Abbrev* a = nullptr;
            for (const auto& [c, entry] : table)
                if (c == code) a = &entry;
            if (!a) throw std::runtime_error("a DIE with an unknown abbreviation");
            for (const Attribute& attr : a->attributes) {
                Found found{die, static_cast<std::uint32_t>(unit), at, attr.form};
                if (attr.name == name && accept(found)) return found;
                skip_form(b, at, attr.form, address_size);
            }
        }
        unit += 4 + std::size_t{length};
    }
    return std::nullopt;
}

// The unit's first DIE: after its header (11 bytes in DWARF 4, 12 in 5).
inline std::uint32_t unit_die(const Bytes& b, std::uint32_t unit) {
    const Section info = section(b, ".debug_info");
    return unit + (get_u16(b, info.offset + unit + 4) >= 5 ? 12 : 11);
}

// Makes the section at `s` `grow` bytes longer (its bytes shifted in after
// its current end), moving every later section and the symbol table along,
// in the file and in memory. Returns the file offset of the new bytes.
inline std::size_t grow_section(Bytes& b, const Section& s, std::uint32_t grow) {
    const pe_bytes::Layout layout(b);
    const std::uint32_t file_align = get_u32(b, layout.opt + 36), section_align = get_u32(b, layout.opt + 32);
    const auto round = [](std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; };
    const std::uint32_t raw = get_u32(b, s.header + 16);
    const std::uint32_t new_size = get_u32(b, s.header + 8) + grow;
    const std::uint32_t new_raw = round(new_size, file_align);
    const std::uint32_t file_shift = new_raw - raw;
    const std::uint32_t old_virtual = round(get_u32(b, s.header + 8), section_align);
    const std::uint32_t memory_shift = round(new_size, section_align) - old_virtual;
    const std::size_t insert_at = s.offset + raw;
    const std::uint32_t va = get_u32(b, s.header + 12);
    for (std::size_t i = 0; i < layout.section_count; ++i) {
        const std::size_t h = layout.section_header(i);
        if (get_u32(b, h + 20) >= insert_at && get_u32(b, h + 20) != 0) put_u32(b, h + 20, get_u32(b, h + 20) + file_shift);
        if (get_u32(b, h + 12) > va) put_u32(b, h + 12, get_u32(b, h + 12) + memory_shift);
    }
    if (get_u32(b, layout.coff + 8) >= insert_at) put_u32(b, layout.coff + 8, get_u32(b, layout.coff + 8) + file_shift);
    put_u32(b, layout.opt + 56, get_u32(b, layout.opt + 56) + memory_shift);   // SizeOfImage
    put_u32(b, s.header + 8, new_size);
    put_u32(b, s.header + 16, new_raw);
    const std::size_t data_end = s.offset + get_u32(b, s.header + 8) - grow;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_at), file_shift, 0);
    // The new bytes follow the old ones (the padding that was there moves behind them).
    std::rotate(b.begin() + static_cast<std::ptrdiff_t>(data_end),
                b.begin() + static_cast<std::ptrdiff_t>(insert_at),
                b.begin() + static_cast<std::ptrdiff_t>(insert_at + file_shift));
    return data_end;
}

}  // namespace detail

// Each damaged copy of `debug` (a module's debug copy with DWARF 4 or 5 as
// GCC writes it). A copy that cannot be made from this one (it has no
// .debug_rnglists, say) is an error, or with `skip_missing` left out.
inline std::vector<Copy> damaged_copies(const Bytes& debug, bool skip_missing = false) {
    using namespace detail;
    std::vector<Copy> out;
    const auto each = [&](const std::function<void()>& make) {
        try {
            make();
        } catch (const std::exception&) {
            if (!skip_missing) throw;
        }
    };

    // .debug_rnglists all zero: libdwarf frees one list twice on its first
    // unit header.
    each([&] {
        Bytes b = debug;
        const Section s = section(b, ".debug_rnglists");
        std::fill(b.begin() + s.offset, b.begin() + s.offset + s.size, 0);
        out.push_back({"rnglists_zeroed", std::move(b)});
    });
    // One bit flipped in the length of a .debug_rnglists unit (the third,
    // or the last when there are fewer): libdwarf then loops for ever, or
    // crashes, as what it reads past the unit happens to be.
    each([&] {
        Bytes b = debug;
        const Section s = section(b, ".debug_rnglists");
        std::vector<std::uint32_t> units;
        for (std::uint32_t at = 0; at + 4 <= s.size && units.size() < 3; at += 4 + get_u32(b, s.offset + at))
            units.push_back(at);
        if (units.empty()) throw std::runtime_error("an empty .debug_rnglists");
        b.at(s.offset + units.back()) ^= 1;
        out.push_back({"rnglists_length_flip", std::move(b)});
    });
    // A DIE whose DW_AT_sibling points at itself, and one whose sibling
    // lies before it (at its unit's first DIE): walking siblings never ends.
    for (const bool self : {true, false}) each([&] {
        Bytes b = debug;
        auto found = find_attribute(b, 0x01 /* DW_AT_sibling */, [](const Found& f) { return f.form == 0x13; });
        if (!found) throw std::runtime_error("no DW_AT_sibling of form ref4");
        put_u32(b, found->value, (self ? found->die : unit_die(b, found->unit)) - found->unit);
        out.push_back({self ? "sibling_self" : "sibling_back", std::move(b)});
    });
    // The first unit's line table swapped for one of 5 MiB of one-byte
    // rows (special opcodes), appended to .debug_line.
    each([&] {
        Bytes b = debug;
        const Section line = section(b, ".debug_line");
        const auto is_offset = [](const Found& f) { return f.form == 0x17; };   // DW_FORM_sec_offset
        auto stmt = find_attribute(b, 0x10 /* DW_AT_stmt_list */, is_offset);
        if (!stmt) throw std::runtime_error("no DW_AT_stmt_list");
        const std::size_t unit = line.offset + get_u32(b, stmt->value);
        const unsigned version = get_u16(b, unit + 4);
        const std::size_t header_length_at = unit + (version >= 5 ? 8 : 6);
        const std::size_t program = header_length_at + 4 + get_u32(b, header_length_at);
        const std::size_t line_base_at = header_length_at + 4 + (version >= 4 ? 3 : 2);
        const int line_base = static_cast<std::int8_t>(b.at(line_base_at));
        const unsigned opcode_base = b.at(line_base_at + 2);
        // Line + 1, address + 0: one row per byte.
        const auto row = static_cast<std::uint8_t>((1 - line_base) + static_cast<int>(opcode_base));
        Bytes unit_bytes(b.begin() + static_cast<std::ptrdiff_t>(unit), b.begin() + static_cast<std::ptrdiff_t>(program));
        const std::uint32_t start = get_u32(b, pe_bytes::Layout(b).opt + 28) + get_u32(b, section(b, ".text").header + 12);
        const std::uint8_t set_address[] = {0x00, 0x05, 0x02};   // DW_LNE_set_address, 4 bytes
        unit_bytes.insert(unit_bytes.end(), std::begin(set_address), std::end(set_address));
        for (int i = 0; i < 4; ++i) unit_bytes.push_back(static_cast<std::uint8_t>(start >> (8 * i)));
        unit_bytes.insert(unit_bytes.end(), std::size_t{5} << 20, row);
        const std::uint8_t end_sequence[] = {0x00, 0x01, 0x01};
        unit_bytes.insert(unit_bytes.end(), std::begin(end_sequence), std::end(end_sequence));
        put_u32(unit_bytes, 0, static_cast<std::uint32_t>(unit_bytes.size() - 4));
        const std::size_t at = grow_section(b, line, static_cast<std::uint32_t>(unit_bytes.size()));
        std::copy(unit_bytes.begin(), unit_bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        stmt = find_attribute(b, 0x10, is_offset);   // .debug_info may have moved
        put_u32(b, stmt->value, line.size);
        out.push_back({"line_rows_5mib", std::move(b)});
    });
    return out;
}

}  // namespace damaged_debug
