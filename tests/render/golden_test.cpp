// Comparing a frame with its golden: exact by default, a threshold of C on
// up to N pixels, what a mismatch reports and the diff picture.
#include <gtest/gtest.h>

#include "render/golden.h"

namespace panelhost::render {
namespace {

Frame frame(int w, int h) { return Frame(w, h, Rgba{10, 20, 30, 255}); }

TEST(Golden, ExactUnlessAThresholdAllowsIt) {
    const Frame golden = frame(10, 8);
    Frame drawn = golden;
    EXPECT_TRUE(compare(drawn, golden).matches);
    drawn.at(3, 2).g += 2;
    drawn.at(7, 5).a = 254;
    drawn.at(1, 6).b += 2;

    const Comparison exact = compare(drawn, golden);
    EXPECT_FALSE(exact.matches);
    EXPECT_EQ(exact.differing, 3u);
    EXPECT_EQ(exact.largest, 2);
    EXPECT_EQ(exact.left, 1);
    EXPECT_EQ(exact.right, 7);
    EXPECT_EQ(exact.top, 2);
    EXPECT_EQ(exact.bottom, 6);
    ASSERT_TRUE(exact.first);
    EXPECT_EQ(exact.first->x, 3);
    EXPECT_EQ(exact.first->y, 2);
    EXPECT_EQ(describe(exact),
              "3 pixels differ (largest channel difference 2), within x 1..7, y 2..6; first at (3, 2): "
              "rgba(10, 22, 30, 255) drawn, rgba(10, 20, 30, 255) expected");

    EXPECT_TRUE(compare(drawn, golden, {2}).matches);           // C = 2 on any number of pixels
    EXPECT_TRUE(compare(drawn, golden, {2, 3}).matches);
    EXPECT_FALSE(compare(drawn, golden, {2, 2}).matches);       // one pixel too many
    EXPECT_FALSE(compare(drawn, golden, {1}).matches);          // one channel level too many
}

TEST(Golden, ASizeMismatchGivesBothSizes) {
    const Comparison c = compare(frame(4, 3), frame(4, 5));
    EXPECT_FALSE(c.matches);
    EXPECT_EQ(describe(c), "the frame is 4 x 3, the golden 4 x 5");
}

TEST(Golden, DiffMarksDifferencesOverAFadedFrame) {
    const Frame golden = frame(5, 1);
    Frame drawn = golden;
    drawn.at(1, 0).r = 200;
    drawn.at(2, 0).r = 11;
    drawn.at(3, 0).r = 15;
    drawn.at(4, 0).r = 16;
    const Frame diff = diff_picture(drawn, golden, {5});
    EXPECT_EQ(diff.at(1, 0), (Rgba{230, 0, 0, 255}));     // beyond the threshold
    EXPECT_EQ(diff.at(2, 0), (Rgba{255, 150, 0, 255}));   // within it
    EXPECT_EQ(diff.at(3, 0), (Rgba{255, 150, 0, 255}));   // exactly at it: within, as compare() counts it
    EXPECT_EQ(diff.at(4, 0), (Rgba{230, 0, 0, 255}));     // one past it
    EXPECT_EQ(compare(drawn, golden, {5}).beyond, 2u);
    const Rgba faded = diff.at(0, 0);                     // a quarter colour, three quarters white
    EXPECT_EQ(faded, (Rgba{194, 196, 199, 255}));
    // Sizes differ: the part only one frame covers is marked.
    const Frame grown = diff_picture(frame(2, 1), frame(3, 2));
    EXPECT_EQ(grown.width, 3);
    EXPECT_EQ(grown.height, 2);
    EXPECT_EQ(grown.at(2, 1), (Rgba{230, 0, 0, 255}));
}

}  // namespace
}  // namespace panelhost::render
