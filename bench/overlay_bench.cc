// Costs of the overlay's software drawing at scale 2: one refresh's rendering
// of three helpers' scenes with their masks cached (the budget is a quarter
// of the 16 ms tick), the incremental painting of one ink message of eight
// points, the painting of the costliest ink message a helper can send and
// one refresh's bounded share of a flood of them, and one note body
// rasterised without the cache.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "overlay/board.h"
#include "overlay/desk.h"
#include "overlay/scene.h"
#include "overlay/text.h"

namespace {

using namespace std::chrono_literals;
using kiv::overlay::Board;
using kiv::overlay::Frame;
using kiv::overlay::Monitor;
using kiv::overlay::Point;
using kiv::overlay::Rect;
using kiv::overlay::Scene;

constexpr double kScale = 2;
const Monitor kScreen{{{0, 0}, {3024, 1964}}, kScale};
constexpr char kBody[] =
    "Open the Settings window, pick the Network tab, then type the values below into the field "
    "named Server, then click Save.";

// Three helpers, each with a pointer, a 15-point trail and a waiting note
// with a copied value.
std::vector<Scene> threeScenes(kiv::base::TimePoint now) {
  const kiv::overlay::Colour colours[] = {{0x00, 0xA8, 0x8A}, {0x6A, 0x4C, 0xE0}, {0x00, 0x9C, 0xC8}};
  std::vector<Scene> scenes(3);
  for (int i = 0; i < 3; ++i) {
    Scene& sc = scenes[i];
    sc.Name = i == 0 ? "Ann Example" : i == 1 ? "Bob Helper" : "Cleo Support";
    sc.Colour = colours[i];
    sc.Visible = true;
    sc.Pointer = {600 + 800 * i, 500 + 300 * i};
    for (int t = 0; t < 15; ++t) {
      sc.trail.push_back({sc.Pointer - Point{(15 - t) * 12, (15 - t) * 5}, now - (15 - t) * 15ms});
    }
    kiv::overlay::Note n;
    n.ID = 1;
    n.Text = "Type the code #SRV-2024-" + std::to_string(i) + " into the Server field, then Save.";
    n.Wait = true;
    n.Copied = true;
    sc.Bubble = n;
  }
  return scenes;
}

void BM_RenderThreeScenesCached(benchmark::State& state) {
  kiv::overlay::macText text;
  const kiv::base::TimePoint now = std::chrono::steady_clock::now();
  const std::vector<Scene> scenes = threeScenes(now);
  for (const Scene& sc : scenes) sc.Render(now, kScreen, text, kScale);  // fills the cache
  size_t pixels = 0;
  for (auto _ : state) {
    for (const Scene& sc : scenes) {
      std::optional<Frame> f = sc.Render(now, kScreen, text, kScale);
      pixels = static_cast<size_t>(f->W) * f->H;
      benchmark::DoNotOptimize(f);
    }
  }
  state.counters["last_frame_px"] = static_cast<double>(pixels);
  state.counters["budget_ms"] = 4;
}
BENCHMARK(BM_RenderThreeScenesCached)->Unit(benchmark::kMillisecond);

void BM_DrawNewEightPoints(benchmark::State& state) {
  const kiv::base::TimePoint now = std::chrono::steady_clock::now();
  Board board;
  Frame surface(Rect{{0, 0}, {1600, 1600}});
  uint32_t id = 1;
  int step = 0;
  for (auto _ : state) {
    std::vector<Point> pts;
    for (int i = 0; i < 8; ++i, ++step) {
      const double a = step * 0.05;
      pts.push_back({800 + static_cast<int>(600 * std::cos(a)), 800 + static_cast<int>(600 * std::sin(a))});
    }
    // A new stroke now and then, as a viewer lifts the pen.
    const bool end = step % 256 == 0;
    board.Add(id, 1, 0, pts, end, false, now, kScale);
    board.DrawNew(surface, id, 8, now);
    if (end) ++id;
  }
  benchmark::DoNotOptimize(surface.Pix.data());
}
BENCHMARK(BM_DrawNewEightPoints)->Unit(benchmark::kMicrosecond);

// The costliest Ink message: its 256 points (the most a message holds)
// alternate between opposite corners of a 2560 x 1600 picture at scale 2,
// painted onto a fresh surface the size drawBoard makes for it. The main
// queue must stay free for the menu and every other viewer's video.
void BM_DrawNewCornerToCorner(benchmark::State& state) {
  const kiv::base::TimePoint now = std::chrono::steady_clock::now();
  const Rect picture{{0, 0}, {2560, 1600}};
  std::vector<Point> pts;
  for (int i = 0; i < 256; ++i) pts.push_back(i % 2 == 0 ? picture.Min : picture.Max - Point{1, 1});
  Board board;
  board.Add(1, 1, 0, pts, false, false, now, kScale);
  Frame surface(kiv::overlay::segmentBounds(pts, 28 * kScale).Grow(160));
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(surface.Pix.begin(), surface.Pix.end(), 0);
    state.ResumeTiming();
    board.DrawNew(surface, 1, 256, now);
    benchmark::DoNotOptimize(surface.Pix.data());
  }
  state.counters["target_ms"] = 5;
}
BENCHMARK(BM_DrawNewCornerToCorner)->Unit(benchmark::kMillisecond);

// One refresh's share of a flood of those messages: what a main-queue block
// does for one board at most (kInkPixelsPerRefresh of ink plus the segment
// it is in), with the surface handed over as the window server copies it.
void BM_OneRefreshOfAFloodOfCornerToCorner(benchmark::State& state) {
  const kiv::base::TimePoint now = std::chrono::steady_clock::now();
  const Monitor screen{{{0, 0}, {2560, 1600}}, kScale};
  std::vector<Point> pts;
  for (int i = 0; i < 256; ++i) pts.push_back(i % 2 == 0 ? screen.rect.Min : screen.rect.Max - Point{1, 1});
  kiv::overlay::macText text;
  kiv::overlay::Desk desk;
  kiv::overlay::BoardSurface surface;
  std::vector<uint8_t> shown;
  const kiv::overlay::BoardLayer layer{[&shown](const Frame& f) {
                                         shown.assign(f.Pix.begin(), f.Pix.end());
                                         return true;
                                       },
                                       [] {}, screen.rect};
  uint32_t id = 1;
  size_t pixels = 0;
  for (auto _ : state) {
    if (surface.pending.empty() && !surface.next) {
      state.PauseTiming();
      kiv::overlay::addInk(desk, surface, id++ % 8, 1, 0, pts, false, false, now, kScale);
      state.ResumeTiming();
    }
    pixels = std::max(pixels, drawBoard(desk, surface, now, screen, text, layer).pixels);
    benchmark::DoNotOptimize(shown.data());
  }
  state.counters["most_px"] = static_cast<double>(pixels);
  state.counters["target_ms"] = 4;
}
BENCHMARK(BM_OneRefreshOfAFloodOfCornerToCorner)->Unit(benchmark::kMillisecond);

void BM_UncachedNoteBody(benchmark::State& state) {
  const kiv::overlay::textKey key{kBody, 14 * kScale, false, false, 320 * kScale};
  kiv::overlay::Mask m;
  for (auto _ : state) {
    m = kiv::overlay::drawText(kiv::overlay::PlatformText(), key);
    benchmark::DoNotOptimize(m.A.data());
  }
  state.counters["mask_w"] = m.W;
  state.counters["mask_h"] = m.H;
}
BENCHMARK(BM_UncachedNoteBody)->Unit(benchmark::kMillisecond);

}  // namespace
