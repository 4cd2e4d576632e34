#include "render/animation.h"

#include <webp/encode.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "render/png_file.h"

namespace panelhost::render {

// The settings every frame is encoded with.
struct AnimationWriter::Config {
    WebPConfig webp{};
};

namespace {

// Sizes of the container's parts.
constexpr std::size_t kRiffHeader = 12;    // "RIFF", size, "WEBP"
constexpr std::size_t kChunkHeader = 8;    // fourcc, size
constexpr std::size_t kVp8xPayload = 10;
constexpr std::size_t kAnimPayload = 6;
constexpr std::size_t kAnmfHeader = 16;    // the frame's place, size, duration and flags
// The RIFF size field is 32-bit.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull - 8;

// VP8X flags, and the ANMF flag for a frame drawn over the canvas without
// blending (its pixels, alpha included, replace those under it; with
// blending, a transparent pixel leaves the one under it, an opaque one
// replaces it).
constexpr std::uint8_t kAlphaFlag = 0x10;
constexpr std::uint8_t kAnimationFlag = 0x02;
constexpr std::uint8_t kNoBlend = 0x02;

void put24(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}
void chunk_header(std::string& out, const char* fourcc, std::uint32_t size) {
    out.append(fourcc, 4);
    put32(out, size);
}

// RIFF, VP8X and ANIM: the file's head, its sizes as they stand.
std::string head(std::uint64_t file_size, int width, int height, bool alpha) {
    std::string out;
    chunk_header(out, "RIFF", static_cast<std::uint32_t>(file_size - kChunkHeader));
    out += "WEBP";
    chunk_header(out, "VP8X", kVp8xPayload);
    out += static_cast<char>(kAnimationFlag | (alpha ? kAlphaFlag : 0));
    out.append(3, '\0');
    put24(out, static_cast<std::uint32_t>(width - 1));
    put24(out, static_cast<std::uint32_t>(height - 1));
    chunk_header(out, "ANIM", kAnimPayload);
    put32(out, 0x00000000);   // background: transparent
    out += '\0';              // loop count 0: forever
    out += '\0';
    return out;
}

// The image chunks of a still WebP file (the encoder's output): what an
// ANMF chunk holds after its header. A lossless picture is one VP8L chunk.
Result<std::string> image_chunks(std::string_view file) {
    if (file.size() < kRiffHeader || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WEBP")
        return fail(ErrorKind::internal, "libwebp: the encoder gave no WebP file");
    std::string out;
    for (std::size_t at = kRiffHeader; at + kChunkHeader <= file.size();) {
        const std::string_view fourcc = file.substr(at, 4);
        const std::uint64_t size = get32(file, at + 4);
        const std::uint64_t whole = kChunkHeader + size + (size & 1);
        if (at + whole > file.size()) return fail(ErrorKind::internal, "libwebp: the encoder's chunks overrun its file");
        if (fourcc == "VP8L" || fourcc == "VP8 " || fourcc == "ALPH") out.append(file.substr(at, whole));
        at += whole;
    }
    if (out.empty()) return fail(ErrorKind::internal, "libwebp: the encoder gave no image chunk");
    return out;
}

int writer(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
    return 1;
}

}  // namespace

Result<std::unique_ptr<AnimationWriter>> AnimationWriter::open(const std::filesystem::path& path, int width,
                                                               int height) {
    if (width < 1 || height < 1 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        return fail(ErrorKind::limit, fmt::format("an animation of {} x {} pixels: WebP takes 1 to {} either way", width,
                                                  height, WEBP_MAX_DIMENSION));
    if (auto why = picture_beyond_limits("animation", width, height)) return fail(ErrorKind::limit, *why);
    std::unique_ptr<AnimationWriter> w(new AnimationWriter);
    w->config_ = std::make_unique<Config>();
    WebPConfig& config = w->config_->webp;
    if (!WebPConfigInit(&config)) return fail(ErrorKind::internal, "libwebp: version mismatch");
    config.lossless = 1;
    config.quality = 50;       // lossless: how hard to try, not what is kept
    config.method = 2;
    config.exact = 1;          // keep the colour under transparent pixels as drawn
    config.thread_level = 0;
    if (!WebPValidateConfig(&config)) return fail(ErrorKind::internal, "libwebp: the encoder settings are refused");
    w->width_ = width;
    w->height_ = height;
    auto out = files::OutputFile::open_rewritable(path, "animation");
    if (!out) return std::unexpected(out.error());
    w->out_ = std::move(*out);
    // The head as it will be; its sizes and flags are rewritten at the end.
    const std::string start = head(kRiffHeader + 2 * kChunkHeader + kVp8xPayload + kAnimPayload, width, height, false);
    w->out_->stream().write(start.data(), static_cast<std::streamsize>(start.size()));
    return w;
}

AnimationWriter::~AnimationWriter() = default;

Result<AnimationWriter::Pending> AnimationWriter::encode(const Rgba* first, int stride, int x, int y, int width,
                                                         int height, bool blend, std::int64_t ms) const {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return fail(ErrorKind::internal, "libwebp: version mismatch");
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    static_assert(sizeof(Rgba) == 4);
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(first);
    if (!WebPPictureImportRGBA(&picture, rgba, stride * 4)) {
        WebPPictureFree(&picture);
        return fail(ErrorKind::internal, "libwebp: out of memory taking a frame");
    }
    std::string file;
    picture.writer = writer;
    picture.custom_ptr = &file;
    const int ok = WebPEncode(&config_->webp, &picture);
    const int why = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) return fail(ErrorKind::internal, fmt::format("libwebp: a frame could not be encoded (error {})", why));
    auto image = image_chunks(file);
    if (!image) return std::unexpected(image.error());
    return Pending{.x = x, .y = y, .width = width, .height = height, .blend = blend, .ms = ms,
                   .image = std::move(*image)};
}

Result<void> AnimationWriter::add(const Frame& frame, std::int64_t ms) {
    if (finished_) return fail(ErrorKind::state, "a frame after the animation was finished");
    if (frame.width != width_ || frame.height != height_)
        return fail(ErrorKind::state, fmt::format("a frame of {} x {} in an animation of {} x {}", frame.width,
                                                  frame.height, width_, height_));
    if (ms <= last_ms_ && frames_ > 0) return fail(ErrorKind::state, "animation frames out of time order");
    if (frames_ >= kMaxAnimationFrames)
        return fail(ErrorKind::limit, fmt::format("more than {} frames in one animation", kMaxAnimationFrames));
    ++frames_;
    last_ms_ = ms;   // a repeat's time too: the next frame comes after it
    if (encoded_ > 0 && frame.pixels == last_.pixels) return {};   // the frame before lasts longer

    // The rectangle the frame differs in from the one before (the whole
    // picture for the first), its corner on even pixels as ANMF places it.
    int x0 = 0, y0 = 0, x1 = width_ - 1, y1 = height_ - 1;
    if (encoded_ > 0) {
        x0 = width_, y0 = height_, x1 = -1, y1 = -1;
        for (int y = 0; y < height_; ++y) {
            const Rgba* now = &frame.at(0, y);
            const Rgba* before = &last_.at(0, y);
            if (std::memcmp(now, before, sizeof(Rgba) * static_cast<std::size_t>(width_)) == 0) continue;
            y0 = std::min(y0, y);
            y1 = y;
            int left = 0, right = width_ - 1;
            while (now[left] == before[left]) ++left;
            while (now[right] == before[right]) --right;
            x0 = std::min(x0, left);
            x1 = std::max(x1, right);
        }
        x0 &= ~1;
        y0 &= ~1;
    }
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    // Where every pixel that changed is opaque, the frame is drawn over the
    // one before with blending, and the pixels that stayed are transparent
    // in it, which compresses far better: a needle's sweep is then a thin
    // arc on nothing. (Blending a pixel not fully opaque would mix it with
    // the one under it: such a frame replaces its rectangle as it is.)
    bool blend = encoded_ > 0;
    for (int y = y0; y <= y1 && blend; ++y)
        for (int x = x0; x <= x1 && blend; ++x) blend = frame.at(x, y).a == 255 || frame.at(x, y) == last_.at(x, y);
    Result<Pending> encoded;
    if (blend) {
        std::vector<Rgba> changed(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (frame.at(x, y) != last_.at(x, y))
                    changed[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(w) + (x - x0)] = frame.at(x, y);
        encoded = encode(changed.data(), w, x0, y0, w, h, true, ms);
    } else {
        encoded = encode(&frame.at(x0, y0), frame.width, x0, y0, w, h, false, ms);
    }
    if (!encoded) return std::unexpected(encoded.error());
    if (encoded_ > 0)
        if (auto r = write_pending(ms - pending_.ms); !r) return r;
    pending_ = std::move(*encoded);
    // The file has alpha where a frame has: a picture's own transparency, or
    // a blended frame's transparent pixels.
    alpha_ = alpha_ || blend;
    for (int y = y0; y <= y1 && !alpha_; ++y)
        for (int x = x0; x <= x1 && !alpha_; ++x) alpha_ = frame.at(x, y).a != 255;
    last_.width = frame.width;
    last_.height = frame.height;
    last_.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    ++encoded_;
    return {};
}

Result<void> AnimationWriter::write_frame(const Pending& frame, std::int64_t duration) {
    const std::uint64_t payload = kAnmfHeader + frame.image.size();
    if (out_->size() + kChunkHeader + payload > kMaxFileSize)
        return fail(ErrorKind::limit, "the animation would pass WebP's 4 GiB; take a part of the flight or a lower "
                                      "frame rate");
    std::string anmf;
    chunk_header(anmf, "ANMF", static_cast<std::uint32_t>(payload));
    put24(anmf, static_cast<std::uint32_t>(frame.x / 2));
    put24(anmf, static_cast<std::uint32_t>(frame.y / 2));
    put24(anmf, static_cast<std::uint32_t>(frame.width - 1));
    put24(anmf, static_cast<std::uint32_t>(frame.height - 1));
    put24(anmf, static_cast<std::uint32_t>(duration));
    anmf += static_cast<char>(frame.blend ? 0 : kNoBlend);
    auto& out = out_->stream();
    out.write(anmf.data(), static_cast<std::streamsize>(anmf.size()));
    out.write(frame.image.data(), static_cast<std::streamsize>(frame.image.size()));
    return {};
}

Result<void> AnimationWriter::write_pending(std::int64_t duration) {
    // Beyond the longest duration a frame holds, the picture goes on as a
    // frame of one pixel that changes nothing.
    const Pending* frame = &pending_;
    Pending repeat;
    while (duration > kMaxFrameDuration) {
        if (auto r = write_frame(*frame, kMaxFrameDuration); !r) return r;
        duration -= kMaxFrameDuration;
        if (frame == &pending_) {
            auto one = encode(&last_.at(0, 0), last_.width, 0, 0, 1, 1, false, 0);
            if (!one) return std::unexpected(one.error());
            repeat = std::move(*one);
            frame = &repeat;
        }
    }
    return write_frame(*frame, std::max<std::int64_t>(duration, 1));
}

Result<void> AnimationWriter::finish(std::int64_t end_ms) {
    if (finished_) return fail(ErrorKind::state, "the animation was finished before");
    if (encoded_ == 0) return fail(ErrorKind::state, "an animation without frames");
    finished_ = true;
    if (auto r = write_pending(std::max(end_ms, last_ms_ + 1) - pending_.ms); !r) return r;
    pending_ = {};
    if (auto r = out_->rewrite(0, head(out_->size(), width_, height_, alpha_)); !r) return r;
    return out_->commit();
}

}  // namespace panelhost::render
