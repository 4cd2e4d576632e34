// Golden frames: a drawn frame compared with a committed PNG of what it
// should look like. Rendering is deterministic, so the comparison is exact
// unless a threshold allows a per-channel difference of `channel` on up to
// `pixels` pixels.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "render/pixels.h"

namespace panelhost::render {

struct Threshold {
    int channel = 0;                                                  // 0..255
    std::uint64_t pixels = std::numeric_limits<std::uint64_t>::max(); // how many may differ by up to `channel`
};

struct PixelAt {
    int x = 0, y = 0;
    Rgba actual, expected;
};

struct Comparison {
    bool same_size = true;
    int width = 0, height = 0;                    // the frame's
    int expected_width = 0, expected_height = 0;  // the golden's
    std::uint64_t differing = 0;   // pixels that differ at all
    std::uint64_t beyond = 0;      // pixels that differ by more than the threshold's channel difference
    int largest = 0;               // largest channel difference
    int left = 0, top = 0, right = 0, bottom = 0;   // bounding box of the differing pixels (inclusive)
    std::optional<PixelAt> first;  // in row order
    bool matches = true;
};

// Alpha counts like a colour channel: a pixel the frame leaves transparent
// differs from one the golden has drawn.
Comparison compare(const Frame& actual, const Frame& expected, const Threshold& threshold = Threshold{0, 0});

// One line: "1234 pixels differ (largest channel difference 255), within
// x 10..50, y 20..80; first at (10, 20): rgba(1, 2, 3, 255) drawn, rgba(4,
// 5, 6, 255) expected", or "the frame is 256 x 256, the golden 128 x 128".
std::string describe(const Comparison& comparison);

// The frame faded towards white, with every pixel that differs marked: red
// beyond the threshold, orange within it. Frames of different sizes are
// laid over each other from the top-left corner; what only one of them
// covers counts as differing.
Frame diff_picture(const Frame& actual, const Frame& expected, const Threshold& threshold = Threshold{0, 0});

}  // namespace panelhost::render
