// A module's bitmap resources (type 2), decoded on first use and shared
// afterwards, by resource id. A bitmap that is missing or malformed is an
// error naming the id: "bitmap 0x1100: missing", "bitmap 0x1100: ...".
//
// The module's file is untrusted: resource entries may all point at the
// same large bitmap, and an icon may name hundreds of pictures. So each
// distinct piece of bitmap data is decoded once, whatever the ids naming
// it, and the pixels decoded for one module are bounded (kMaxModulePixels).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pe/image.h"
#include "base/error.h"
#include "render/pixels.h"

namespace panelhost::render {

// Decoded pixels one module may cost, all its bitmaps together (256 MiB
// of RGBA); the shipped gauges use under 0.2 million.
inline constexpr std::uint64_t kMaxModulePixels = 64'000'000;
// Pictures an icon element may have.
inline constexpr std::uint32_t kMaxIconPictures = 256;

class ModuleBitmaps {
public:
    // The image must outlive this object.
    explicit ModuleBitmaps(const pe::Image& image) : image_(&image) {}

    Result<std::shared_ptr<const Bitmap>> get(std::uint32_t resource_id);
    std::uint64_t decoded_pixels() const { return pixels_; }

private:
    const pe::Image* image_;
    std::map<std::uint32_t, std::shared_ptr<const Bitmap>> decoded_;
    // By the bytes decoded: resources sharing their data share the bitmap.
    std::map<std::pair<const std::uint8_t*, std::size_t>, std::shared_ptr<const Bitmap>> by_data_;
    std::uint64_t pixels_ = 0;
};


}  // namespace panelhost::render
