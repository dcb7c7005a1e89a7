/*
 * Decodes an embedded PNG with libpng's simplified API, finds its rows of dark ink, recolours them
 * to a given palette and scales the result for the Drophelp window. themedLogo drives the path:
 * decode yields RGBA pixels, findInk groups inked rows into bands and records the inked columns,
 * paint crops to those with a margin and maps each pixel's darkness onto its band's colour over
 * the background, and resample scales the crop to the requested width with the height following
 * the aspect. setLogo runs this once with fixed colours and hands the pixels to the native window.
 */
#include "agentui/drophelp_logo.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "agentui/native.h"

namespace kiv::agentui {
namespace {

// The largest measure: three channels of 255, which is what white or a fully transparent pixel
// composites to.
constexpr int kWhite = 765;
// A pixel counts as ink only when its measure is strictly below this, so 743 is ink and 744 is
// not.
constexpr int kInkBelow = 744;
constexpr int kMargin = 4;
constexpr int kLogoWidth = 371;

const unsigned char kEmbeddedLogo[] = {
#include "agentui/drophelp_logo_png.inc"
};

// A run of rows with ink: [top, end) and the lowest measure in them.
struct Band {
  int top = 0;
  int end = 0;
  // Starts at white so that the first std::min in findInk replaces it.
  int darkest = kWhite;
};

base::Result<LogoPicture> decode(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // libpng returns 0 on failure and leaves its reason in image.message, so every decode error
  // carries the "agentui: logo: " prefix.
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return base::Error("agentui: logo: " + std::string(image.message));
  }
  // The size is checked from the header alone, before the pixel buffer below is allocated, so a
  // 4097-pixel-wide PNG fails without a pixel being read.
  if (image.width == 0 || image.height == 0 || image.width > kLogoMaxSide ||
      image.height > kLogoMaxSide) {
    png_image_free(&image);
    return base::Error("agentui: logo: the picture is too large");
  }
  // Asking for RGBA has libpng convert grey, palette and alpha-less inputs to four bytes per
  // pixel, the layout At relies on.
  image.format = PNG_FORMAT_RGBA;
  LogoPicture out;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  out.Pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows.
  if (png_image_finish_read(&image, nullptr, out.Pixels.data(), 0, nullptr) == 0) {
    const std::string message = image.message;
    png_image_free(&image);
    return base::Error("agentui: logo: " + message);
  }
  return out;
}

// The pixel composited over white, the three channels summed: 0 black, 765
// white or transparent.
int measure(Rgba p) {
  // Composites one channel over white: c weighted by alpha plus white for the uncovered share; a
  // black pixel at alpha 128 gives 127 per channel, 381 in all.
  auto over = [a = int{p.A}](int c) { return (a * c + 255 * (255 - a)) / 255; };
  return over(p.R) + over(p.G) + over(p.B);
}

struct Ink {
  std::vector<Band> bands;
  int left = 0;
  int right = 0;
};

Ink findInk(const LogoPicture& pic) {
  Ink ink;
  ink.left = pic.Width;
  ink.right = 0;
  for (int y = 0; y < pic.Height; ++y) {
    bool any = false;
    // This loop stops at the first inked pixel; it only decides whether the row starts or extends
    // a band.
    for (int x = 0; x < pic.Width && !any; ++x) any = measure(pic.At(x, y)) < kInkBelow;
    if (!any) continue;
    // A new band starts when the previous one does not end at this row, so rows without ink split
    // bands; ink on rows 5-6 and 11-12 gives bands [5,7) and [11,13).
    if (ink.bands.empty() || ink.bands.back().end != y) ink.bands.push_back({y, y, kWhite});
    Band& band = ink.bands.back();
    band.end = y + 1;
    // The whole row is scanned again to take its darkest measure, light pixels included, and to
    // widen the inked column span [left, right).
    for (int x = 0; x < pic.Width; ++x) {
      const int m = measure(pic.At(x, y));
      band.darkest = std::min(band.darkest, m);
      if (m < kInkBelow) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x + 1);
      }
    }
  }
  return ink;
}

// Mixes colour over background by k/255 with rounding: k 255 gives colour exactly, k 0 the
// background.
uint8_t blend(uint8_t colour, uint8_t background, int k) {
  return static_cast<uint8_t>((colour * k + (255 - k) * background + 127) / 255);
}

