/*
 * Tests that RenderFrame is repeatable and stamps a counter FrameContent can read, that windows
 * are scaled from points to pixels, and that frames too small for a stamp are handled. Screen is
 * 640x400 points, so 1280x800 frames have 2 pixels a point.
 */
#include "sim/frame_pattern.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kiv::sim {
namespace {

Display Screen() {
  Display d;
  d.ID = 1;
  d.Width = 640;
  d.Height = 400;
  d.Scale = 2;
  return d;
}

// Compares stride times height bytes, so both buffers must have the same size and stride.
bool SamePixels(const kiv_pixbuf* a, const kiv_pixbuf* b) {
  const size_t size = kiv_pixbuf_stride(a) * static_cast<size_t>(kiv_pixbuf_height(a));
  return std::memcmp(kiv_pixbuf_const_bytes(a), kiv_pixbuf_const_bytes(b), size) == 0;
}

const uint8_t* At(const kiv_pixbuf* b, int x, int y) {
  return kiv_pixbuf_const_bytes(b) + static_cast<size_t>(y) * kiv_pixbuf_stride(b) + x * 4;
}

TEST(FramePattern, SameCounterSamePixelsAndEveryCounterDiffers) {
  kiv_pixbuf* a = RenderFrame(Screen(), 41, {}, 1280, 800);
  kiv_pixbuf* b = RenderFrame(Screen(), 41, {}, 1280, 800);
  kiv_pixbuf* c = RenderFrame(Screen(), 42, {}, 1280, 800);
  EXPECT_TRUE(SamePixels(a, b));
  EXPECT_FALSE(SamePixels(a, c));
  EXPECT_EQ(FrameContent(a), 41u);
  EXPECT_EQ(FrameContent(c), 42u);
  // Beyond the stamp the picture itself moves too.
  EXPECT_NE(std::memcmp(At(a, 0, 100), At(c, 0, 100), 1280 * 4), 0);
  for (kiv_pixbuf* p : {a, b, c}) kiv_pixbuf_release(p);
}

TEST(FramePattern, WindowsAreScaledFromPoints) {
  Window w;
  w.ID = 3;
  w.X = 100;
  w.Y = 50;
  w.Width = 20;
  w.Height = 10;
  w.Color = 0x123456;
  kiv_pixbuf* frame = RenderFrame(Screen(), 7, {w}, 1280, 800);  // 2 pixels a point
  // The window at (100, 50) points starts at pixel (200, 100) and spans 40x20 pixels, so column
  // 240 and row 120 are the first pixels outside it.
  const uint8_t* inside = At(frame, 200, 100);
  EXPECT_EQ(inside[0], 0x56);
  EXPECT_EQ(inside[1], 0x34);
  EXPECT_EQ(inside[2], 0x12);
  EXPECT_EQ(inside[3], 0xFF);
  EXPECT_EQ(std::memcmp(At(frame, 239, 119), inside, 4), 0);  // last pixel of the window
  EXPECT_NE(std::memcmp(At(frame, 240, 100), inside, 4), 0);
  EXPECT_NE(std::memcmp(At(frame, 200, 120), inside, 4), 0);
  kiv_pixbuf_release(frame);
}

TEST(FramePattern, TinyAndEmptyFrames) {
  EXPECT_EQ(RenderFrame(Screen(), 1, {}, 0, 10), nullptr);
  // At 4 pixels wide the frame is drawn but is too narrow for the 8-pixel stamp.
  kiv_pixbuf* tiny = RenderFrame(Screen(), 1, {}, 4, 2);
  ASSERT_NE(tiny, nullptr);
  EXPECT_FALSE(FrameContent(tiny));
  kiv_pixbuf_release(tiny);
  EXPECT_FALSE(FrameContent(nullptr));
}

}  // namespace
}  // namespace kiv::sim
