/*
 * Gives bounds-checked reads from a named byte span. bytes returns a subspan, or a truncation
 * error that names what was read, the offset, and the span's size. u16 and u32 go through it, so
 * each fixed-width read gets the same check and message.
 */
#include "pe/reader.h"

#include "pe/errors.h"

namespace panelhost::pe::detail {

Result<std::span<const std::uint8_t>> Reader::bytes(std::uint64_t offset, std::uint64_t size,
                                                    std::string_view what) const {
    // Written so that neither side can wrap, whatever the caller passes.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
        return fail("truncated: " + std::string(what) + " needs " + std::to_string(size) +
                    " bytes at offset " + hex(offset) + ", " + std::string(name_) + " has " +
                    std::to_string(bytes_.size()));
    }
    // Both values are at most bytes_.size() here, so the casts to size_t lose nothing.
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

Result<std::uint16_t> Reader::u16(std::uint64_t offset, std::string_view what) const {
    PE_TRY(const auto b, bytes(offset, 2, what));
    return load_u16(b.data());
}

Result<std::uint32_t> Reader::u32(std::uint64_t offset, std::string_view what) const {
    PE_TRY(const auto b, bytes(offset, 4, what));
    return load_u32(b.data());
}

}  // namespace panelhost::pe::detail
