// PNG files of frames (libpng): 8-bit RGBA, straight alpha, so the area where
// nothing is drawn stays transparent (alpha 0) in the file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "render/pixels.h"

namespace panelhost::render {

Result<void> write_png(const std::filesystem::path& path, const Frame& frame);

// The most pixels a PNG panelhost reads may have (a golden, a background
// picture): its header says how many, and the frame is allocated before
// the data is read, so a small file must not ask for gigabytes.
inline constexpr std::uint64_t kMaxPngPixels = 64'000'000;

// Any PNG, converted to 8-bit RGBA. A file that cannot be read, is no PNG
// or is larger than kMaxPngPixels is an input error naming the file.
Result<Frame> read_png(const std::filesystem::path& path);

}  // namespace panelhost::render
