// Costs of a still session's shot of a 1920 x 1080 display: the frame shrunk
// to its 1280 x 720 picture, the picture's SHA-256 and its PNG (the target is
// a median under 35 ms); the PNG encoder alone on a 1920 x 1080 picture; and
// the largest picture there is, 1280 x 2048 of noise, whose size is reported
// as png_bytes (it must stay under the 8 MiB one result carries).

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "agent/screens.h"
#include "agent/still_pictures.h"
#include "base/context.h"
#include "capture/capture.h"
#include "sim/frame_pattern.h"
#include "sim/state.h"

namespace {

using kiv::agent::encodeStillPNG;
using kiv::capture::Frame;
using kiv::capture::RGBAImage;

kiv::sim::Display FullHD() {
  kiv::sim::Display d;
  d.ID = 1;
  d.Width = 1920;
  d.Height = 1080;
  d.ModeWidth = 1920;
  d.ModeHeight = 1080;
  d.Primary = true;
  return d;
}

std::vector<kiv::sim::Window> SomeWindows() {
  kiv::sim::Window w;
  w.ID = 5;
  w.DisplayID = 1;
  w.X = 300;
  w.Y = 200;
  w.Width = 800;
  w.Height = 600;
  return {w};
}

Frame RenderedFrame(uint64_t content) {
  return Frame(kiv::sim::RenderFrame(FullHD(), content, SomeWindows(), 1920, 1080),
               std::chrono::steady_clock::now(), 0);
}

// Two frames of different content taken in turn, so every shot finds a
// changed picture and encodes it.
void BM_Shot1080p(benchmark::State& state) {
  const Frame frames[2] = {RenderedFrame(1), RenderedFrame(2)};
  kiv::agent::macScreens screens;
  kiv::agent::macStill still(kiv::base::Context(), screens, 0);
  size_t turn = 0;
  for (auto _ : state) {
    auto picture =
        frames[turn++ % 2].Picture(kiv::agent::kStillMaxWidth, kiv::agent::kStillMaxHeight);
    if (!picture.ok()) {
      state.SkipWithError(picture.error().Text().c_str());
      return;
    }
    if (kiv::base::Error err = still.update(picture->Image, 1920, 1080)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  const auto [generation, current] = still.batchState();
  state.counters["width"] = current.Width;
  state.counters["height"] = current.Height;
  state.counters["target_median_ms"] = 35;
}
BENCHMARK(BM_Shot1080p)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void Encode(benchmark::State& state, const RGBAImage& picture) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodeStillPNG(picture);
    if (!png.ok()) {
      state.SkipWithError(png.error().Text().c_str());
      return;
    }
    bytes = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

void BM_EncodePNG1080p(benchmark::State& state) {
  auto picture = RenderedFrame(1).Picture(1920, 1080);
  if (!picture.ok()) {
    state.SkipWithError(picture.error().Text().c_str());
    return;
  }
  Encode(state, picture->Image);
}
BENCHMARK(BM_EncodePNG1080p)->Unit(benchmark::kMillisecond);

void BM_EncodePNGNoise(benchmark::State& state) {
  RGBAImage picture{1280, 2048, 1280 * 4, {}};
  picture.Pix.resize(static_cast<size_t>(picture.Stride) * picture.Height);
  std::mt19937 random(1);
  for (size_t i = 0; i < picture.Pix.size(); ++i) {
    picture.Pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(random());
  }
  Encode(state, picture);
}
BENCHMARK(BM_EncodePNGNoise)->Unit(benchmark::kMillisecond);

}  // namespace
