#ifndef KIV_BENCH_DISPLAY_FRAMES_H_
#define KIV_BENCH_DISPLAY_FRAMES_H_

#include <stdint.h>

#include "sim/frame_pattern.h"
#include "sim/pixel_buffer.h"

namespace kiv::bench {

// The pictures a session streams from the simulated display of the given
// size with no windows: frame n shows content counter n + 1, as the display
// advances once per tick. Draws frame n over a buffer of that size.
inline void DrawDisplayFrame(int width, int height, uint64_t n, kiv_pixbuf* buffer) {
  sim::Display display;
  display.ID = 1;
  display.Width = width;
  display.Height = height;
  display.ModeWidth = width;
  display.ModeHeight = height;
  sim::DrawFrame(display, n + 1, {}, buffer);
}

}  // namespace kiv::bench

#endif  // KIV_BENCH_DISPLAY_FRAMES_H_
