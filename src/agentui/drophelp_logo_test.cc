/*
 * Checks themedLogo and resample against pictures built in memory: Canvas, Put and Fill draw RGBA
 * pixels, Encode turns them into PNG bytes with libpng's simplified writer, and Themed runs them
 * through themedLogo with the same three colours setLogo passes. The cases pin the crop and its
 * margin, the colour of each band, the ink threshold, the shading of light and half-covered
 * pixels, the rounded aspect, the error texts and the area weights of the box filter.
 */
#include "agentui/drophelp_logo.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

namespace kiv::agentui {
namespace {

constexpr Rgba kFirst{96, 226, 186, 255};
constexpr Rgba kLater{238, 245, 252, 255};
constexpr Rgba kGround{12, 19, 28, 255};
// Transparent pixels measure 765, the same as white, so they never count as ink.
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kBlack{0, 0, 0, 255};

// A picture of one colour to paint on.
LogoPicture Canvas(int width, int height, Rgba fill) {
  LogoPicture p;
  p.Width = width;
  p.Height = height;
  // Pixels are appended in row order, four bytes each, the layout At reads.
  for (int i = 0; i < width * height; ++i)
    p.Pixels.insert(p.Pixels.end(), {fill.R, fill.G, fill.B, fill.A});
  return p;
}

void Put(LogoPicture& p, int x, int y, Rgba c) {
  uint8_t* o = &p.Pixels[(static_cast<size_t>(y) * p.Width + x) * 4];
  o[0] = c.R;
  o[1] = c.G;
  o[2] = c.B;
  o[3] = c.A;
}

void Fill(LogoPicture& p, int x0, int y0, int x1, int y1, Rgba c) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) Put(p, x, y, c);
  }
}

// The picture encoded by libpng as an 8-bit RGBA PNG.
std::string Encode(const LogoPicture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.Width;
  image.height = p.Height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the size needed; the second writes into a
  // buffer of that size and sets size to the bytes used.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, p.Pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, p.Pixels.data(), 0, nullptr),
            0);
  out.resize(size);
  return out;
}

LogoPicture Themed(const LogoPicture& p, int width) {
  base::Result<LogoPicture> got = themedLogo(Encode(p), width, kFirst, kLater, kGround);
  EXPECT_TRUE(got.ok()) << got.error().Text();
  // On failure an empty picture comes back, so the size assertions that follow stop the test.
  return got.ok() ? *got : LogoPicture{};
}

// Repeats the blend step of paint, rounding included, so expected shades come out the same way.
uint8_t Blend(uint8_t c, uint8_t ground, int k) { return (c * k + (255 - k) * ground + 127) / 255; }

TEST(ThemedLogoTest, TransparentGroundBecomesTheWindowBackground) {
  LogoPicture p = Canvas(20, 10, kClear);
  Fill(p, 5, 3, 11, 6, kBlack);
  // The crop is x 1..15 and y 0..10 (the top margin cut off), 14 x 10, so
  // a width of 14 keeps every pixel.
  LogoPicture out = Themed(p, 14);
  ASSERT_EQ(out.Width, 14);
  ASSERT_EQ(out.Height, 10);
  // The corners are transparent margin, so they take the background.
  EXPECT_EQ(out.At(0, 0), kGround);
  EXPECT_EQ(out.At(13, 9), kGround);
  // Crop coordinates are shifted by the crop's origin (1, 0): source (5, 3) is output (4, 3).
  EXPECT_EQ(out.At(4, 3), kFirst);
  EXPECT_EQ(out.At(9, 5), kFirst);
  // Source x 11 is past the filled box, so it has no ink.
  EXPECT_EQ(out.At(10, 5), kGround);
}

