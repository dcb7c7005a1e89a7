#ifndef KIV_AGENTUI_DROPHELP_LOGO_H_
#define KIV_AGENTUI_DROPHELP_LOGO_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::agentui {

// One 8-bit RGBA colour, not premultiplied.
struct Rgba {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 255;

  bool operator==(const Rgba&) const = default;
};

// A picture of non-premultiplied 8-bit RGBA pixels, rows top to bottom.
struct LogoPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // Width x Height x 4 bytes

  Rgba At(int x, int y) const;
};

// The largest side a logo PNG may have; larger ones are refused before any
// pixel buffer is made.
inline constexpr int kLogoMaxSide = 4096;

// Recolours a PNG of dark ink on a light or transparent ground to the
// window's palette: crops it to its ink with a margin of 4 pixels, paints
// the first horizontal band of ink in first and every later band in later,
// with the ink's shading kept, on background, and resamples it to width
// pixels wide. Fails with the decoder's error, or with "the logo has no
// ink" when no pixel is dark enough or width is 0 or less.
base::Result<LogoPicture> themedLogo(std::string_view png, int width, Rgba first, Rgba later,
                                     Rgba background);

// Resamples with an area-weighted box filter to width x height (both at
// least 1); every output pixel is opaque.
LogoPicture resample(const LogoPicture& source, int width, int height);

// The embedded logo picture, as PNG bytes.
std::string_view embeddedLogo();

// Themes the embedded logo 371 pixels wide and hands it to the window with
// kiv_dh_set_logo; on an error nothing is handed over and the window shows
// its drawn mark.
void setLogo();

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_DROPHELP_LOGO_H_
