// ExampleControls: a gauge that takes the pilot's hands, for authors to copy.
// Everything in it is described in docs/example-gauge.md; the records'
// meaning is in <gauge/records.h> and docs/pointer-and-failures.md.
//
//   - a two-position switch: its click area posts the event kSwitchFlipped,
//     which the panel's events file (events.toml beside the module) turns
//     into a toggle of token 901; the switch shows token 901;
//   - a lamp that follows the switch: lit while token 901 is not 0;
//   - a knob turned by the mouse wheel through a click handler, from 0 to 10
//     a notch at a time (the handler keeps the setting in the module);
//   - a dial needle that shows the knob's setting, with failures: key 17
//     freezes it, key 19 makes it read 0; key 18 hides the lamp.
#include <gauge/frame.h>

using gauge::kDrawBilinear;
using gauge::kDrawErase;
using gauge::kDrawLit;
using gauge::kDrawTransparent;

namespace {

constexpr std::uint32_t kStoredFlags = kDrawTransparent | kDrawErase | kDrawBilinear;  // 0x83

// The switch's position: 0 off, 1 on. The events file toggles it.
constexpr std::uint32_t kSwitchToken = 901;
// Posted by the switch's click area; events.toml says what it does.
constexpr std::uint32_t kSwitchFlipped = 0x11000;

// Failure keys this gauge's elements name.
constexpr std::uint32_t kDialStuck = 17;      // the needle freezes
constexpr std::uint32_t kLampBurntOut = 18;   // the lamp is not drawn
constexpr std::uint32_t kDialUnpowered = 19;  // the needle reads 0

constexpr double kKnobMax = 10.0;

// ---------------------------------------------------------- module state

// The knob's setting, 0 to 10: module data, changed by the knob's handler,
// read by the knob's and the needle's update callbacks.
double KnobSetting = 0.0;

// ---------------------------------------------------------- click handler

// The knob's area accepts the wheel only: one call a notch. Returning
// non-zero says the action was dealt with (the area has no event to post
// anyway).
std::int32_t __stdcall KnobTurned(std::int32_t, std::int32_t, std::uint32_t action, const MouseRect*) {
    if (action == gauge::kMouseWheelUp && KnobSetting < kKnobMax) KnobSetting += 1.0;
    if (action == gauge::kMouseWheelDown && KnobSetting > 0.0) KnobSetting -= 1.0;
    return 1;
}

// ---------------------------------------------------------- update callbacks

// Picture 0 (off, dark) for 0, picture 1 (on, lit) for anything else.
double __stdcall SwitchCallback(IconElement* lever) {
    lever->header.draw_flags |= kDrawLit;
    return lever->source.value != 0.0 ? 1.0 : 0.0;
}

double __stdcall LampCallback(IconElement* lamp) {
    lamp->header.draw_flags |= kDrawLit;
    return lamp->source.value != 0.0 ? 1.0 : 0.0;
}

double __stdcall KnobCallback(NeedleElement* knob) {
    knob->header.draw_flags |= kDrawLit;
    return KnobSetting;
}

double __stdcall DialNeedleCallback(NeedleElement* needle) {
    needle->header.draw_flags |= kDrawLit;
    return KnobSetting;
}

// ---------------------------------------------------------- tables

// The dial and the knob turn alike: 0 at the lower left (135 degrees), 5 up,
// 10 at the lower right; each row is a point in that direction from the
// element's position.
constexpr NonlinearityRow DialTable[] = {
    {.point = {136 - 30, 62 + 30}, .value = 0.0},
    {.point = {136, 62 - 42}, .value = 5.0},
    {.point = {136 + 30, 62 + 30}, .value = 10.0},
};
constexpr NonlinearityRow KnobTable[] = {
    {.point = {136 - 10, 134 + 10}, .value = 0.0},
    {.point = {136, 134 - 14}, .value = 5.0},
    {.point = {136 + 10, 134 + 10}, .value = 10.0},
};

// ---------------------------------------------------------- element tree

extern StaticImage Background;
extern IconElement Switch;
extern IconElement Lamp;
extern NeedleElement Knob;
extern NeedleElement DialNeedle;

constexpr FailureRecord BackgroundFailures[] = {{}};
constexpr FailureRecord SwitchFailures[] = {{}};
constexpr FailureRecord LampFailures[] = {{.key = kLampBurntOut, .action = gauge::kFailHide}, {}};
constexpr FailureRecord KnobFailures[] = {{}};
constexpr FailureRecord DialNeedleFailures[] = {
    {.key = kDialStuck, .action = gauge::kFailFreeze},
    {.key = kDialUnpowered, .action = gauge::kFailZero},
    {},
};

ElementHeader* const BackgroundChildren[] = {&Switch.header, &Lamp.header, &Knob.header, &DialNeedle.header, nullptr};

constinit StaticImage Background{
    .header = {
        .kind = gauge::kElementStaticImage,
        .resource_id = 0x100,
        .gauge = &Gauge,
        .children = BackgroundChildren,
        .failures = BackgroundFailures,
        .draw_flags = kStoredFlags,
    },
};

constinit IconElement Switch{
    .header = {
        .kind = gauge::kElementIcon,
        .resource_id = 0x1100,
        .position = {28, 30},
        .gauge = &Gauge,
        .failures = SwitchFailures,
        .draw_flags = kStoredFlags,
    },
    .source = {.token = kSwitchToken},
    .update = SwitchCallback,
    .switch_mode = 3,
    .picture_count = 2,
};

constinit IconElement Lamp{
    .header = {
        .kind = gauge::kElementIcon,
        .resource_id = 0x1200,
        .position = {28, 106},
        .gauge = &Gauge,
        .failures = LampFailures,
        .draw_flags = kStoredFlags,
    },
    .source = {.token = kSwitchToken},
    .update = LampCallback,
    .switch_mode = 3,
    .picture_count = 2,
};

constinit NeedleElement Knob{
    .header = {
        .kind = gauge::kElementNeedle,
        .resource_id = 0x1300,
        .position = {136, 134},
        .pivot = {18, 18},
        .gauge = &Gauge,
        .failures = KnobFailures,
        .draw_flags = kStoredFlags,
    },
    .table = KnobTable,
    .table_rows = CountOf(KnobTable),
    .update = KnobCallback,
};

constinit NeedleElement DialNeedle{
    .header = {
        .kind = gauge::kElementNeedle,
        .resource_id = 0x1400,
        .position = {136, 62},
        .pivot = {6, 4},
        .gauge = &Gauge,
        .failures = DialNeedleFailures,
        .draw_flags = kStoredFlags,
    },
    .table = DialTable,
    .table_rows = CountOf(DialTable),
    .update = DialNeedleCallback,
};

constexpr char Tooltip[] = "Example controls: click the switch, turn the knob with the wheel";

}  // namespace

