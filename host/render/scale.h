// Scaling a drawn gauge into the box a panel gives it, and laying it over
// the window.
#pragma once

#include "render/pixels.h"

namespace panelhost::render {

// `frame` scaled to width x height (each at least 1). Each axis on its own:
// shrinking averages the area each new pixel covers, enlarging interpolates
// bilinearly between pixel centres; both on premultiplied RGBA, so that
// transparent pixels lend no colour to their neighbours. A size that does not
// change is an exact copy.
Frame scale(const Frame& frame, int width, int height);

// Draws `top` over `frame` with its top-left corner at (x, y), source over
// destination (straight alpha), clipped to the frame. Where the frame is
// transparent the result is exactly `top`'s pixel.
void composite(Frame& frame, const Frame& top, int x, int y);

}  // namespace panelhost::render
