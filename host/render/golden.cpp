/*
 * Compares two frames pixel by pixel, sums the result up in one line and paints a picture of where
 * they differ. compare records the differing pixels' count, bounding box and largest channel
 * difference, then decides a match from the threshold. describe formats that Comparison without
 * revisiting the frames. diff_picture works directly from both frames and the same threshold.
 */
#include "render/golden.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace panelhost::render {
namespace {

int difference(const Rgba& a, const Rgba& b) {
    // The difference is the largest over the four channels: (10, 20, 30, 255) against (12, 20, 25,
    // 255) gives 5.
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
}

std::string rgba(const Rgba& p) {
    return fmt::format("rgba({}, {}, {}, {})", int(p.r), int(p.g), int(p.b), int(p.a));
}

}  // namespace

Comparison compare(const Frame& actual, const Frame& expected, const Threshold& threshold) {
    Comparison c;
    c.width = actual.width;
    c.height = actual.height;
    c.expected_width = expected.width;
    c.expected_height = expected.height;
    // Frames of different sizes are not compared pixel by pixel; only their sizes are reported.
    if (actual.width != expected.width || actual.height != expected.height) {
        c.same_size = false;
        c.matches = false;
        return c;
    }
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            const int d = difference(actual.at(x, y), expected.at(x, y));
            if (d == 0) continue;
            if (c.differing == 0) {
                c.left = c.right = x;
                // Rows are scanned top down, so the first differing pixel fixes top and each later
                // one moves bottom to its own row.
                c.top = c.bottom = y;
                c.first = PixelAt{x, y, actual.at(x, y), expected.at(x, y)};
            }
            ++c.differing;
            c.left = std::min(c.left, x);
            c.right = std::max(c.right, x);
            c.bottom = y;
            c.largest = std::max(c.largest, d);
            if (d > threshold.channel) ++c.beyond;
        }
    }
    // With the default threshold {0, 0} every differing pixel counts as beyond, so a single
    // different pixel fails the match.
    c.matches = c.beyond == 0 && c.differing <= threshold.pixels;
    return c;
}

std::string describe(const Comparison& c) {
    if (!c.same_size)
        return fmt::format("the frame is {} x {}, the golden {} x {}", c.width, c.height, c.expected_width, c.expected_height);
    if (c.differing == 0) return "every pixel matches";
    std::string s = fmt::format("{}{} (largest channel difference {}", c.differing, c.differing == 1 ? " pixel differs" : " pixels differ", c.largest);
    if (c.beyond != c.differing) s += fmt::format("; {} beyond the threshold", c.beyond);
    s += fmt::format("), within x {}..{}, y {}..{}", c.left, c.right, c.top, c.bottom);
    if (c.first)
        s += fmt::format("; first at ({}, {}): {} drawn, {} expected", c.first->x, c.first->y, rgba(c.first->actual), rgba(c.first->expected));
    return s;
}

Frame diff_picture(const Frame& actual, const Frame& expected, const Threshold& threshold) {
    const int w = std::max(actual.width, expected.width), h = std::max(actual.height, expected.height);
    Frame out(w, h);
    const auto inside = [](const Frame& f, int x, int y) { return x < f.width && y < f.height; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool in_a = inside(actual, x, y), in_e = inside(expected, x, y);
            const Rgba a = in_a ? actual.at(x, y) : Rgba{};
            // 256 exceeds any channel threshold in 0..255, so a pixel covered by one frame only is
            // always red.
            int d = 256;   // covered by one frame only
            if (in_a && in_e) d = difference(a, expected.at(x, y));
            if (d > threshold.channel) {
                out.at(x, y) = {230, 0, 0, 255};
            } else if (d > 0) {
                out.at(x, y) = {255, 150, 0, 255};
            } else {
                // A quarter of the frame's colour (over white where it is
                // transparent), three quarters white.
                const float alpha = a.a / 255.0f;
                const auto fade = [&](std::uint8_t c) {
                    const float over_white = c * alpha + 255.0f * (1.0f - alpha);
                    // Opaque black becomes 0.25 * 0 + 191.25 + 0.5, truncated to 191; a fully
                    // transparent pixel becomes 255, white.
                    return static_cast<std::uint8_t>(0.25f * over_white + 0.75f * 255.0f + 0.5f);
                };
                out.at(x, y) = {fade(a.r), fade(a.g), fade(a.b), 255};
            }
        }
    }
    return out;
}

}  // namespace panelhost::render
