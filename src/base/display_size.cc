/*
 * Computes the pixel size screen capture takes of a display, rejecting bad points or scale first,
 * then any rounded, evened side outside the pixel limits.
 */
#include "base/display_size.h"

#include <cmath>
#include <cstdint>

namespace kiv::base {

CaptureSize CaptureSizeOf(int pointsWidth, int pointsHeight, double scale) {
  // The negated range test also rejects a NaN scale, for which every comparison is false.
  if (pointsWidth <= 0 || pointsHeight <= 0 || !(scale >= kMinCaptureScale && scale <= kMaxCaptureScale)) {
    return CaptureSize{0, 0, Unserved::kGeometry};
  }
  auto side = [scale](int points) {
    // For example, 1441 points at scale 1.5 rounds 2161.5 to 2162, which is already even; 1001 at
    // scale 1 gives 1001, cut to 1000.
    const auto pixels = static_cast<int64_t>(std::round(points * scale));
    return pixels - pixels % 2;
  };
  const int64_t width = side(pointsWidth);
  const int64_t height = side(pointsHeight);
  if (width < kMinCaptureSide || height < kMinCaptureSide || width > kMaxCaptureSide || height > kMaxCaptureSide) {
    return CaptureSize{0, 0, Unserved::kSize};
  }
  return CaptureSize{static_cast<int>(width), static_cast<int>(height), Unserved::kNone};
}

}  // namespace kiv::base
