/*
 * Renders label text with FreeType, after fontconfig locates the default font file. find_default
 * resolves the file, and open loads it at one pixel size into a Face that owns both the FreeType
 * library and the face. text_width and draw walk the same decoded code points with the same
 * per-glyph advances in FreeType's 26.6 fixed-point units, so a label centred on its measured
 * width lands where that width predicts. Both skip glyphs that fail to load.
 */
#include "render/label_font.h"
#include <fmt/format.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

namespace panelhost::render {
namespace {

// UTF-8 to code points; a byte that does not start a complete, well-formed
// sequence becomes '?'.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 110xxxxx takes 1 continuation byte, 1110xxxx 2,
        // 11110xxx 3; a stray continuation byte or 0xF8 and above gives 4, which is never
        // accepted.
        const std::size_t extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
        // Also fails when the string ends before all continuation bytes.
        bool ok = extra < 4 && s.size() - i > extra;
        // Keeps the lead byte's payload bits (mask 0x1F, 0x0F or 0x07): for C3 A9, cp starts at
        // 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c >> 6) == 2;
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(ok ? cp : U'?');
        // On failure only one byte is consumed, so decoding picks up again at the next byte.
        i += ok ? extra + 1 : 1;
    }
    return out;
}

}  // namespace

struct LabelFont::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        // The face is released before the library it was created from.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

Result<std::filesystem::path> LabelFont::find_default() {
    static constexpr char kFamily[] = "DejaVu Sans";
    const Error missing{ErrorKind::input, "the label font \"DejaVu Sans\" is not installed (Debian package fonts-dejavu-core)"};

    // Each fontconfig object is held with its destroy function, so every early return frees it.
    const std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config) return std::unexpected(Error{ErrorKind::input, "cannot load the fontconfig configuration to find the label font"});
    const std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> wanted(
        FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, kFamily, FC_WEIGHT, FcTypeInteger, FC_WEIGHT_REGULAR,
                       FC_SLANT, FcTypeInteger, FC_SLANT_ROMAN, FC_WIDTH, FcTypeInteger, FC_WIDTH_NORMAL,
                       static_cast<char*>(nullptr)),
        FcPatternDestroy);
    if (!wanted || !FcConfigSubstitute(config.get(), wanted.get(), FcMatchPattern))
        return std::unexpected(Error{ErrorKind::input, "cannot ask fontconfig for the label font"});
    FcDefaultSubstitute(wanted.get());
    FcResult result = FcResultNoMatch;
    const std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(
        FcFontMatch(config.get(), wanted.get(), &result), FcPatternDestroy);
    if (!match) return std::unexpected(missing);

    // fontconfig always offers some font: take it only when one of its
    // family names is exactly ours.
    bool ours = false;
    FcChar8* family = nullptr;
    for (int i = 0; !ours && FcPatternGetString(match.get(), FC_FAMILY, i, &family) == FcResultMatch; ++i)
        ours = std::string_view(reinterpret_cast<const char*>(family)) == kFamily;
    FcChar8* file = nullptr;
    if (!ours || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch)
        return std::unexpected(missing);
    return std::filesystem::path(reinterpret_cast<const char*>(file));
}

Result<LabelFont> LabelFont::open(const std::filesystem::path& path, int pixel_size) {
    // Created first so that a failure after FreeType starts still releases whatever was set up,
    // through the Face destructor.
    auto face = std::make_unique<Face>();
    if (FT_Init_FreeType(&face->library) != 0)
        return std::unexpected(Error{ErrorKind::input, "cannot start FreeType"});
    if (FT_New_Face(face->library, path.c_str(), 0, &face->face) != 0)
        return std::unexpected(Error{ErrorKind::input, fmt::format("{}: cannot open font", path.string())});
    if (FT_Set_Pixel_Sizes(face->face, 0, static_cast<FT_UInt>(pixel_size)) != 0)
        return std::unexpected(Error{ErrorKind::input, fmt::format("{}: no size {} px", path.string(), pixel_size)});
    return LabelFont(std::move(face), pixel_size);
}

LabelFont::LabelFont(std::unique_ptr<Face> face, int pixel_size)
    : face_(std::move(face)), pixel_size_(pixel_size) {}
LabelFont::LabelFont(LabelFont&&) noexcept = default;
LabelFont& LabelFont::operator=(LabelFont&&) noexcept = default;
LabelFont::~LabelFont() = default;

// The size metrics are in 26.6 fixed point; shifting right by 6 drops the fraction.
int LabelFont::ascent() const { return static_cast<int>(face_->face->size->metrics.ascender >> 6); }
int LabelFont::line_height() const { return static_cast<int>(face_->face->size->metrics.height >> 6); }

int LabelFont::text_width(std::string_view text) const {
    long width = 0;
    for (char32_t cp : decode_utf8(text)) {
        if (FT_Load_Char(face_->face, cp, FT_LOAD_DEFAULT) != 0) continue;
        width += face_->face->glyph->advance.x;
    }
    // Advances are summed in 26.6 units and rounded up to whole pixels: 640 + 650 = 1290 gives
    // (1290 + 63) >> 6 = 21.
    return static_cast<int>((width + 63) >> 6);
}

void LabelFont::draw(Frame& frame, int x, int baseline, std::string_view text, Rgb colour) const {
    long pen = static_cast<long>(x) << 6;
    for (char32_t cp : decode_utf8(text)) {
        if (FT_Load_Char(face_->face, cp, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face_->face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        // The glyph bitmap starts at the whole-pixel pen position plus its left bearing, and its
        // top sits bitmap_top pixels above the baseline.
        const int left = static_cast<int>(pen >> 6) + g->bitmap_left;
        const int top = baseline - g->bitmap_top;
        for (unsigned row = 0; row < bm.rows; ++row) {
            const int y = top + static_cast<int>(row);
            // The parts of a glyph outside the frame are clipped row by row and column by column.
            if (y < 0 || y >= frame.height) continue;
            for (unsigned col = 0; col < bm.width; ++col) {
                const int px = left + static_cast<int>(col);
                if (px < 0 || px >= frame.width) continue;
                const unsigned cover = bm.buffer[row * bm.pitch + col];
                if (cover == 0) continue;
                Rgba& d = frame.at(px, y);
                auto mix = [&](std::uint8_t s, std::uint8_t t) {
                    return static_cast<std::uint8_t>((s * cover + t * (255 - cover) + 127) / 255);
                };
                // Colour is blended by coverage with rounding, and alpha only rises to the
                // coverage, so text over a transparent area becomes partly opaque.
                d = {mix(colour.r, d.r), mix(colour.g, d.g), mix(colour.b, d.b),
                     static_cast<std::uint8_t>(std::max<unsigned>(d.a, cover))};
            }
        }
        pen += g->advance.x;
    }
}

}  // namespace panelhost::render
