// Time per frame of the screen encoder on desktop-like pictures (a still
// gray ramp with a white square moving over it, now and then a picture of
// moving bars and noise), against the 16.7 ms frame interval of 60 fps.
// Counters: median_ms and p95_ms per frame, measured on the wall clock.
// Also: the frames a session streams from the simulated display, for a
// comparison with the ffmpeg command line on the same pictures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "count_flag.h"
#include "display_frames.h"
#include "encode/encoder.h"
#include "encode/native.h"

namespace {

using kiv::proto::Codec;

constexpr int kPictures = 8;

// Pictures that change a little from one frame to the next, as a desktop
// with a moving window does, and one busy change in every kPictures frames.
std::vector<kiv_pixbuf*> DesktopPictures(int width, int height) {
  std::vector<kiv_pixbuf*> pictures;
  for (int i = 0; i < kPictures - 1; i++) pictures.push_back(kiv_vt_test_buffer(width, height, i));
  pictures.push_back(kiv_vt_test_busy_buffer(width, height, 0));
  return pictures;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

// The encoder as a session makes it: 60 fps at 7000 kbps.
kiv::base::Result<kiv::encode::Encoder> SessionEncoder(Codec codec, int width, int height) {
  return kiv::encode::New(std::nullopt, kiv::proto::String(codec), static_cast<uint32_t>(width),
                          static_cast<uint32_t>(height), 60, 7000);
}

// Encodes frame number frame (a keyframe first) and adds its wall-clock time
// in ms; the error's text, or empty.
std::string TimedEncode(kiv::encode::Encoder& encoder, kiv_pixbuf* picture, uint64_t frame,
                        std::vector<double>& milliseconds) {
  const auto start = std::chrono::steady_clock::now();
  auto encoded = encoder.Encode(picture, frame * 16667, frame == 0);
  milliseconds.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  if (!encoded.ok()) return encoded.error().Text();
  benchmark::DoNotOptimize(encoded->Data.data());
  return std::string();
}

void BM_Encode(benchmark::State& state, Codec codec) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto encoder = SessionEncoder(codec, width, height);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().Text().c_str());
    return;
  }
  std::vector<kiv_pixbuf*> pictures = DesktopPictures(width, height);
  std::vector<double> milliseconds;
  uint64_t frame = 0;
  for (auto _ : state) {
    if (std::string err = TimedEncode(*encoder, pictures[frame % kPictures], frame, milliseconds);
        !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    frame++;
  }
  for (kiv_pixbuf* picture : pictures) kiv_vt_release_buffer(picture);
  if (milliseconds.empty()) return;
  state.counters["median_ms"] = Percentile(milliseconds, 0.5);
  state.counters["p95_ms"] = Percentile(milliseconds, 0.95);
  state.counters["budget_ms"] = 1000.0 / 60;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->Args({1280, 800})
      ->Args({1920, 1080})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
}

// Resident memory (VmRSS) of this process in bytes.
double Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// How many rebuilds BM_HevcRebuilds makes: --rebuilds=N on the command line.
// The default keeps a whole `make bench` within minutes; 1,000 or more shows
// a slow leak more plainly.
int hevcRebuilds = 200;

// Growth of resident memory the rebuilds may leave, up to 1,000 of them.
constexpr double kRebuildGrowthTargetMiB = 10;

// HEVC encoders rebuilt one after another, each fed a keyframe and two
// pictures and closed after a P picture, as a viewer switching levels makes
// the session do. Counters: rss_growth_MiB from after the first rebuild to
// after the last beside its target, and rebuild_ms each. Most of the growth
// comes early, as the allocator settles; a leak shows over many rebuilds.
void BM_HevcRebuilds(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int rebuilds = hevcRebuilds;
  std::vector<kiv_pixbuf*> pictures = DesktopPictures(width, height);
  auto rebuild = [&](int n) {
    auto encoder = kiv::encode::New(std::nullopt, "hevc", static_cast<uint32_t>(width),
                                    static_cast<uint32_t>(height), 60, n % 2 ? 7000 : 3500);
    if (!encoder.ok()) return encoder.error().Text();
    for (int frame = 0; frame < 3; frame++) {
      auto encoded = encoder->Encode(pictures[static_cast<size_t>(frame)], frame * 16667u, frame == 0);
      if (!encoded.ok()) return encoded.error().Text();
    }
    encoder->Close();
    return std::string();
  };
  for (auto _ : state) {
    if (std::string err = rebuild(0); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    const double before = Resident();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= rebuilds; n++) {
      if (std::string err = rebuild(n); !err.empty()) {
        state.SkipWithError(err.c_str());
        break;
      }
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const double growth = Resident() - before;
    state.counters["rebuilds"] = rebuilds;
    state.counters["rss_growth_MiB"] = growth / (1024.0 * 1024.0);
    state.counters["target_rss_growth_MiB"] = kRebuildGrowthTargetMiB;
    state.counters["rebuild_ms"] = took.count() / rebuilds;
  }
  for (kiv_pixbuf* picture : pictures) kiv_vt_release_buffer(picture);
}
double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The simulated display's frames, each drawn before it is timed, encoded as
// a session encodes them (60 fps, 7000 kbps, a keyframe first): the frames
// scripts/hevc-compare hands to ffmpeg, one per iteration. Counters:
// median_ms, mean_ms and p95_ms per frame.
void BM_EncodeDisplayFrames(benchmark::State& state, Codec codec) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto encoder = SessionEncoder(codec, width, height);
  kiv_pixbuf* picture = kiv_pixbuf_create(width, height);
  if (!encoder.ok() || picture == nullptr) {
    state.SkipWithError(encoder.ok() ? "no picture buffer" : encoder.error().Text().c_str());
    kiv_pixbuf_release(picture);
    return;
  }
  std::vector<double> milliseconds;
  uint64_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kiv::bench::DrawDisplayFrame(width, height, frame, picture);
    state.ResumeTiming();
    if (std::string err = TimedEncode(*encoder, picture, frame, milliseconds); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    frame++;
  }
  kiv_pixbuf_release(picture);
  if (milliseconds.empty()) return;
  state.counters["median_ms"] = Percentile(milliseconds, 0.5);
  state.counters["mean_ms"] = Mean(milliseconds);
  state.counters["p95_ms"] = Percentile(milliseconds, 0.95);
  state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK_CAPTURE(BM_EncodeDisplayFrames, hevc, Codec::HEVC)
    ->Args({1920, 1080})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_HevcRebuilds)
    ->ArgNames({"w", "h"})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(BM_Encode, h264, Codec::H264)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Encode, hevc, Codec::HEVC)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) { return kiv::bench::MainWithCount(argc, argv, "--rebuilds", &hevcRebuilds); }
