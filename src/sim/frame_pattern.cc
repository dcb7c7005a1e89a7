/*
 * Draws a repeatable test picture for a simulated display and reads back the counter it carries.
 * DrawFrame builds each stripe from one row made with FillPixels and copies it down, lays a moving
 * white bar over it, draws the windows, and stamps the counter last so that no window covers it.
 * Each window goes first to the installed painter and otherwise becomes a scaled filled rectangle.
 * The painter sits in a shared_ptr behind a mutex, and DrawFrame copies it once per frame, so a
 * frame keeps the painter it started with even if SetWindowPainter replaces it on another thread.
 * FrameContent reverses Stamp.
 */
#include "sim/frame_pattern.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::sim {

namespace {

constexpr int kStripeRows = 8;
constexpr int kBarWidth = 16;
constexpr int kStampPixels = 8;
constexpr uint8_t kStampMark = 0xA5;

constexpr uint32_t kPalette[] = {0x1F77B4, 0xFF7F0E, 0x2CA02C, 0xD62728,
                                 0x9467BD, 0x8C564B, 0xE377C2, 0x7F7F7F};

// Bytes go low first, so 0x123456 is stored as 0x56, 0x34, 0x12 and then opaque alpha.
void PutPixel(uint8_t* at, uint32_t rgb) {
  at[0] = static_cast<uint8_t>(rgb);
  at[1] = static_cast<uint8_t>(rgb >> 8);
  at[2] = static_cast<uint8_t>(rgb >> 16);
  at[3] = 0xFF;
}

// Each memcpy copies the part already filled, and never more than that, so source and destination
// never overlap. For 1920 pixels the filled length grows 1, 2, 4 and so on up to 1024, then 896
// more, which is 11 copies.
void FillPixels(uint8_t* at, int count, uint32_t rgb) {
  if (count <= 0) return;
  PutPixel(at, rgb);
  // Doubling copies keep a full-HD row at a handful of memcpy calls.
  int done = 1;
  while (done < count) {
    const int n = std::min(done, count - done);
    std::memcpy(at + static_cast<size_t>(done) * 4, at, static_cast<size_t>(n) * 4);
    done += n;
  }
}

// Truncates, then clamps to [0, to]. For example, 100 points on a 640-point display in a
// 1280-pixel frame give 200. A non-positive size yields 0, which makes the window's range empty.
int ScaleTo(double v, double from, int to) {
  if (from <= 0) return 0;
  return std::clamp(static_cast<int>(v * to / from), 0, to);
}

void DrawWindow(const Display& display, const Window& w, kiv_pixbuf* buffer) {
  const int width = kiv_pixbuf_width(buffer);
  const int height = kiv_pixbuf_height(buffer);
  const int x0 = ScaleTo(w.X, display.Width, width);
  const int x1 = ScaleTo(w.X + w.Width, display.Width, width);
  const int y0 = ScaleTo(w.Y, display.Height, height);
  const int y1 = ScaleTo(w.Y + w.Height, display.Height, height);
  // A window wholly off the frame, or one narrower than a pixel once scaled, clamps to an empty
  // range and draws nothing.
  if (x1 <= x0 || y1 <= y0) return;
  const size_t stride = kiv_pixbuf_stride(buffer);
  uint8_t* first = kiv_pixbuf_bytes(buffer) + static_cast<size_t>(y0) * stride + x0 * 4;
  FillPixels(first, x1 - x0, w.Color);
  for (int y = y0 + 1; y < y1; ++y) {
    std::memcpy(first + static_cast<size_t>(y - y0) * stride, first,
                static_cast<size_t>(x1 - x0) * 4);
  }
}

// Each of the first 8 pixels carries one byte of the counter, lowest first, together with that
// byte's complement and a fixed mark, so FrameContent can tell a stamp from ordinary picture
// pixels.
void Stamp(uint64_t content, kiv_pixbuf* buffer) {
  if (kiv_pixbuf_width(buffer) < kStampPixels) return;
  uint8_t* row = kiv_pixbuf_bytes(buffer);
  for (int i = 0; i < kStampPixels; ++i) {
    uint8_t* px = row + i * 4;
    px[0] = static_cast<uint8_t>(content >> (8 * i));
    px[1] = static_cast<uint8_t>(~px[0]);
    px[2] = kStampMark;
    px[3] = 0xFF;
  }
}

std::mutex gPainterMu;
std::shared_ptr<const WindowPainter> gPainter;

std::shared_ptr<const WindowPainter> CurrentPainter() {
  std::lock_guard lock(gPainterMu);
  return gPainter;
}

}  // namespace

void SetWindowPainter(WindowPainter painter) {
  auto next = painter ? std::make_shared<const WindowPainter>(std::move(painter)) : nullptr;
  std::lock_guard lock(gPainterMu);
  gPainter = std::move(next);
}

kiv_pixbuf* RenderFrame(const Display& display, uint64_t content,
                        const std::vector<Window>& windows, int width, int height) {
  kiv_pixbuf* buffer = kiv_pixbuf_create(width, height);
  if (buffer != nullptr) DrawFrame(display, content, windows, buffer);
  return buffer;
}

void DrawFrame(const Display& display, uint64_t content, const std::vector<Window>& windows,
               kiv_pixbuf* buffer) {
  const int width = kiv_pixbuf_width(buffer);
  const int height = kiv_pixbuf_height(buffer);
  const size_t stride = kiv_pixbuf_stride(buffer);
  uint8_t* bytes = kiv_pixbuf_bytes(buffer);
  // The bar starts at content*7 modulo the width; for content 41 and 1280 pixels that is column
  // 287. The stripes shift by content modulo 64 rows.
  const int bar = static_cast<int>((content * 7) % static_cast<uint64_t>(width));
  const int shift = static_cast<int>(content % (kStripeRows * 8));
  for (int y = 0; y < height;) {
    const int stripe = (y + shift) / kStripeRows;
    // The run lasts to the end of the current 8-row stripe. With shift 41 and y 0, (0+41)%8 is 1,
    // so the first run is 7 rows.
    const int rows = std::min(height - y, kStripeRows - (y + shift) % kStripeRows);
    uint8_t* row = bytes + static_cast<size_t>(y) * stride;
    FillPixels(row, width, kPalette[stripe % 8]);
    // The bar is cut off at the right edge when it starts fewer than 16 pixels from it.
    FillPixels(row + bar * 4, std::min(kBarWidth, width - bar), 0xFFFFFF);
    for (int r = 1; r < rows; ++r) std::memcpy(row + r * stride, row, stride);
    y += rows;
  }
  const std::shared_ptr<const WindowPainter> painter = CurrentPainter();
  for (const Window& w : windows) {
    // An absent painter, or one that returns false, leaves the window to DrawWindow.
    if (!painter || !(*painter)(display, w, buffer)) DrawWindow(display, w, buffer);
  }
  Stamp(content, buffer);
}

// Any of the 8 pixels failing the complement or mark check means there is no stamp.
std::optional<uint64_t> FrameContent(const kiv_pixbuf* buffer) {
  if (buffer == nullptr || kiv_pixbuf_width(buffer) < kStampPixels) return std::nullopt;
  const uint8_t* row = kiv_pixbuf_const_bytes(buffer);
  uint64_t content = 0;
  for (int i = 0; i < kStampPixels; ++i) {
    const uint8_t* px = row + i * 4;
    if (px[2] != kStampMark || px[1] != static_cast<uint8_t>(~px[0])) return std::nullopt;
    content |= static_cast<uint64_t>(px[0]) << (8 * i);
  }
  return content;
}

}  // namespace kiv::sim
