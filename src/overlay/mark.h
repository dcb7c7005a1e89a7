#ifndef KIV_OVERLAY_MARK_H_
#define KIV_OVERLAY_MARK_H_

#include <string_view>

#include "overlay/canvas.h"
#include "overlay/text.h"

namespace kiv::overlay {

// The recording mark's picture at backing scale s, its origin at (0, 0): a
// dark rounded plate with a red dot and the text in white bold. The plate is
// at least round(24 s) pixels high.
Frame drawMark(Text& text, std::string_view mark, double s);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_MARK_H_
