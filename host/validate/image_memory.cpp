/*
 * Serves reads of the module's image as it would lie at its preferred base, built only from the
 * file's pieces. contains bounds guest addresses by the base and the header's image size; byte_at
 * finds a byte by binary search over the pieces, and copy, read and c_string all go through it;
 * the section queries turn an address into an RVA and ask the image.
 */
#include "validate/image_memory.h"

#include <fmt/format.h>

#include <algorithm>

namespace panelhost::validate {


ImageMemory::ImageMemory(const pe::Image& image)
    : image_(image), base_(image.image_base()), pieces_(image.file_pieces()) {}

bool ImageMemory::contains(std::uint32_t va, std::uint64_t size) const {
    if (va < base_) return false;
    // Widened to 64 bits so offset plus size cannot wrap: base 0x10000000, va 0x10000FF8, size 8
    // passes only when the image size is at least 0x1000.
    const std::uint64_t offset = std::uint64_t(va) - base_;
    return offset + size <= image_.size_of_image();
}

std::uint8_t ImageMemory::byte_at(std::uint64_t rva) const {
    // The last piece starting at or before rva.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), rva,
                               [](std::uint64_t r, const pe::Image::Piece& p) { return r < p.rva; });
    // An RVA before the first piece, or past the bytes its piece holds, reads as zero.
    if (it == pieces_.begin()) return 0;
    --it;
    const std::uint64_t at = rva - it->rva;
    return at < it->bytes.size() ? it->bytes[at] : 0;
}

void ImageMemory::copy(std::uint64_t rva, std::uint8_t* out, std::size_t size) const {
    for (std::size_t i = 0; i < size; ++i) out[i] = byte_at(rva + i);
}

std::optional<std::string> ImageMemory::c_string(std::uint32_t va, std::size_t max) const {
    std::string out;
    // The bound is inclusive, so up to max characters plus the terminator are read; a longer
    // string yields empty.
    for (std::size_t i = 0; i <= max; ++i) {
        const std::uint64_t at = std::uint64_t(va) + i;
        // Checked before the narrowing cast, so an address past 0xFFFFFFFF cannot wrap to a low
        // one.
        if (at > 0xFFFFFFFFu || !contains(static_cast<std::uint32_t>(at), 1)) return std::nullopt;
        const char c = static_cast<char>(byte_at(at - base_));
        if (c == '\0') return out;
        out.push_back(c);
    }
    return std::nullopt;
}

const pe::Section* ImageMemory::section_at(std::uint32_t va) const {
    if (va < base_) return nullptr;
    return image_.section_at(std::uint64_t(va) - base_);
}

bool ImageMemory::in_code(std::uint32_t va) const {
    const pe::Section* s = section_at(va);
    return s != nullptr && s->executable();
}

bool ImageMemory::in_writable(std::uint32_t va) const {
    const pe::Section* s = section_at(va);
    return s != nullptr && s->writable();
}

std::string ImageMemory::describe(std::uint32_t va) const {
    const pe::Section* s = section_at(va);
    if (s != nullptr) return fmt::format("{:#x} ({})", va, s->name);
    if (contains(va, 1)) return fmt::format("{:#x} (headers)", va);
    return fmt::format("{:#x} (outside the image)", va);
}

}  // namespace panelhost::validate
