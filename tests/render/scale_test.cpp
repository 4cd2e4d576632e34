// Scaling a gauge into its box and laying it over a window.
#include <gtest/gtest.h>

#include "render/scale.h"

namespace panelhost::render {
namespace {

TEST(Scale, SameSizeIsAnExactCopy) {
    Frame f(3, 2);
    f.at(0, 0) = {10, 20, 30, 7};
    f.at(2, 1) = {1, 2, 3, 255};
    EXPECT_TRUE(scale(f, 3, 2).pixels == f.pixels);
}

TEST(Scale, ShrinkingAveragesPremultipliedAreas) {
    // Opaque red beside nothing: half the cover, still pure red (a straight
    // average would darken it towards the transparent black).
    Frame f(2, 2);
    f.at(0, 0) = f.at(0, 1) = {200, 0, 0, 255};
    const Frame half = scale(f, 1, 1);
    EXPECT_EQ(half.at(0, 0), (Rgba{200, 0, 0, 128}));

    // Three to two: each new pixel covers one and a half old ones.
    Frame row(3, 1);
    row.at(0, 0) = {0, 0, 0, 255};
    row.at(1, 0) = {90, 90, 90, 255};
    row.at(2, 0) = {180, 180, 180, 255};
    const Frame two = scale(row, 2, 1);
    EXPECT_EQ(two.at(0, 0), (Rgba{30, 30, 30, 255}));    // (0 + 0.5 * 90) / 1.5
    EXPECT_EQ(two.at(1, 0), (Rgba{150, 150, 150, 255})); // (0.5 * 90 + 180) / 1.5
}

TEST(Scale, EnlargingInterpolatesBetweenPixelCentres) {
    Frame f(2, 1);
    f.at(0, 0) = {0, 0, 0, 255};
    f.at(1, 0) = {200, 100, 40, 255};
    const Frame four = scale(f, 4, 1);
    // New centres at 0.5/4 .. 3.5/4 of the width map to old x -0.25, 0.25,
    // 0.75, 1.25: the ends hold, the middle mixes a quarter and three.
    EXPECT_EQ(four.at(0, 0), f.at(0, 0));
    EXPECT_EQ(four.at(1, 0), (Rgba{50, 25, 10, 255}));
    EXPECT_EQ(four.at(2, 0), (Rgba{150, 75, 30, 255}));
    EXPECT_EQ(four.at(3, 0), f.at(1, 0));
    // Towards a transparent neighbour only the cover fades, not the colour.
    Frame edge(2, 1);
    edge.at(0, 0) = {0, 200, 0, 255};
    const Frame wide = scale(edge, 4, 1);
    EXPECT_EQ(wide.at(1, 0), (Rgba{0, 200, 0, 191}));
}

TEST(Composite, SourceOverAndExactOverNothing) {
    Frame window(3, 1, Rgba{0, 0, 100, 255});
    window.at(2, 0) = {};
    Frame top(3, 1);
    top.at(0, 0) = {200, 0, 0, 0};       // transparent: leaves the window
    top.at(1, 0) = {200, 0, 0, 128};     // half over blue
    top.at(2, 0) = {201, 7, 3, 77};      // over nothing: exactly itself
    composite(window, top, 0, 0);
    EXPECT_EQ(window.at(0, 0), (Rgba{0, 0, 100, 255}));
    EXPECT_EQ(window.at(1, 0), (Rgba{100, 0, 50, 255}));
    EXPECT_EQ(window.at(2, 0), (Rgba{201, 7, 3, 77}));
    // Clipped at the edges, any offset.
    composite(window, top, -2, 5);
    composite(window, top, 2, 0);
    EXPECT_EQ(window.at(2, 0), (Rgba{201, 7, 3, 77}));
}

}  // namespace
}  // namespace panelhost::render
