/*
 * Turns the relocation directory into an ascending list of RVAs and patches the words there.
 * parse_relocations walks the directory's blocks through the ImageView and checks each HIGHLOW
 * word against the image size. apply_relocations adds a delta to those words in a buffer the
 * caller passes, which Image fills one page window at a time.
 */
#include "pe/relocations.h"

#include <algorithm>

#include "pe/errors.h"

namespace panelhost::pe::detail {
namespace {

constexpr std::uint64_t kBlockHeaderSize = 8;
constexpr unsigned kTypeAbsolute = 0;
constexpr unsigned kTypeHighLow = 3;

std::string outside(std::uint64_t rva) {
    return "relocation at RVA " + hex(rva) + " lies outside the image";
}

}  // namespace

Result<std::vector<Relocation>> parse_relocations(const ImageView& view, DataDirectory directory) {
    std::vector<Relocation> relocations;
    // A missing or empty directory means an image with no relocations, and that is not an error.
    if (!directory.present() || directory.size == 0) return relocations;
    PE_TRY(const auto bytes, view.bytes(directory.rva, directory.size, "relocation directory"));
    const Reader table(bytes, "relocation directory");

    // Blocks follow each other to the end of the directory: a page RVA, the
    // block size, then 16-bit entries (4 bits type, 12 bits page offset).
    for (std::uint64_t at = 0; at < table.size();) {
        PE_TRY(const auto header, table.bytes(at, kBlockHeaderSize, "relocation block header"));
        const std::uint32_t page = load_u32(header.data());
        const std::uint32_t block_size = load_u32(header.data() + 4);
        // A size below 8 is refused, because at += block_size would otherwise stall at 0 or read
        // part of this header again as the next block.
        if (block_size < kBlockHeaderSize) {
            return fail("relocation block for page RVA " + hex(page) + " has size " +
                        std::to_string(block_size));
        }
        const auto block = table.bytes(at, block_size, "relocation block");
        if (!block) {
            return fail("relocation block for page RVA " + hex(page) + " (size " +
                        std::to_string(block_size) + ") runs past the relocation directory");
        }
        // A trailing odd byte is ignored, and e + 2 <= size keeps each 16-bit read inside the
        // block: a block of size 13 gives entries at 8 and 10.
        for (std::uint64_t e = kBlockHeaderSize; e + 2 <= block->size(); e += 2) {
            const std::uint16_t entry = load_u16(block->data() + e);
            const unsigned type = entry >> 12;
            // The sum is kept in 64 bits, so a page near 2^32 plus an offset up to 0xfff keeps its
            // true value for the bound check below.
            const std::uint64_t rva = std::uint64_t{page} + (entry & 0xfff);
            if (type == kTypeAbsolute) continue;
            if (type != kTypeHighLow) {
                return fail("relocation type " + std::to_string(type) + " at RVA " + hex(rva) +
                            " is not supported");
            }
            // After this check rva + 4 fits within the 32-bit image size, so the cast below loses
            // nothing.
            if (rva + 4 > view.size_of_image()) return fail(outside(rva));
            relocations.push_back({static_cast<std::uint32_t>(rva)});
        }
        at += block_size;
    }
    // Blocks may come in any order, and this sort gives the ascending order that
    // relocation_windows relies on.
    std::ranges::sort(relocations, {}, &Relocation::rva);
    return relocations;
}

Result<void> apply_relocations(std::span<const Relocation> relocations, std::uint32_t first_rva,
                               std::span<std::uint8_t> bytes, std::uint32_t delta) {
    for (const Relocation& r : relocations) {
        const std::uint64_t at = std::uint64_t{r.rva} - first_rva;
        // A relocation below first_rva makes `at` wrap to a huge value; the first test refuses
        // that case on its own.
        if (r.rva < first_rva || at + 4 > bytes.size()) return fail(outside(r.rva));
        std::uint8_t* p = bytes.data() + at;
        // The sum wraps modulo 2^32 and is written back low byte first.
        const std::uint32_t value = load_u32(p) + delta;
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return {};
}

}  // namespace panelhost::pe::detail
