/*
 * Decodes a headerless device-independent bitmap into RGB pixels plus a per-pixel mask of pure
 * black. Header fields are read at fixed offsets once the 40-byte minimum is known. They are then
 * checked in order (header size, dimensions, pixel allowance, planes, compression, bit depth), so
 * nothing is allocated until the palette and pixel data are both known to fit in the buffer. Rows
 * are copied into top-down order, with each palette index resolved and checked per pixel.
 */
#include "render/dib.h"

#include <fmt/format.h>

#include <cstdlib>

namespace panelhost::render {
namespace {

constexpr std::uint64_t kInfoHeaderSize = 40;

// Little-endian reads at offsets the caller has already checked.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
           std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) {
    // Width and height are signed in the header; a negative height marks a top-down bitmap.
    return static_cast<std::int32_t>(u32(b, at));
}

Error fail(std::string message) { return Error{ErrorKind::malformed, std::move(message)}; }
Error unsupported(std::string message) { return Error{ErrorKind::unsupported, std::move(message)}; }
Error beyond_limit(std::string message) { return Error{ErrorKind::limit, std::move(message)}; }

}  // namespace

Result<Bitmap> decode_dib(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    const std::uint64_t size = bytes.size();
    if (size < kInfoHeaderSize)
        return std::unexpected(fail(fmt::format("truncated header: {} bytes, the information header needs {}", size, kInfoHeaderSize)));

    const std::uint32_t header_size = u32(bytes, 0);
    const std::int64_t width = i32(bytes, 4);
    const std::int64_t height = i32(bytes, 8);
    const std::uint16_t planes = u16(bytes, 12);
    const std::uint16_t bit_count = u16(bytes, 14);
    const std::uint32_t compression = u32(bytes, 16);
    const std::uint32_t colours_used = u32(bytes, 32);

    if (header_size != kInfoHeaderSize)
        return std::unexpected(fail(fmt::format("information header of {} bytes, expected {}", header_size, kInfoHeaderSize)));
    // Because both sides are bounded here, the later products w * bit_count and stride * h stay
    // far below 64-bit overflow.
    if (width <= 0 || height == 0 || width > kMaxBitmapSide || std::llabs(height) > kMaxBitmapSide)
        return std::unexpected(fail(fmt::format("impossible dimensions {} x {} (each side 1 to {})", width, height, kMaxBitmapSide)));
    // Checked before any allocation, so a huge declared size fails without memory being reserved.
    if (std::uint64_t(width) * std::uint64_t(std::llabs(height)) > max_pixels)
        return std::unexpected(beyond_limit(fmt::format("{} x {} pixels, more than the {} the module has left of its decoding allowance", width, std::llabs(height), max_pixels)));
    if (planes != 1)
        return std::unexpected(fail(fmt::format("{} planes, expected 1", planes)));
    if (compression != 0)
        return std::unexpected(unsupported(fmt::format("compression type {} not supported, only uncompressed (0)", compression)));
    if (bit_count != 8 && bit_count != 24)
        return std::unexpected(unsupported(fmt::format("{} bits per pixel not supported, only 8 or 24", bit_count)));

    // 8 bpp: biClrUsed entries, 0 meaning all 256. 24 bpp: an optional
    // palette (biClrUsed entries) that the pixels do not use.
    std::uint64_t palette_entries = colours_used;
    if (bit_count == 8) {
        // A count of 0 means a full palette; for 24 bpp a nonzero count only moves the pixel data
        // past a palette the pixels never use.
        if (palette_entries == 0) palette_entries = 256;
        if (palette_entries > 256)
            return std::unexpected(fail(fmt::format("palette of {} entries, at most 256 for 8 bits per pixel", palette_entries)));
    }
    const std::uint64_t palette_offset = kInfoHeaderSize;
    // Each palette entry is 4 bytes stored blue, green, red, unused, which is why both colour
    // paths below read the channels in reverse.
    const std::uint64_t pixels_offset = palette_offset + palette_entries * 4;
    if (pixels_offset > size)
        return std::unexpected(fail(fmt::format("palette of {} entries runs past the end ({} bytes needed, {} present)", palette_entries, pixels_offset, size)));

    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t h = static_cast<std::uint64_t>(std::llabs(height));
    // Rows are padded to a multiple of 4 bytes: width 3 at 24 bpp gives (72 + 31) / 32 * 4 = 12
    // bytes (9 used), and at 8 bpp (24 + 31) / 32 * 4 = 4 bytes.
    const std::uint64_t stride = (w * bit_count + 31) / 32 * 4;
    const std::uint64_t pixels_end = pixels_offset + stride * h;
    if (pixels_end > size)
        return std::unexpected(fail(fmt::format("pixel data runs past the end ({} bytes needed, {} present)", pixels_end, size)));

    Bitmap out;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.pixels.resize(w * h);
    out.black.resize(w * h);
    const bool bottom_up = height > 0;
    for (std::uint64_t row = 0; row < h; ++row) {
        // Stored row 0 is the bottom row when height is positive, so it lands at y = h - 1 in the
        // output.
        const std::uint64_t y = bottom_up ? h - 1 - row : row;
        const std::size_t line = pixels_offset + row * stride;
        for (std::uint64_t x = 0; x < w; ++x) {
            Rgb c;
            if (bit_count == 8) {
                const std::uint8_t index = bytes[line + x];
                // An index is checked only against the declared palette, so an 8 bpp bitmap with a
                // short palette fails at the first pixel that uses an entry beyond it.
                if (index >= palette_entries)
                    return std::unexpected(fail(fmt::format("pixel ({}, {}) uses palette entry {}, the palette has {}", x, y, int(index), palette_entries)));
                const std::size_t entry = palette_offset + std::size_t(index) * 4;
                c = {bytes[entry + 2], bytes[entry + 1], bytes[entry]};
            } else {
                const std::size_t at = line + x * 3;
                c = {bytes[at + 2], bytes[at + 1], bytes[at]};
            }
            out.pixels[y * w + x] = c;
            // Set only for pixels that are exactly (0, 0, 0); any nonzero channel clears it.
            out.black[y * w + x] = (c.r | c.g | c.b) == 0;
        }
    }
    return out;
}

}  // namespace panelhost::render
