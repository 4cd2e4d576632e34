/*
 * Reads function symbols from a PE file's COFF symbol table: the header at the offset stored at
 * 0x3c gives the table's offset and record count, the string table follows the records, and each
 * function record in a real section becomes a name and an address. Bytes wraps every read, so
 * anything outside the file reads as zero or an empty name.
 */
#include "debuginfo/coff_symbols.h"

#include <cstring>

#include "debuginfo/debug_info.h"

namespace panelhost::debuginfo {

namespace {

constexpr std::size_t kSymbolSize = 18;
constexpr std::uint16_t kFunctionType = 2;               // DT_FCN, in bits 4-5 of the type
constexpr std::uint8_t kExternal = 2, kStatic = 3;        // storage classes

class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> b) : b_(b) {}
    // Written as n <= size - at so that a large at plus n cannot wrap around.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::uint32_t u32(std::uint64_t at) const {
        return has(at, 4) ? std::uint32_t(b_[at]) | std::uint32_t(b_[at + 1]) << 8 | std::uint32_t(b_[at + 2]) << 16 |
                                std::uint32_t(b_[at + 3]) << 24
                          : 0;
    }
    std::uint16_t u16(std::uint64_t at) const {
        return has(at, 2) ? static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8) : 0;
    }
    std::uint8_t u8(std::uint64_t at) const { return has(at, 1) ? b_[at] : 0; }
    // The text from `at` up to a NUL, at most `most` bytes and not past `end`.
    std::string_view text(std::uint64_t at, std::uint64_t end, std::size_t most) const {
        end = std::min<std::uint64_t>(end, b_.size());
        if (at >= end) return {};
        const char* start = reinterpret_cast<const char*>(b_.data() + at);
        // Scanning most + 1 bytes lets an overlong name show as most + 1 long for the caller to
        // reject; for a short name end - at is 8, so an 8-byte name with no NUL comes back whole.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, most + 1));
        return {start, ::strnlen(start, room)};
    }

private:
    std::span<const std::uint8_t> b_;
};

}  // namespace

std::vector<CoffFunction> coff_functions(std::span<const std::uint8_t> file, const pe::Image& image,
                                         std::size_t most) {
    std::vector<CoffFunction> out;
    const Bytes b(file);
    const std::uint64_t pe = b.u32(0x3c);
    // 24 bytes cover the 4-byte signature and the 20-byte file header, whose fields at 8 and 12
    // are the table offset and symbol count.
    if (!b.has(pe, 24) || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return out;
    const std::uint64_t table = b.u32(pe + 4 + 8), count = b.u32(pe + 4 + 12);
    if (table == 0 || count == 0 || !b.has(table, count * kSymbolSize)) return out;
    const std::uint64_t strings = table + count * kSymbolSize;
    // The string table's first 4 bytes hold its size, those 4 included; without them strings_end
    // equals strings and every long name reads empty.
    const std::uint64_t strings_end = strings + (b.has(strings, 4) ? b.u32(strings) : 0);
    const auto& sections = image.sections();
    for (std::uint64_t i = 0; i < count && out.size() < most; ++i) {
        const std::uint64_t at = table + i * kSymbolSize;
        const std::uint32_t value = b.u32(at + 8);
        const auto section = static_cast<std::int16_t>(b.u16(at + 12));
        const std::uint16_t type = b.u16(at + 14);
        const std::uint8_t storage = b.u8(at + 16);
        const std::uint8_t aux = b.u8(at + 17);
        const std::uint64_t this_one = i;
        // Skipped even when the symbol is rejected below, so auxiliary records are never read as
        // symbols.
        i += aux;   // the auxiliary records that follow it
        // For type 0x20, (0x20 >> 4) & 3 is 2: a function.
        if (((type >> 4) & 3) != kFunctionType || (storage != kExternal && storage != kStatic)) continue;
        // Section numbers are 1-based; 0 and the negative special values name no section.
        if (section < 1 || static_cast<std::size_t>(section) > sections.size()) continue;
        const pe::Section& s = sections[static_cast<std::size_t>(section) - 1];
        if (value >= s.extent()) continue;
        // A short name fills the first 8 bytes; a long one lies in the string
        // table, the first 4 bytes zero and the next 4 its offset there.
        std::string_view name;
        const std::uint64_t entry = table + this_one * kSymbolSize;
        if (b.u32(entry) == 0) {
            const std::uint32_t offset = b.u32(entry + 4);
            // Offsets below 4 would point into the size field.
            if (offset >= 4) name = b.text(strings + offset, strings_end, kMaxNameBytes);
        } else {
            name = b.text(entry, entry + 8, 8);
        }
        // A long name over kMaxNameBytes arrives from text one byte too long and is dropped here.
        if (name.empty() || name.size() > kMaxNameBytes) continue;
        out.push_back({std::string(name), s.rva + value});
    }
    return out;
}

std::string_view undecorated(std::string_view symbol) {
    // Removes one underscore only: "_DllEntry@12" becomes "DllEntry@12".
    if (symbol.starts_with('_')) symbol.remove_prefix(1);
    return symbol;
}

}  // namespace panelhost::debuginfo
