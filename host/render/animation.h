// Animated WebP files of frames (libwebp's animation encoder, libwebpmux):
// lossless, every frame added as it is drawn, so that what is kept while a
// long flight plays is the encoder's compressed frames, not the pictures.
// A frame identical to the one before is not handed to the encoder at all:
// the frame before simply lasts longer. The encoder runs single-threaded
// with fixed settings, so the same frames give the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "render/pixels.h"

namespace panelhost::render {

// Frames of one animation at most, and its longest run in milliseconds
// (WebP frame durations and timestamps are 24-bit).
inline constexpr std::uint64_t kMaxAnimationFrames = 1'000'000;

class AnimationWriter {
public:
    // An animation of width x height pixels (within the picture limits of
    // png_file.h), looping forever.
    static Result<std::unique_ptr<AnimationWriter>> create(int width, int height);
    ~AnimationWriter();
    AnimationWriter(const AnimationWriter&) = delete;
    AnimationWriter& operator=(const AnimationWriter&) = delete;

    // The next frame, shown from `ms` milliseconds after the start (after
    // the last frame's time); the same size as the animation.
    Result<void> add(const Frame& frame, std::int64_t ms);
    // The whole file, the last frame shown until `end_ms`, handed to
    // `write` (the encoder's frames already freed, so that only one copy of
    // the file is held); once only.
    Result<void> finish(std::int64_t end_ms, const std::function<Result<void>(std::string_view)>& write);

    std::uint64_t frames() const { return frames_; }      // added
    std::uint64_t encoded() const { return encoded_; }    // handed to the encoder (not repeats)

private:
    struct Encoder;
    AnimationWriter() = default;
    std::unique_ptr<Encoder> encoder_;
    int width_ = 0, height_ = 0;
    Frame last_;
    std::int64_t last_ms_ = -1;
    std::uint64_t frames_ = 0, encoded_ = 0;
};

}  // namespace panelhost::render
