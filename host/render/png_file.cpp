#include "render/png_file.h"

#include <fmt/format.h>

#include <png.h>

#include <cstring>

#include "files/output.h"

namespace panelhost::render {

static_assert(sizeof(Rgba) == 4, "frames are handed to libpng as packed RGBA bytes");

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// libpng's simplified API reports through the image; it is freed here.
std::string libpng_message(png_image& image) {
    std::string why = image.message;
    png_image_free(&image);
    return why;
}

}  // namespace

std::optional<std::string> picture_beyond_limits(std::string_view format, std::int64_t width, std::int64_t height,
                                                 std::uint64_t max_pixels) {
    // Impossible dimensions (none, negative) are the decoder's to report.
    if (width <= 0 || height <= 0 ||
        (width <= kMaxPictureSide && height <= kMaxPictureSide &&
         std::uint64_t(width) * std::uint64_t(height) <= max_pixels))
        return std::nullopt;
    return fmt::format("a {} of {} x {} pixels, more than panelhost reads (1 to {} on a side, {} pixels in all)", format,
                       width, height, kMaxPictureSide, max_pixels);
}

Result<std::string> encode_png(const Frame& frame) {
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height)
        return fail(ErrorKind::output, fmt::format("empty or inconsistent frame {} x {}", frame.width, frame.height));
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(frame.width);
    image.height = static_cast<png_uint_32>(frame.height);
    image.format = PNG_FORMAT_RGBA;
    // Once for the size, once into the buffer.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, frame.pixels.data(), 0, nullptr))
        return fail(ErrorKind::output, "cannot encode the PNG: " + libpng_message(image));
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, frame.pixels.data(), 0, nullptr))
        return fail(ErrorKind::output, "cannot encode the PNG: " + libpng_message(image));
    bytes.resize(size);
    return bytes;
}

Result<Frame> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
        return fail(ErrorKind::input, "not a PNG file");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Reads the header and the chunks before the pixels, not the pixels.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(ErrorKind::input, "damaged PNG (" + libpng_message(image) + ")");
    if (auto beyond = picture_beyond_limits("PNG", image.width, image.height, max_pixels)) {
        png_image_free(&image);
        return fail(ErrorKind::input, *beyond);
    }
    image.format = PNG_FORMAT_RGBA;
    Frame frame(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr))
        return fail(ErrorKind::input, "damaged PNG (" + libpng_message(image) + ")");
    return frame;
}

Result<void> write_png(const std::filesystem::path& path, const Frame& frame, std::string_view role) {
    auto bytes = encode_png(frame);
    if (!bytes) return std::unexpected(bytes.error());
    return files::write_output(path, role, *bytes);
}

Result<Frame> read_png(const std::filesystem::path& path, std::string_view role) {
    auto bytes = files::read_input(path, {.role = role, .max_bytes = kMaxPictureFile});
    if (!bytes) return std::unexpected(bytes.error());
    return decode_png(*bytes);
}

}  // namespace panelhost::render
