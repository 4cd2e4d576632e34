/*
 * Resizes frames by separable resampling and lays one frame over another. scale() converts pixels
 * to premultiplied floats and filters each row to the new width into an intermediate buffer. It
 * then filters that buffer's columns to the new height, using weight lists from taps() for both
 * passes, and divides alpha back out when it writes bytes. composite() blends straight-alpha
 * pixels in place over the clipped overlap.
 */
#include "render/scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace panelhost::render {
namespace {

// Premultiplied RGBA in floats, 0..255 per channel.
struct Premultiplied {
    float r = 0, g = 0, b = 0, a = 0;
};

struct Tap {
    int index;
    float weight;
};

// For each of `to` new pixels along one axis, the old pixels it takes and
// their weights (summing to 1).
std::vector<std::vector<Tap>> taps(int from, int to) {
    std::vector<std::vector<Tap>> out(static_cast<std::size_t>(to));
    const double ratio = double(from) / to;
    for (int i = 0; i < to; ++i) {
        auto& t = out[static_cast<std::size_t>(i)];
        if (to < from) {
            // Area average: the new pixel covers [i, i + 1) * ratio.
            const double lo = i * ratio, hi = (i + 1) * ratio;
            for (int k = int(std::floor(lo)); k < int(std::ceil(hi)) && k < from; ++k) {
                const double cover = std::min(hi, k + 1.0) - std::max(lo, double(k));
                if (cover > 0) t.push_back({k, float(cover / ratio)});
            }
        } else {
            // Bilinear between the centres of the two nearest old pixels.
            const double centre = std::clamp((i + 0.5) * ratio - 0.5, 0.0, double(from - 1));
            const int k = std::min(int(centre), from - 1);
            const float f = float(centre - k);
            t.push_back({k, 1.0f - f});
            // No second tap is added when f is 0 or k is the last pixel, so no index reaches
            // `from`.
            if (f > 0 && k + 1 < from) t.push_back({k + 1, f});
        }
    }
    return out;
}

}  // namespace

Frame scale(const Frame& frame, int width, int height) {
    if (width == frame.width && height == frame.height) return frame;
    width = std::max(width, 1);
    height = std::max(height, 1);
    // An empty source has nothing to sample, so the result is a new frame of the requested size.
    if (frame.width <= 0 || frame.height <= 0) return Frame(width, height);

    std::vector<Premultiplied> src(frame.pixels.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        const Rgba& p = frame.pixels[i];
        const float a = p.a / 255.0f;
        // Colour is scaled by alpha while alpha stays in 0..255. For example, r 200 at alpha 128
        // becomes r 100.4, a 128.
        src[i] = {p.r * a, p.g * a, p.b * a, float(p.a)};
    }
    // Rows first (to the new width), then columns (to the new height).
    const auto across = taps(frame.width, width), down = taps(frame.height, height);
    std::vector<Premultiplied> wide(static_cast<std::size_t>(width) * frame.height);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < width; ++x) {
            Premultiplied s;
            for (const Tap& t : across[static_cast<std::size_t>(x)]) {
                const Premultiplied& p = src[static_cast<std::size_t>(y) * frame.width + t.index];
                s.r += p.r * t.weight; s.g += p.g * t.weight; s.b += p.b * t.weight; s.a += p.a * t.weight;
            }
            wide[static_cast<std::size_t>(y) * width + x] = s;
        }
    Frame out(width, height);
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Premultiplied s;
            for (const Tap& t : down[static_cast<std::size_t>(y)]) {
                const Premultiplied& p = wide[static_cast<std::size_t>(t.index) * width + x];
                s.r += p.r * t.weight; s.g += p.g * t.weight; s.b += p.b * t.weight; s.a += p.a * t.weight;
            }
            if (s.a < 0.5f) continue;   // rounds to alpha 0: nothing drawn
            // Dividing by alpha undoes the premultiply. If that pixel is averaged half and half
            // with a transparent one, the sum is r 50.2, a 64, and 50.2 * 255 / 64 gives back 200,
            // with no black mixed in.
            const float unpremultiply = 255.0f / s.a;
            out.at(x, y) = {byte(s.r * unpremultiply),
                            byte(s.g * unpremultiply),
                            byte(s.b * unpremultiply),
                            byte(s.a)};
        }
    return out;
}

void composite(Frame& frame, const Frame& top, int x, int y) {
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    // These bounds are the overlap in frame coordinates. The sums use long long so that a large
    // offset plus a width cannot overflow int. An overlap that is empty skips both loops.
    const int x1 = std::min<long long>(frame.width, (long long)x + top.width);
    const int y1 = std::min<long long>(frame.height, (long long)y + top.height);
    for (int fy = y0; fy < y1; ++fy)
        for (int fx = x0; fx < x1; ++fx) {
            const Rgba& s = top.at(fx - x, fy - y);
            Rgba& d = frame.at(fx, fy);
            if (s.a == 0) continue;
            if (s.a == 255 || d.a == 0) {
                d = s;
                continue;
            }
            // This is source-over in straight alpha. Red at alpha 128 over opaque blue gives a ≈
            // 0.5, below ≈ 0.5 and out_a 1, so the result is about r 128, b 127, alpha 255.
            const float a = s.a / 255.0f, below = d.a / 255.0f * (1.0f - a), out_a = a + below;
            const auto mix = [&](std::uint8_t sc, std::uint8_t dc) {
                return static_cast<std::uint8_t>(std::clamp((sc * a + dc * below) / out_a + 0.5f, 0.0f, 255.0f));
            };
            d = {mix(s.r, d.r), mix(s.g, d.g), mix(s.b, d.b),
                 static_cast<std::uint8_t>(std::clamp(out_a * 255.0f + 0.5f, 0.0f, 255.0f))};
        }
}

}  // namespace panelhost::render