// Paints the crop [x0, x1) x [y0, y1) of pic band by band.
LogoPicture paint(const LogoPicture& pic, const std::vector<Band>& bands, int x0, int y0, int x1,
                  int y1, Rgba first, Rgba later, Rgba background) {
  LogoPicture out;
  out.Width = x1 - x0;
  out.Height = y1 - y0;
  out.Pixels.resize(static_cast<size_t>(out.Width) * out.Height * 4);
  size_t band = 0;
  for (int y = y0; y < y1; ++y) {
    // Rows between two bands belong to the upper one.
    while (band + 1 < bands.size() && bands[band + 1].top <= y) ++band;
    // Only the topmost band takes first; every later band takes later.
    const Rgba colour = band == 0 ? first : later;
    const int range = kWhite - bands[band].darkest;
    for (int x = x0; x < x1; ++x) {
      int k = 0;
      // k scales a pixel's darkness against its band's darkest pixel, so that pixel reaches 255
      // and the full colour even when it is grey; against a black darkest, a measure of 381 gives
      // 255*384/765 = 128.
      if (range > 0) k = std::clamp(255 * (kWhite - measure(pic.At(x, y))) / range, 0, 255);
      uint8_t* o = &out.Pixels[(static_cast<size_t>(y - y0) * out.Width + (x - x0)) * 4];
      o[0] = blend(colour.R, background.R, k);
      o[1] = blend(colour.G, background.G, k);
      o[2] = blend(colour.B, background.B, k);
      // The output is opaque throughout; the transparent ground becomes background.
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace

Rgba LogoPicture::At(int x, int y) const {
  // There is no bounds check: x and y must lie inside the picture.
  const uint8_t* p = &Pixels[(static_cast<size_t>(y) * Width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

base::Result<LogoPicture> themedLogo(std::string_view png, int width, Rgba first, Rgba later,
                                     Rgba background) {
  base::Result<LogoPicture> decoded = decode(png);
  if (!decoded) return decoded.error();
  const LogoPicture& pic = *decoded;
  const Ink ink = findInk(pic);
  // A picture with no inked row and a width of 0 or less fail with the same message.
  if (ink.bands.empty() || width <= 0) return base::Error("the logo has no ink");
  // The crop widens the ink's box by the margin on each side, clipped to the picture; ink in
  // columns 5..10 of a 20-wide picture gives x 1..15.
  const int x0 = std::max(0, ink.left - kMargin);
  const int y0 = std::max(0, ink.bands.front().top - kMargin);
  const int x1 = std::min(pic.Width, ink.right + kMargin);
  const int y1 = std::min(pic.Height, ink.bands.back().end + kMargin);
  const LogoPicture cropped = paint(pic, ink.bands, x0, y0, x1, y1, first, later, background);
  const int64_t cw = cropped.Width;
  // The height keeps the crop's aspect, rounded to nearest and at least 1, in 64 bits; a 58 x 18
  // crop at width 371 gives (18*371 + 29)/58 = 115.
  const int64_t height = std::max<int64_t>(1, (cropped.Height * int64_t{width} + cw / 2) / cw);
  return resample(cropped, width, static_cast<int>(height));
}

LogoPicture resample(const LogoPicture& source, int width, int height) {
  LogoPicture out;
  out.Width = width;
  out.Height = height;
  out.Pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  // sx and sy are source pixels per output pixel; output pixel x covers the source interval [sx*x,
  // sx*(x+1)).
  const double sx = static_cast<double>(source.Width) / width;
  const double sy = static_cast<double>(source.Height) / height;
  for (int y = 0; y < height; ++y) {
    const double y0 = sy * y;
    const double y1 = sy * (y + 1);
    for (int x = 0; x < width; ++x) {
      const double x0 = sx * x;
      const double x1 = sx * (x + 1);
      double sum[3] = {0, 0, 0};
      double weights = 0;
      for (int j = static_cast<int>(std::floor(y0)); j < y1 && j < source.Height; ++j) {
        const double wy = std::min(y1, j + 1.0) - std::max(y0, static_cast<double>(j));
        for (int i = static_cast<int>(std::floor(x0)); i < x1 && i < source.Width; ++i) {
          // The weight is the overlap area; shrinking 3 pixels to 2 gives intervals of 1.5, so the
          // second output takes half of pixel 1 and all of pixel 2.
          const double w = (std::min(x1, i + 1.0) - std::max(x0, static_cast<double>(i))) * wy;
          const Rgba p = source.At(i, j);
          sum[0] += w * p.R;
          sum[1] += w * p.G;
          sum[2] += w * p.B;
          weights += w;
        }
      }
      if (weights <= 0) continue;
      uint8_t* o = &out.Pixels[(static_cast<size_t>(y) * width + x) * 4];
      // Adding 0.5 before truncation rounds to nearest; the source alpha is ignored and the result
      // made opaque.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(sum[c] / weights + 0.5);
      o[3] = 255;
    }
  }
  return out;
}

std::string_view embeddedLogo() {
  // Views the static bytes without copying; they live for the whole process.
  return {reinterpret_cast<const char*>(kEmbeddedLogo), sizeof kEmbeddedLogo};
}

void setLogo() {
  base::Result<LogoPicture> logo = themedLogo(embeddedLogo(), kLogoWidth, {96, 226, 186, 255},
                                              {238, 245, 252, 255}, {12, 19, 28, 255});
  // On failure the window is not called, so it keeps its drawn mark.
  if (!logo) return;
  kiv_dh_set_logo(logo->Pixels.data(), logo->Width, logo->Height);
}

}  // namespace kiv::agentui