TEST(ThemedLogoTest, TwoLinesTakeTheAccentThenTheTextColourWithBackgroundBetween) {
  LogoPicture p = Canvas(12, 20, Rgba{255, 255, 255, 255});
  // Rows 5-6 and 11-12 form two bands; the empty rows 7-10 split them.
  Fill(p, 4, 5, 8, 7, kBlack);
  Fill(p, 4, 11, 8, 13, Rgba{40, 40, 40, 255});
  LogoPicture out = Themed(p, 12);  // crop x 0..12, y 1..17
  ASSERT_EQ(out.Height, 16);
  // Source row 5 lies in the first band, shifted up by the crop's top of 1.
  EXPECT_EQ(out.At(5, 4), kFirst);
  // Source row 8 has no ink but belongs to the first band, and its white measure gives k 0.
  EXPECT_EQ(out.At(5, 7), kGround);
  // The second band's darkest pixel is grey, and still gets the full colour.
  EXPECT_EQ(out.At(5, 10), kLater);
  // Source row 16 is margin below the second band.
  EXPECT_EQ(out.At(5, 15), kGround);
}

TEST(ThemedLogoTest, InkIsBelowMeasure744) {
  LogoPicture p = Canvas(10, 20, kClear);
  Put(p, 5, 8, Rgba{248, 248, 247, 255});   // 743: ink
  Put(p, 5, 2, Rgba{248, 248, 248, 255});   // 744: light
  Put(p, 5, 16, Rgba{248, 248, 248, 255});  // 744: light
  LogoPicture out = Themed(p, 9);           // crop x 1..10, y 4..13 when only 743 counts
  EXPECT_EQ(out.Width, 9);
  EXPECT_EQ(out.Height, 9);
  // Source (5, 8) lands at (4, 4) after the crop origin (1, 4).
  EXPECT_EQ(out.At(4, 4), kFirst);
}

TEST(ThemedLogoTest, LightPixelsInABandAreShadedWithItsColour) {
  LogoPicture p = Canvas(12, 9, kClear);
  Put(p, 4, 4, kBlack);
  Put(p, 6, 4, Rgba{251, 251, 252, 255});  // measure 754
  Put(p, 7, 4, Rgba{0, 0, 0, 128});        // half covered: 127 x 3 = 381
  LogoPicture crop = Themed(p, 12);        // crop x 0..12, y 0..9
  ASSERT_EQ(crop.Height, 9);
  // k for a measure of 754 in a band whose darkest pixel is black: 255*11/765 = 3.
  const int light = 255 * (765 - 754) / 765;
  EXPECT_EQ(crop.At(6, 4),
            (Rgba{Blend(kFirst.R, kGround.R, light), Blend(kFirst.G, kGround.G, light),
                  Blend(kFirst.B, kGround.B, light), 255}));
  // 255*384/765 = 128.
  const int half = 255 * (765 - 381) / 765;
  EXPECT_EQ(crop.At(7, 4), (Rgba{Blend(kFirst.R, kGround.R, half), Blend(kFirst.G, kGround.G, half),
                                 Blend(kFirst.B, kGround.B, half), 255}));
  EXPECT_EQ(crop.At(4, 4), kFirst);
  // A transparent pixel next to inked ones gets k 0.
  EXPECT_EQ(crop.At(5, 4), kGround);
}

TEST(ThemedLogoTest, InkAtAnEdgeCutsTheMarginThere) {
  LogoPicture p = Canvas(10, 10, kClear);
  Fill(p, 0, 0, 2, 2, kBlack);
  // Ink in the top-left corner leaves no room for a margin there, so the crop starts at 0 and only
  // the right and bottom margins remain.
  LogoPicture out = Themed(p, 6);  // crop x 0..6, y 0..6
  ASSERT_EQ(out.Height, 6);
  EXPECT_EQ(out.At(0, 0), kFirst);
  EXPECT_EQ(out.At(1, 1), kFirst);
  EXPECT_EQ(out.At(2, 2), kGround);
}

