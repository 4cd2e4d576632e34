#include "render/animation.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <fmt/format.h>

#include "render/png_file.h"

namespace panelhost::render {

// The encoder and the settings every frame is encoded with.
struct AnimationWriter::Encoder {
    WebPAnimEncoder* encoder = nullptr;
    WebPConfig config{};
    ~Encoder() {
        if (encoder) WebPAnimEncoderDelete(encoder);
    }
};

namespace {

std::string encoder_error(WebPAnimEncoder* encoder) {
    const char* why = WebPAnimEncoderGetError(encoder);
    return why && *why ? why : "the encoder failed";
}

}  // namespace

Result<std::unique_ptr<AnimationWriter>> AnimationWriter::create(int width, int height) {
    if (width < 1 || height < 1 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        return fail(ErrorKind::limit, fmt::format("an animation of {} x {} pixels: WebP takes 1 to {} either way", width,
                                                  height, WEBP_MAX_DIMENSION));
    if (auto why = picture_beyond_limits("animation", width, height)) return fail(ErrorKind::limit, *why);
    std::unique_ptr<AnimationWriter> w(new AnimationWriter);
    w->encoder_ = std::make_unique<Encoder>();
    w->width_ = width;
    w->height_ = height;
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) return fail(ErrorKind::internal, "libwebp: version mismatch");
    options.anim_params.loop_count = 0;                      // forever
    options.anim_params.bgcolor = 0x00000000;                // transparent
    options.minimize_size = 0;
    // No key frames beyond the first: each frame is the rectangle that
    // changed. A panel whose needles move redraws a few hundred pixels a
    // frame; a key frame would redraw the whole window.
    options.kmin = 0;
    options.kmax = 0;
    options.allow_mixed = 0;                                 // lossless only
    options.verbose = 0;
    w->encoder_->encoder = WebPAnimEncoderNew(width, height, &options);
    if (!w->encoder_->encoder) return fail(ErrorKind::internal, "libwebp: cannot make an animation encoder");
    WebPConfig& config = w->encoder_->config;
    if (!WebPConfigInit(&config)) return fail(ErrorKind::internal, "libwebp: version mismatch");
    config.lossless = 1;
    config.quality = 50;       // lossless: how hard to try, not what is kept
    config.method = 2;
    config.exact = 1;          // keep the colour under transparent pixels as drawn
    config.thread_level = 0;
    if (!WebPValidateConfig(&config)) return fail(ErrorKind::internal, "libwebp: the encoder settings are refused");
    return w;
}

AnimationWriter::~AnimationWriter() = default;

Result<void> AnimationWriter::add(const Frame& frame, std::int64_t ms) {
    if (frame.width != width_ || frame.height != height_)
        return fail(ErrorKind::state, fmt::format("a frame of {} x {} in an animation of {} x {}", frame.width,
                                                  frame.height, width_, height_));
    if (ms <= last_ms_ && frames_ > 0) return fail(ErrorKind::state, "animation frames out of time order");
    if (frames_ >= kMaxAnimationFrames)
        return fail(ErrorKind::limit, fmt::format("more than {} frames in one animation", kMaxAnimationFrames));
    ++frames_;
    if (encoded_ > 0 && frame.pixels == last_.pixels) return {};   // the frame before lasts longer
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return fail(ErrorKind::internal, "libwebp: version mismatch");
    picture.use_argb = 1;
    picture.width = width_;
    picture.height = height_;
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(frame.pixels.data());
    static_assert(sizeof(Rgba) == 4);
    if (!WebPPictureImportRGBA(&picture, rgba, width_ * 4)) {
        WebPPictureFree(&picture);
        return fail(ErrorKind::internal, "libwebp: out of memory taking a frame");
    }
    const int ok = WebPAnimEncoderAdd(encoder_->encoder, &picture, static_cast<int>(ms), &encoder_->config);
    WebPPictureFree(&picture);
    if (!ok) return fail(ErrorKind::internal, "libwebp: " + encoder_error(encoder_->encoder));
    ++encoded_;
    last_ = frame;
    last_ms_ = ms;
    return {};
}

Result<void> AnimationWriter::finish(std::int64_t end_ms,
                                     const std::function<Result<void>(std::string_view)>& write) {
    if (encoded_ == 0) return fail(ErrorKind::state, "an animation without frames");
    if (end_ms <= last_ms_) end_ms = last_ms_ + 1;
    if (!WebPAnimEncoderAdd(encoder_->encoder, nullptr, static_cast<int>(end_ms), nullptr))
        return fail(ErrorKind::internal, "libwebp: " + encoder_error(encoder_->encoder));
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder_->encoder, &data))
        return fail(ErrorKind::internal, "libwebp: " + encoder_error(encoder_->encoder));
    encoder_.reset();
    auto written = write(std::string_view(reinterpret_cast<const char*>(data.bytes), data.size));
    WebPDataClear(&data);
    return written;
}

}  // namespace panelhost::render