// ---------------------------------------------------------- handed to the frame

extern const char GaugeName[] = "ExampleControls";

ElementHeader* const GaugeElements[1] = {&Background.header};

// One parent area for the whole gauge (its box all zero) with the tooltip,
// and two click areas inside it, in gauge pixels.
extern const MouseRect GaugeMouseArea[] = {
    {.type = gauge::kMouseParent, .cursor = gauge::kCursorDefault},
    {.type = gauge::kMouseTooltip, .cursor = gauge::kCursorDefault, .function = Tooltip, .data = &GaugeMouseArea[0]},
    // The switch: a left press posts kSwitchFlipped (no handler).
    {.type = gauge::kMouseChild,
     .box = {24, 26, 32, 56},
     .cursor = gauge::kCursorHand,
     .mouse_flags = gauge::kMouseLeftPress,
     .event_id = kSwitchFlipped},
    // The knob: the wheel, through KnobTurned.
    {.type = gauge::kMouseChild,
     .box = {118, 116, 36, 36},
     .cursor = gauge::kCursorGrab,
     .mouse_flags = gauge::kMouseWheelUp | gauge::kMouseWheelDown,
     .function = KnobTurned},
    {.type = gauge::kMouseEndParent, .cursor = gauge::kCursorDefault},
    {.type = gauge::kMouseEnd, .cursor = gauge::kCursorDefault},
};

// The elements read only their own source variables, which the host
// refreshes; the knob's setting is the module's own.
ModuleVar* const ModuleVars[] = {nullptr};
