// Decoding of viewers' pictures: a 4K JPEG photo-like picture and the
// largest PNG a viewer may send.
#include <benchmark/benchmark.h>

#include "player/picture.h"
#include "player/test_pictures.h"

namespace {

using kiv::player::DecodePicture;

void BM_DecodeJpeg4K(benchmark::State& state) {
  const kiv::proto::Bytes jpeg = kiv::player::testing::MakePhotoJpeg(3840, 2160);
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
