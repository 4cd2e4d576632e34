// Animations as libwebp's own animation decoder plays them: every frame's
// pixels exact (transparent ones and the colour under them included) after
// drawing each changed rectangle over the frame before, each frame lasting
// until the next distinct one, a picture longer than a frame's longest
// duration repeated; the same frames give the same bytes, and a writer that
// does not finish leaves the old file.
#include <gtest/gtest.h>

#include <webp/demux.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "render/animation.h"
#include "support/files.h"

namespace panelhost::render {
namespace {

namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) {
    return fs::temp_directory_path() / ("animation_test_" + std::to_string(::getpid()) + "_" + name);
}

using support::slurp;

struct Decoded {
    Frame frame;
    int end_ms = 0;   // when the decoder says it stops showing
};

// Every frame as the decoder composes it on the canvas.
std::vector<Decoded> decode(const std::string& bytes) {
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    WebPAnimDecoderOptions options;
    EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder) {
        ADD_FAILURE() << "libwebp does not take the file";
        return {};
    }
    WebPAnimInfo info;
    EXPECT_TRUE(WebPAnimDecoderGetInfo(decoder, &info));
    std::vector<Decoded> frames;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        std::uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) {
            ADD_FAILURE() << "frame " << frames.size() << " does not decode";
            break;
        }
        Decoded d{Frame(static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height)), timestamp};
        std::memcpy(d.frame.pixels.data(), pixels, d.frame.pixels.size() * sizeof(Rgba));
        frames.push_back(std::move(d));
    }
    EXPECT_EQ(frames.size(), info.frame_count);
    EXPECT_EQ(info.loop_count, 0u);
    WebPAnimDecoderDelete(decoder);
    return frames;
}

// A picture of odd size with every kind of pixel: opaque, half and fully
// transparent (with a colour under it that must survive).
Frame picture(std::uint8_t seed) {
    Frame f(7, 5);
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            f.at(x, y) = {std::uint8_t(x * 37 + seed), std::uint8_t(y * 51), std::uint8_t(x * y * 9 + seed),
                          std::uint8_t((x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255)};
    return f;
}

std::string animate(const fs::path& path, const std::vector<std::pair<Frame, int>>& frames, int end_ms) {
    auto w = AnimationWriter::open(path, 7, 5);
    EXPECT_TRUE(w) << w.error().message;
    if (!w) return {};
    for (const auto& [frame, ms] : frames) EXPECT_TRUE((*w)->add(frame, ms));
    EXPECT_TRUE((*w)->finish(end_ms));
    return slurp(path);
}

TEST(Animation, TheDecoderShowsEveryFrameAsDrawnForItsTime) {
    const Frame a = picture(0);
    Frame b = a;
    b.at(3, 3) = {1, 2, 3, 255};           // one pixel, at odd coordinates
    Frame c = picture(90);                 // everything changes
    Frame d = c;
    d.at(6, 4) = {9, 9, 9, 0};             // the far corner, to transparent
    Frame e = d;                           // two opaque pixels apart, over half-transparent ones that stay
    e.at(1, 0) = {200, 100, 50, 255};
    e.at(5, 3) = {7, 8, 9, 255};
    const fs::path path = temp_file("frames.webp");
    // b twice: one frame lasting 200 ms.
    const std::vector<std::pair<Frame, int>> drawn = {{a, 0}, {b, 100}, {b, 200}, {c, 300}, {d, 450}, {e, 500}};
    const std::string bytes = animate(path, drawn, 600);
    const auto frames = decode(bytes);
    ASSERT_EQ(frames.size(), 5u);
    const std::pair<const Frame*, int> expected[] = {{&a, 100}, {&b, 300}, {&c, 450}, {&d, 500}, {&e, 600}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame.pixels, expected[i].first->pixels) << "frame " << i;
        EXPECT_EQ(frames[i].end_ms, expected[i].second) << "frame " << i;
    }
    // The same frames, the same bytes.
    EXPECT_TRUE(animate(temp_file("again.webp"), drawn, 600) == bytes);
    fs::remove(path);
    fs::remove(temp_file("again.webp"));
}

// A frame's duration is 24-bit: a picture shown longer goes on in frames
// that change nothing.
TEST(Animation, APictureLongerThanAFrameHoldsIsRepeated) {
    const Frame a = picture(5);
    const int end = 2 * static_cast<int>(kMaxFrameDuration) + 5;
    const fs::path path = temp_file("long.webp");
    const auto frames = decode(animate(path, {{a, 0}}, end));
    fs::remove(path);
    ASSERT_EQ(frames.size(), 3u);
    const int ends[] = {static_cast<int>(kMaxFrameDuration), 2 * static_cast<int>(kMaxFrameDuration), end};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].frame.pixels, a.pixels) << "frame " << i;
        EXPECT_EQ(frames[i].end_ms, ends[i]) << "frame " << i;
    }
}

// A frame at or before the one before is refused, a repeated picture's time
// included (it is merged into the frame before, but its time still counts).
TEST(Animation, FramesOutOfTimeOrderAreRefused) {
    const Frame a = picture(1), b = picture(2);
    const struct Case {
        std::vector<std::pair<const Frame*, int>> frames;   // the last one is refused
    } cases[] = {
        {{{&a, 100}, {&b, 100}}},
        {{{&a, 100}, {&b, 50}}},
        {{{&a, 0}, {&a, 200}, {&b, 150}}},   // after a repeat of a
        {{{&a, 0}, {&a, 200}, {&a, 200}}},
    };
    for (const Case& c : cases) {
        auto w = AnimationWriter::open(temp_file("order.webp"), 7, 5);
        ASSERT_TRUE(w);
        for (std::size_t i = 0; i + 1 < c.frames.size(); ++i)
            ASSERT_TRUE((*w)->add(*c.frames[i].first, c.frames[i].second)) << i;
        const auto refused = (*w)->add(*c.frames.back().first, c.frames.back().second);
        ASSERT_FALSE(refused) << "case " << (&c - cases);
        EXPECT_EQ(refused.error().message, "animation frames out of time order");
    }
}

TEST(Animation, AnUnfinishedAnimationLeavesTheOldFile) {
    const fs::path dir = temp_file("unfinished");
    fs::create_directories(dir);
    std::ofstream(dir / "a.webp") << "old";
    {
        auto w = AnimationWriter::open(dir / "a.webp", 7, 5);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->add(picture(1), 0));
        ASSERT_TRUE((*w)->add(picture(2), 100));
        // A frame of another size is refused and ends the animation.
        EXPECT_FALSE((*w)->add(Frame(8, 5), 200));
    }
    EXPECT_EQ(slurp(dir / "a.webp"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace panelhost::render