TEST(ThemedLogoTest, OutputIsTheGivenWidthWithTheAspectRounded) {
  LogoPicture p = Canvas(80, 40, kClear);
  Fill(p, 10, 10, 60, 20, kBlack);  // crop 58 x 18
  LogoPicture out = Themed(p, 371);
  EXPECT_EQ(out.Width, 371);
  // The expected height repeats themedLogo's rounding: half the crop width is added before
  // dividing.
  EXPECT_EQ(out.Height, (18 * 371 + 29) / 58);
  EXPECT_EQ(out.Pixels.size(), static_cast<size_t>(out.Width) * out.Height * 4);
  // The alpha bytes sit at every fourth index, starting at 3.
  for (size_t i = 3; i < out.Pixels.size(); i += 4) ASSERT_EQ(out.Pixels[i], 255);
}

TEST(ThemedLogoTest, TheEmbeddedPictureHasInkInTwoColours) {
  // Pixels exactly equal to kFirst and kLater appear only where full-strength ink survives
  // resampling, so finding both shows at least two bands.
  base::Result<LogoPicture> got = themedLogo(embeddedLogo(), 371, kFirst, kLater, kGround);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Width, 371);
  bool first = false, later = false;
  for (int y = 0; y < got->Height; ++y) {
    for (int x = 0; x < got->Width; ++x) {
      first = first || got->At(x, y) == kFirst;
      later = later || got->At(x, y) == kLater;
    }
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(later);
}

TEST(ThemedLogoTest, NoInkOrBadBytesGiveAnError) {
  struct Case {
    std::string name;
    std::string png;
    int width;
    std::string error;
  };
  // 250 per channel measures 750, above the threshold, so the picture decodes but has no ink.
  LogoPicture blank = Canvas(8, 8, Rgba{250, 250, 250, 255});
  LogoPicture inked = Canvas(8, 8, kClear);
  Put(inked, 3, 3, kBlack);
  // A 4097 x 1 picture is refused before its pixels are read.
  const std::string wide = Encode(Canvas(kLogoMaxSide + 1, 1, kBlack));
  const Case cases[] = {
      {"light only", Encode(blank), 371, "the logo has no ink"},
      {"no width", Encode(inked), 0, "the logo has no ink"},
      {"not a PNG", "GIF89a....", 371, ""},
      {"cut short", Encode(inked).substr(0, 40), 371, ""},
      {"too wide", wide, 371, "agentui: logo: the picture is too large"},
  };
  for (const Case& c : cases) {
    base::Result<LogoPicture> got = themedLogo(c.png, c.width, kFirst, kLater, kGround);
    ASSERT_FALSE(got.ok()) << c.name;
    // Cases with no expected text only check the prefix, since libpng's own wording is not pinned.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    } else {
      EXPECT_EQ(got.error().Text().rfind("agentui: logo: ", 0), 0u)
          << c.name << ": " << got.error().Text();
    }
  }
}

TEST(ResampleTest, AreaWeightedBoxFilter) {
  struct Case {
    std::vector<uint8_t> in;  // grey values of one row
    int width;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {{10, 21}, 1, {16}},           // (10 + 21) / 2 + 0.5
      {{77}, 3, {77, 77, 77}},       // enlarged
      {{0, 90, 200}, 2, {30, 163}},  // (0 + 45) / 1.5, (45 + 200) / 1.5
  };
  for (const Case& c : cases) {
    // The input alpha is 0, which shows that resample averages the colour channels alone and makes
    // every output pixel opaque.
    LogoPicture in = Canvas(static_cast<int>(c.in.size()), 1, kClear);
    for (size_t i = 0; i < c.in.size(); ++i)
      Put(in, static_cast<int>(i), 0, {c.in[i], c.in[i], c.in[i], 0});
    LogoPicture out = resample(in, c.width, 1);
    ASSERT_EQ(out.Width, c.width);
    for (int x = 0; x < c.width; ++x) {
      EXPECT_EQ(out.At(x, 0), (Rgba{c.out[x], c.out[x], c.out[x], 255})) << x;
    }
  }
}

}  // namespace
}  // namespace kiv::agentui
