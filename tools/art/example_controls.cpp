// The example gauge's bitmaps (examples/controls/bitmaps/), all 24 bits per
// pixel, pure black transparent:
//   background.bmp   200 x 160: a dark plate with the switch's ON/OFF
//                    labels, the lamp's bezel, the dial (0 to 10) and the
//                    knob's well
//   switch_off.bmp,  24 x 48: a toggle switch, its lever down (picture 0)
//   switch_on.bmp    and up (picture 1)
//   lamp_dark.bmp,   24 x 24: a green lens, dark and lit
//   lamp_lit.bmp
//   knob.bmp         36 x 36: a knurled knob whose white line points to +x
//   needle.bmp       48 x 8: the dial's needle, pointing to +x from (6, 4)
//
// The places here are the ones examples/controls/controls.cpp gives its
// elements and areas; change both together.
#include <cmath>
#include <string>

#include "lib/bmp.h"
#include "lib/canvas.h"
#include "lib/lighting.h"
#include "lib/registry.h"
#include "lib/text.h"

namespace art::example_controls {
namespace {

constexpr int kWidth = 200, kHeight = 160;
constexpr Vec2 kDialCentre{136, 62};
constexpr double kDialRadius = 48;
constexpr Vec2 kKnobCentre{136, 134};
constexpr Vec2 kLampCentre{40, 118};
constexpr Vec2 kSwitchCentre{40, 54};

// The dial runs from 0 at 135 degrees (lower left) clockwise to 10 at 45
// degrees (lower right), 27 degrees a unit.
double dial_angle(double value) { return 135.0 + 27.0 * value; }

const Vec3 kLight = light_from(225, 50);

const Rgba kPlate = rgb(58, 62, 66);
const Rgba kPlateEdge = rgb(92, 97, 102);
const Rgba kFace = rgb(24, 26, 28);
const Rgba kWhite = rgb(236, 236, 228);
const Rgba kMetal = rgb(170, 172, 176);

std::expected<Font, std::string> label_font() { return Font::load(dejavu("DejaVuSansCondensed-Bold.ttf")); }

// Text centred on a point (its outlines' box centred there).
std::expected<void, std::string> centred_text(Canvas& c, const Font& font, const char* text, Vec2 at, double size) {
    const TextStyle style{.size_px = size};
    auto box = font.measure(text, style);
    if (!box) return std::unexpected(box.error());
    const Vec2 origin{at.x - (box->x0 + box->x1) / 2, at.y - (box->y0 + box->y1) / 2};
    auto mask = font.render(c.width(), c.height(), text, origin, style);
    if (!mask) return std::unexpected(mask.error());
    c.fill(*mask, kWhite);
    return {};
}

std::expected<Canvas, std::string> background() {
    auto font = label_font();
    if (!font) return std::unexpected(font.error());
    Canvas c(kWidth, kHeight);
    const Box all{0, 0, double(kWidth), double(kHeight)};
    c.fill(rounded_rectangle(kWidth, kHeight, all, 10), kPlateEdge);
    c.fill(rounded_rectangle(kWidth, kHeight, {2, 2, kWidth - 2.0, kHeight - 2.0}, 8),
           linear_gradient({0, 0}, {0, double(kHeight)}, {{{0, rgb(70, 75, 80)}, {1, kPlate}}}));

    // The switch: its labels and a round boss under the lever.
    if (auto r = centred_text(c, *font, "ON", {kSwitchCentre.x, 16}, 12); !r) return std::unexpected(r.error());
    if (auto r = centred_text(c, *font, "OFF", {kSwitchCentre.x, 92}, 12); !r) return std::unexpected(r.error());
    c.fill(circle(kWidth, kHeight, kSwitchCentre, 11), rgb(40, 42, 45));

    // The lamp's bezel.
    c.fill(ring(kWidth, kHeight, kLampCentre, 11, 15), kMetal);

    // The dial: a dark face, a tick a unit (long at 0, 5 and 10), numerals.
    c.fill(circle(kWidth, kHeight, kDialCentre, kDialRadius + 2), kPlateEdge);
    c.fill(circle(kWidth, kHeight, kDialCentre, kDialRadius), kFace);
    for (int v = 0; v <= 10; ++v) {
        const double a = dial_angle(v);
        const bool major = v % 5 == 0;
        c.fill(line(kWidth, kHeight, polar(kDialCentre, a, kDialRadius - (major ? 12 : 8)),
                    polar(kDialCentre, a, kDialRadius - 3), major ? 2.5 : 1.5),
               kWhite);
    }
    for (int v : {0, 5, 10}) {
        const std::string n = std::to_string(v);
        if (auto r = centred_text(c, *font, n.c_str(), polar(kDialCentre, dial_angle(v), kDialRadius - 21), 11); !r)
            return std::unexpected(r.error());
    }

    // The knob's well and its label.
    c.fill(circle(kWidth, kHeight, kKnobCentre, 20), rgb(36, 38, 41));
    if (auto r = centred_text(c, *font, "SET", {kKnobCentre.x - 38, kKnobCentre.y}, 11); !r)
        return std::unexpected(r.error());
    return c;
}

// The toggle: a hexagon nut, and a bat handle from its centre up or down.
Canvas toggle(bool on) {
    constexpr int w = 24, h = 48;
    Canvas c(w, h);
    const Vec2 centre{12, 24};
    c.fill(circle(w, h, centre, 9), kMetal);
    c.fill(circle(w, h, centre, 6), rgb(120, 122, 126));
    const Vec2 tip = on ? Vec2{12, 4} : Vec2{12, 44};
    c.fill(line(w, h, centre, tip, 5, Cap::round), rgb(214, 216, 220));
    c.fill(circle(w, h, tip, 4), rgb(236, 238, 240));
    return c;
}

Canvas lamp(bool lit) {
    constexpr int s = 24;
    Canvas c(s, s);
    const Vec2 centre{12, 12};
    const Rgba glass = lit ? rgb(110, 250, 120) : rgb(24, 70, 32);
    c.fill(circle(s, s, centre, 11), radial_gradient({9, 9}, 12, {{{0, lit ? rgb(220, 255, 220) : rgb(60, 110, 70)},
                                                                     {1, glass}}}));
    return c;
}

Canvas knob() {
    constexpr int s = 36;
    Canvas c(s, s);
    const Vec2 centre{18, 18};
    // A knurled skirt: sixteen ridges round a domed cap.
    c.fill(circle(s, s, centre, 17), rgb(70, 72, 76));
    for (int i = 0; i < 16; ++i) {
        const double a = i * 22.5;
        c.fill(line(s, s, polar(centre, a, 13), polar(centre, a, 17), 1.5), rgb(110, 112, 116));
    }
    Mask cap = circle(s, s, centre, 13);
    c.fill(cap, [&](Vec2 p) {
        const double k = 0.35 + 0.65 * diffuse(dome_normal(p, centre, 13, 0.4), kLight);
        return Rgba{float(0.42 * k), float(0.43 * k), float(0.46 * k), 1};
    });
    c.fill(line(s, s, centre + Vec2{3, 0}, centre + Vec2{16, 0}, 3, Cap::round), kWhite);
    return c;
}

Canvas needle() {
    constexpr int w = 48, h = 8;
    Canvas c(w, h);
    const Vec2 pivot{6.5, 4};
    c.fill(line(w, h, pivot - Vec2{5, 0}, pivot + Vec2{40, 0}, 2.5, Cap::round), rgb(250, 120, 40));
    c.fill(circle(w, h, pivot, 3.5), kMetal);
    return c;
}

std::expected<Files, std::string> draw_set() {
    auto plate = background();
    if (!plate) return std::unexpected("background: " + plate.error());
    const std::string dir = "examples/controls/bitmaps/";
    Files files;
    files.push_back({dir + "background.bmp", encode_bmp24(*plate)});
    files.push_back({dir + "switch_off.bmp", encode_bmp24(toggle(false))});
    files.push_back({dir + "switch_on.bmp", encode_bmp24(toggle(true))});
    files.push_back({dir + "lamp_dark.bmp", encode_bmp24(lamp(false))});
    files.push_back({dir + "lamp_lit.bmp", encode_bmp24(lamp(true))});
    files.push_back({dir + "knob.bmp", encode_bmp24(knob())});
    files.push_back({dir + "needle.bmp", encode_bmp24(needle())});
    return files;
}

const Registrar registrar{"example_controls", draw_set};

}  // namespace
}  // namespace art::example_controls
