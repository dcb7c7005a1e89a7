/*
 * Draws the recording mark from one bold text mask, sizing the plate around it at backing scale s.
 */
#include "overlay/mark.h"

#include <algorithm>
#include <cmath>

namespace kiv::overlay {
namespace {

constexpr Colour kPlate{27, 27, 30};
constexpr Colour kDot{255, 85, 88};
constexpr Colour kWhite{255, 255, 255};

int round(double x) { return static_cast<int>(std::lround(x)); }

}  // namespace

Frame drawMark(Text& text, std::string_view mark, double s) {
  const Mask m = text.Draw(mark, 13 * s, true, 0);
  // The text gets 4 s above and below, with a floor of 24 s. The width leaves 22 s before the text
  // (the dot is centred at 12 s) and 9 s after it.
  const int h = std::max(m.H + round(8 * s), round(24 * s));
  const int w = m.W + round(31 * s);
  Frame f(Rect{{0, 0}, {w, h}});
  roundRect(f, {0, 0}, {w, h}, 6 * s, 0.96, kPlate);
  circle(f, round(12 * s), h / 2, 4 * s, 1, kDot);
  mask(f, m, round(22 * s), (h - m.H) / 2, 1, kWhite);
  return f;
}

}  // namespace kiv::overlay
