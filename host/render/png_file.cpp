/*
 * Writes and reads frames as 8-bit RGBA PNGs through libpng's simplified png_image interface. Each
 * call zeroes a png_image, sets its version, fixes the format to RGBA and moves the whole picture
 * in one call. A failure carries libpng's message, which is copied out before png_image_free
 * releases the image.
 */
#include "render/png_file.h"
#include <fmt/format.h>

#include <png.h>

#include <cstring>

namespace panelhost::render {

static_assert(sizeof(Rgba) == 4, "frames are handed to libpng as packed RGBA bytes");

Result<void> write_png(const std::filesystem::path& path, const Frame& frame) {
    // A frame whose pixel count disagrees with its size is refused, because libpng reads width x
    // height packed pixels from the buffer. A 0 x 0 frame is refused as well.
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.pixels.size() != static_cast<std::size_t>(frame.width) * frame.height)
        return std::unexpected(Error{ErrorKind::output, fmt::format("{}: empty or inconsistent frame {} x {}", path.string(), frame.width, frame.height)});
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(frame.width);
    image.height = static_cast<png_uint_32>(frame.height);
    image.format = PNG_FORMAT_RGBA;
    // The 0 before the buffer asks for 8-bit output. The stride of 0 lets libpng take rows as
    // packed, width x 4 bytes each.
    if (!png_image_write_to_file(&image, path.c_str(), 0, frame.pixels.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return std::unexpected(Error{ErrorKind::output, fmt::format("{}: cannot write PNG: {}", path.string(), why)});
    }
    return {};
}

Result<Frame> read_png(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::unexpected(Error{ErrorKind::input, fmt::format("{}: cannot read PNG: {}", path.string(), image.message)});
    // Only the header has been read at this point, and the frame is not yet allocated. Widening to
    // 64 bits keeps a 70000 x 70000 header from wrapping when multiplied.
    if (std::uint64_t{image.width} * image.height > kMaxPngPixels) {
        const std::string why = fmt::format("{}: the picture is {} x {} pixels, more than the {} a picture may have",
                                            path.string(), image.width, image.height, kMaxPngPixels);
        png_image_free(&image);
        return std::unexpected(Error{ErrorKind::input, why});
    }
    // Setting the format after begin_read makes finish_read convert grey, palette or 16-bit
    // sources to RGBA.
    image.format = PNG_FORMAT_RGBA;
    Frame frame(static_cast<int>(image.width), static_cast<int>(image.height));
    if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return std::unexpected(Error{ErrorKind::input, fmt::format("{}: cannot read PNG: {}", path.string(), why)});
    }
    return frame;
}

}  // namespace panelhost::render
