// A module's bitmaps as the renderer takes them from its file: resources
// that share their data are decoded once, and what one module may cost in
// decoded pixels is bounded, the bound counting every bitmap decoded so far.
#include <gtest/gtest.h>

#include "pe/image.h"
#include "render/module_bitmaps.h"
#include "support/pe_bytes.h"

namespace {

using namespace pe_bytes;
namespace render = panelhost::render;
namespace pe = panelhost::pe;

Bytes generator_lamp() { return read_file(std::filesystem::path(DIST_DIR) / "QV_VornGenerWng.gau"); }

TEST(ModuleBitmaps, ResourcesSharingTheirDataAreDecodedOnce) {
    Bytes bytes = generator_lamp();
    const Layout at(bytes);
    // Picture 1 of the lamp now names the data of picture 0.
    put_u32(bytes, at.language_entry(2, 0x1101) + 4, get_u32(bytes, at.language_entry(2, 0x1100) + 4));
    const auto image = pe::Image::parse(bytes);
    ASSERT_TRUE(image) << image.error().message;
    render::ModuleBitmaps bitmaps(*image);
    const auto first = bitmaps.get(0x1100), second = bitmaps.get(0x1101);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(bitmaps.decoded_pixels(), 128u * 128u);
}

TEST(ModuleBitmaps, DecodedPixelsPerModuleAreBounded) {
    Bytes bytes = generator_lamp();
    const Layout at(bytes);
    // The background claims 8000 x 8000 pixels: 64 million, the whole
    // allowance, which the lamp's picture has already taken a part of.
    put_u32(bytes, at.resource_data(2, 0x100) + 4, 8000);
    put_u32(bytes, at.resource_data(2, 0x100) + 8, 8000);
    const auto image = pe::Image::parse(bytes);
    ASSERT_TRUE(image) << image.error().message;
    render::ModuleBitmaps bitmaps(*image);
    ASSERT_TRUE(bitmaps.get(0x1100));
    const auto background = bitmaps.get(0x100);
    ASSERT_FALSE(background);
    EXPECT_NE(background.error().message.find("bitmap 0x100: 8000 x 8000 pixels, more than the 63983616"),
              std::string::npos)
        << background.error().message;
}

}  // namespace
