#ifndef KIV_BASE_DISPLAY_SIZE_H_
#define KIV_BASE_DISPLAY_SIZE_H_

namespace kiv::base {

// The displays screen capture serves: a size above 0 points a side, a
// backing scale (pixels per point) from kMinCaptureScale to kMaxCaptureScale,
// and a capture of kMinCaptureSide to kMaxCaptureSide pixels a side. Capture
// refuses every other display, and the simulated Mac makes none, so that
// each display it shows can be streamed.
constexpr double kMinCaptureScale = 1;
constexpr double kMaxCaptureScale = 4;
constexpr int kMinCaptureSide = 2;
constexpr int kMaxCaptureSide = 16384;

// Why capture cannot serve a display, if it cannot.
enum class Unserved { kNone, kGeometry, kSize };

// The size capture takes of a display, in pixels: each side in points times
// the scale, rounded (halves away from zero), then made even. Width and
// Height are 0 unless Why is kNone.
struct CaptureSize {
  int Width = 0;
  int Height = 0;
  Unserved Why = Unserved::kNone;
};

CaptureSize CaptureSizeOf(int pointsWidth, int pointsHeight, double scale);

}  // namespace kiv::base

#endif  // KIV_BASE_DISPLAY_SIZE_H_
