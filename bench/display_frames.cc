// Writes the simulated display's frames as raw I420, converted as the HEVC
// encoder converts them, so that another encoder can be timed on exactly the
// pictures the agent encodes (see scripts/hevc-compare).
//   display_frames WIDTH HEIGHT COUNT OUT

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "display_frames.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: display_frames WIDTH HEIGHT COUNT OUT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || count <= 0) {
    std::fprintf(stderr, "display_frames: the size must be even and positive, the count positive\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[4], "wb");
  kiv_pixbuf* buffer = kiv_pixbuf_create(width, height);
  if (out == nullptr || buffer == nullptr) {
    std::fprintf(stderr, "display_frames: cannot open %s\n", argv[4]);
    return 1;
  }
  const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> i420(luma * 3 / 2);
  uint8_t* u = i420.data() + luma;
  uint8_t* v = u + luma / 4;
  for (long n = 0; n < count; n++) {
    kiv::bench::DrawDisplayFrame(width, height, static_cast<uint64_t>(n), buffer);
    libyuv::ARGBToI420(kiv_pixbuf_const_bytes(buffer), static_cast<int>(kiv_pixbuf_stride(buffer)),
                       i420.data(), width, u, width / 2, v, width / 2, width, height);
    if (std::fwrite(i420.data(), 1, i420.size(), out) != i420.size()) {
      std::fprintf(stderr, "display_frames: write failed\n");
      return 1;
    }
  }
  kiv_pixbuf_release(buffer);
  return std::fclose(out) == 0 ? 0 : 1;
}
