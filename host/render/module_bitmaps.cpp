/*
 * Bitmaps are looked up by id first, then by the address and length of their resource bytes, and
 * are decoded only when both miss. Both maps then hold the same shared bitmap, so ids that alias
 * one resource's data cost one decode.
 */
#include "render/module_bitmaps.h"

#include "base/hex.h"


#include "render/dib.h"

namespace panelhost::render {

Result<std::shared_ptr<const Bitmap>> ModuleBitmaps::get(std::uint32_t resource_id) {
    if (auto it = decoded_.find(resource_id); it != decoded_.end()) return it->second;
    const pe::Resource* resource = image_->find_resource(pe::kResourceBitmap, resource_id);
    if (!resource)
        return std::unexpected(Error{ErrorKind::malformed, "bitmap " + hex(resource_id) + ": missing"});
    const auto key = std::make_pair(resource->bytes.data(), resource->bytes.size());
    if (auto it = by_data_.find(key); it != by_data_.end()) {
        decoded_.emplace(resource_id, it->second);
        return it->second;
    }
    // The decoder is handed only the pixel allowance this module has left. pixels_ grows only
    // after a decode succeeds, so a failed decode uses none of it and is tried again on the next
    // get().
    auto bitmap = decode_dib(resource->bytes, kMaxModulePixels - pixels_);
    if (!bitmap)
        return std::unexpected(Error{ErrorKind::malformed, "bitmap " + hex(resource_id) + ": " + bitmap.error().message});
    pixels_ += std::uint64_t(bitmap->width) * std::uint64_t(bitmap->height);
    auto shared = std::make_shared<const Bitmap>(std::move(*bitmap));
    decoded_.emplace(resource_id, shared);
    by_data_.emplace(key, shared);
    return shared;
}

}  // namespace panelhost::render
