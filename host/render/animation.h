// Animated WebP files of frames, written as they are drawn: whatever the
// animation's length, what is held is the last frame's pixels and one
// compressed frame, never the animation.
//
// Each frame is encoded alone by libwebp's still encoder (lossless, fixed
// settings, single-threaded: the same frames give the same bytes), only the
// rectangle in which it differs from the frame before, drawn over it: with
// blending where every pixel that changed is opaque (the pixels that stayed
// left transparent), else replacing the rectangle. A frame identical to the one before is not encoded at all: the
// frame before simply lasts longer. The container around the frames (RIFF,
// VP8X, ANIM and one ANMF chunk per frame) is written here and not by
// libwebp's mux or animation encoder, since both keep every frame in memory
// until the file is assembled; its head, which holds the file's size, is
// rewritten once the last frame is in (files::OutputFile::open_rewritable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "files/output.h"
#include "render/pixels.h"

namespace panelhost::render {

// Frames of one animation at most.
inline constexpr std::uint64_t kMaxAnimationFrames = 1'000'000;
// The longest a frame is shown in one piece, in milliseconds (a frame's
// duration is 24-bit): a picture that lasts longer is repeated.
inline constexpr std::int64_t kMaxFrameDuration = 0xFFFFFF;

class AnimationWriter {
public:
    // An animation of width x height pixels (within the picture limits of
    // png_file.h), looping forever, written to `path` as every output is
    // (replaced whole by finish(), or left as it was).
    static Result<std::unique_ptr<AnimationWriter>> open(const std::filesystem::path& path, int width, int height);
    ~AnimationWriter();
    AnimationWriter(const AnimationWriter&) = delete;
    AnimationWriter& operator=(const AnimationWriter&) = delete;

    // The next frame, shown from `ms` milliseconds after the start (after
    // the last frame's time); the same size as the animation.
    Result<void> add(const Frame& frame, std::int64_t ms);
    // The last frame shown until `end_ms`, and the file committed; once only.
    Result<void> finish(std::int64_t end_ms);

    std::uint64_t frames() const { return frames_; }      // added
    std::uint64_t encoded() const { return encoded_; }    // encoded (not repeats)

private:
    struct Config;
    // A frame encoded and waiting for its duration: the rectangle it covers
    // and its image chunk.
    struct Pending {
        int x = 0, y = 0, width = 0, height = 0;
        bool blend = false;    // drawn over the frame before, or replacing its rectangle
        std::int64_t ms = 0;
        std::string image;
    };
    AnimationWriter() = default;
    // The pixels from `first` on (rows `stride` pixels apart), to be placed at x, y.
    Result<Pending> encode(const Rgba* first, int stride, int x, int y, int width, int height, bool blend,
                           std::int64_t ms) const;
    // The pending frame written with its duration (repeated beyond kMaxFrameDuration).
    Result<void> write_pending(std::int64_t duration);
    Result<void> write_frame(const Pending& frame, std::int64_t duration);

    std::unique_ptr<Config> config_;
    std::unique_ptr<files::OutputFile> out_;
    int width_ = 0, height_ = 0;
    Frame last_;               // the picture the frames so far leave
    Pending pending_;
    bool alpha_ = false;       // some frame has a pixel not fully opaque (a blended frame has)
    std::int64_t last_ms_ = -1;
    std::uint64_t frames_ = 0, encoded_ = 0;
    bool finished_ = false;
};

}  // namespace panelhost::render
