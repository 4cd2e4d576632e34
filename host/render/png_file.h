// PNG files of frames (libpng): 8-bit RGBA, straight alpha, so the area where
// nothing is drawn stays transparent (alpha 0) in the file.
//
// A picture panelhost reads (a golden, a panel file's background) is an
// input like any other (files/input.h) and is bounded before a pixel is
// decoded: a small file that claims 20000 x 20000 pixels is refused by its
// header. Every picture panelhost writes stays within the same bounds, so
// that it can be read back as a golden.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/input.h"
#include "render/pixels.h"

namespace panelhost::render {

inline constexpr std::int64_t kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t(1) << 26;   // 256 MiB as RGBA
inline constexpr std::uint64_t kMaxPictureFile = std::uint64_t(64) << 20;

// Why a picture of these dimensions is too large to read ("a PNG of 20000
// x 20000 pixels, more than ..."), or nothing. A reader that takes fewer
// pixels (a background that is only ever shrunk into a window) passes its
// own bound.
std::optional<std::string> picture_beyond_limits(std::string_view format, std::int64_t width, std::int64_t height,
                                                 std::uint64_t max_pixels = kMaxPicturePixels);

Result<std::string> encode_png(const Frame& frame);
// Errors of kind input: "not a PNG file", "damaged PNG (...)", or the
// dimensions beyond the limits.
Result<Frame> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kMaxPicturePixels);

// Written as every output is (files/output.h): replaced whole or not at all.
// `role` names the file in messages ("cannot write the golden (...)").
Result<void> write_png(const std::filesystem::path& path, const Frame& frame, std::string_view role = "PNG");

// Any PNG, converted to 8-bit RGBA; read as every input is.
Result<Frame> read_png(const std::filesystem::path& path, std::string_view role = "PNG");

}  // namespace panelhost::render
