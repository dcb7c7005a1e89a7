#ifndef KIV_OVERLAY_TEST_GOLDEN_H_
#define KIV_OVERLAY_TEST_GOLDEN_H_

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "overlay/canvas.h"

namespace kiv::overlay::testing {

// Golden pictures are PNG files in the test data holding a frame's bytes as
// drawn (premultiplied), written as RGBA. Running the tests with
// KIV_UPDATE_GOLDENS=1 writes them anew instead of comparing; look at every
// rewritten picture before committing it.
inline std::string GoldenPath(const std::string& name) {
  return std::string(KIV_OVERLAY_TESTDATA) + "/" + name + ".png";
}

inline bool UpdatingGoldens() {
  const char* v = std::getenv("KIV_UPDATE_GOLDENS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

inline bool WritePNG(const std::string& path, const Frame& frame) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.W);
  image.height = static_cast<png_uint_32>(frame.H);
  image.format = PNG_FORMAT_BGRA;
  return png_image_write_to_file(&image, path.c_str(), 0, frame.Pix.data(), frame.W * 4, nullptr) != 0;
}

// The picture in path as a frame at the origin, or a frame of no pixels.
inline Frame ReadPNG(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  image.format = PNG_FORMAT_BGRA;
  Frame frame(Rect{{0, 0}, {static_cast<int>(image.width), static_cast<int>(image.height)}});
  if (png_image_finish_read(&image, nullptr, frame.Pix.data(), frame.W * 4, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  return frame;
}

// The frame's size and bytes match the golden picture within one per byte.
inline ::testing::AssertionResult MatchesGolden(const Frame& frame, const std::string& name) {
  const std::string path = GoldenPath(name);
  if (UpdatingGoldens()) {
    if (!WritePNG(path, frame)) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess() << "wrote " << path;
  }
  const Frame golden = ReadPNG(path);
  if (golden.W != frame.W || golden.H != frame.H) {
    return ::testing::AssertionFailure() << name << ": golden is " << golden.W << "x" << golden.H
                                         << ", frame is " << frame.W << "x" << frame.H;
  }
  size_t off = 0;
  for (size_t i = 0; i < frame.Pix.size(); ++i) {
    if (std::abs(frame.Pix[i] - golden.Pix[i]) > 1) ++off;
  }
  if (off == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << ": " << off << " bytes differ by more than 1";
}

}  // namespace kiv::overlay::testing

#endif  // KIV_OVERLAY_TEST_GOLDEN_H_
