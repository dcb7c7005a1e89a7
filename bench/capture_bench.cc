// Costs of screen capture over the simulated displays at 1920 x 1080: the
// simulated display's rendering of one frame, the time from a change of the
// picture to Acquire returning it (bounded below by the stream's frame
// interval), and the conversion of a frame to a still picture.

#include <benchmark/benchmark.h>

#include <chrono>

#include "capture/capture.h"
#include "sim/frame_pattern.h"
#include "sim/state.h"

namespace {

using kiv::capture::Frame;
using kiv::capture::OpenDisplay;

// Resets the shared simulated state to one 1920 x 1080 display, with its mode the same size and
// Still set, and one 800 x 600 window at (300, 200) on it. Each benchmark calls this first, so
// state left by an earlier run does not carry over.
void UseFullHD() {
  kiv::sim::Config config = kiv::sim::DefaultConfig();
  kiv::sim::Display& d = config.Displays[0];
  d.Width = 1920;
  d.Height = 1080;
  d.ModeWidth = 1920;
  d.ModeHeight = 1080;
  d.Still = true;
  kiv::sim::Window w;
  w.ID = 5;
  w.DisplayID = d.ID;
  w.X = 300;
  w.Y = 200;
  w.Width = 800;
  w.Height = 600;
  config.Windows.push_back(w);
  kiv::sim::State::Get().Reset(config);
}

void BM_RenderFrame(benchmark::State& state) {
  UseFullHD();
  // Copies the display and its window list once, outside the loop, so that only the rendering is
  // timed.
  const kiv::sim::Display d = *kiv::sim::State::Get().displays().Find(1);
  const auto windows = kiv::sim::State::Get().displays().Windows();
  uint64_t content = 0;
  for (auto _ : state) {
    // ++content gives every frame a new content counter, and each frame is released before the
    // next one is made.
    kiv_pixbuf* frame = kiv::sim::RenderFrame(d, ++content, windows, 1920, 1080);
    benchmark::DoNotOptimize(frame);
    kiv_pixbuf_release(frame);
  }
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMillisecond);

void BM_ChangeToAcquire(benchmark::State& state) {
  UseFullHD();
  // range(0), either 60 or 240, is handed to OpenDisplay.
  kiv::capture::Opened opened = OpenDisplay(static_cast<int>(state.range(0)), "");
  if (opened.err) {
    state.SkipWithError(opened.err.Text().c_str());
    return;
  }
  kiv::capture::Stream& stream = *opened.stream;
  // The first Acquire takes the frame already present, so each timed Acquire below has to wait for
  // the change that Touch makes.
  kiv::base::Result<Frame> first = stream.Acquire(std::chrono::seconds(2));
  if (!first.ok()) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    static_cast<void>(kiv::sim::State::Get().displays().Touch(1));
    kiv::base::Result<Frame> frame = stream.Acquire(std::chrono::seconds(2));
    if (!frame.ok()) {
      state.SkipWithError(frame.error().Text().c_str());
      // This uses break rather than return, so the stream is still closed below.
      break;
    }
  }
  static_cast<void>(stream.Close());
}
BENCHMARK(BM_ChangeToAcquire)->Arg(60)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Picture(benchmark::State& state) {
  UseFullHD();
  kiv::capture::Opened opened = OpenDisplay(60, "");
  if (opened.err) {
    state.SkipWithError(opened.err.Text().c_str());
    return;
  }
  kiv::base::Result<Frame> frame = opened.stream->Acquire(std::chrono::seconds(2));
  if (!frame.ok()) {
    state.SkipWithError(frame.error().Text().c_str());
    return;
  }
  // The stream is closed before the loop starts; the one frame acquired is converted again on
  // every iteration.
  static_cast<void>(opened.stream->Close());
  const int maxWidth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto picture = frame->Picture(maxWidth, maxWidth);
    benchmark::DoNotOptimize(picture);
  }
}
// The argument bounds both the width and the height of the picture; 1920 equals the display's own
// width.
BENCHMARK(BM_Picture)->Arg(1920)->Arg(1280)->Arg(640)->Unit(benchmark::kMillisecond);

}  // namespace
