// Decoding of viewers' pictures: a 4K JPEG photo-like picture and the
// largest PNG a viewer may send.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "player/picture.h"
#include "player/test_pictures.h"

namespace {

using kiv::player::DecodePicture;

// A 3840x2160 JPEG at quality 90 of smooth gradients with fine grain, closer
// to a photograph than a flat colour.
kiv::proto::Bytes PhotoJpeg() {
  const unsigned width = 3840, height = 2160;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * 3);
  unsigned state = 12345;
  while (cinfo.next_scanline < height) {
    const unsigned y = cinfo.next_scanline;
    for (unsigned x = 0; x < width; ++x) {
      state = state * 1103515245 + 12345;
      const unsigned grain = (state >> 24) & 15;
      row[x * 3] = static_cast<unsigned char>((x / 16 + grain) & 255);
      row[x * 3 + 1] = static_cast<unsigned char>((y / 9 + grain) & 255);
      row[x * 3 + 2] = static_cast<unsigned char>(((x + y) / 24) & 255);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return kiv::proto::Bytes::From(std::move(out));
}

void BM_DecodeJpeg4K(benchmark::State& state) {
  const kiv::proto::Bytes jpeg = PhotoJpeg();
  for (auto _ : state) {
    auto image = DecodePicture(jpeg);
    if (!image.ok()) state.SkipWithError(image.error().Text().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_MB"] = static_cast<double>(jpeg.size()) / 1e6;
}
BENCHMARK(BM_DecodeJpeg4K)->Unit(benchmark::kMillisecond);

void BM_DecodePngLargest(benchmark::State& state) {
  const kiv::proto::Bytes png = kiv::player::testing::MakeNoisyPng(8192, 4096);
  for (auto _ : state) {
    auto image = DecodePicture(png);
    if (!image.ok()) state.SkipWithError(image.error().Text().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_MB"] = static_cast<double>(png.size()) / 1e6;
}
BENCHMARK(BM_DecodePngLargest)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
