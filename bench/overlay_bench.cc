// Costs of the overlay's software drawing at scale 2: one refresh's rendering
// of three helpers' scenes with their masks cached (the budget is a quarter
// of the 16 ms tick), the incremental painting of one ink message of eight
// points, the painting of the costliest ink message a helper can send and
// one refresh's bounded share of a flood of them, one note body rasterised
// without the cache, and how long a flood of ink takes to show whole while
// other viewers capture the screen.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "overlay/board.h"
#include "overlay/desk.h"
#include "overlay/exclusion.h"
#include "overlay/scene.h"
#include "overlay/service.h"
#include "overlay/text.h"
#include "sim/frame_pattern.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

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
// it is in), with the surface handed over as the window server copies it
// whenever a message is all painted.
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

// The simulated Mac of the flood: one 1440 x 960 point display at scale 2
// (2880 x 1920 pixels) in a GUI session, its main queue served by a thread of
// its own as the AppKit loop would, and the overlay told of the screen.
class floodMac {
 public:
  static constexpr int kW = 2880;
  static constexpr int kH = 1920;

  floodMac() {
    kiv::sim::Config config = kiv::sim::DefaultConfig();
    config.GuiSession = true;
    kiv::sim::Display& d = config.Displays[0];
    d.Width = kW / 2;
    d.Height = kH / 2;
    d.Scale = 2;
    d.ModeWidth = kW;
    d.ModeHeight = kH;
    kiv::sim::State::Get().Reset(config);
    kiv::sim::WindowServer::Get().Reset();
    kiv::overlay::excludeHook = [](const std::vector<uint32_t>&) { return kiv::base::Error(); };
    kiv::overlay::SetScreen(1, Rect{{0, 0}, {kW, kH}}, 2);
    main_ = std::thread([this] {
      while (!stop_.load()) {
        if (kiv::sim::MainQueue::Get().Drain() == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  ~floodMac() {
    kiv::overlay::WaitTasks();
    stop_.store(true);
    main_.join();
    kiv::overlay::excludeHook = {};
    kiv::overlay::SetScreen(0, Rect{}, 0);
    kiv::sim::WindowServer::Get().Reset();
  }
  floodMac(const floodMac&) = delete;
  floodMac& operator=(const floodMac&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread main_;
};

// A viewer's capture of display 1 as the simulated stream draws it, over and
// over as fast as it can: the pattern and every window on the display,
// overlay windows included (a filter that leaves them out never reads
// their layers). Counts the frames it drew.
class capturer {
 public:
  capturer() {
    thread_ = std::thread([this] {
      kiv::sim::Displays& displays = kiv::sim::State::Get().displays();
      kiv_pixbuf* frame = kiv_pixbuf_create(floodMac::kW, floodMac::kH);
      while (!stop_.load()) {
        const std::optional<uint64_t> content =
            displays.Advance(1, std::chrono::steady_clock::now());
        const std::optional<kiv::sim::Display> display = displays.Find(1);
        if (!content || !display) break;
        std::vector<kiv::sim::Window> shown;
        for (const kiv::sim::Window& w : displays.Windows()) {
          if (w.DisplayID == 1 && w.OnScreen) shown.push_back(w);
        }
        kiv::sim::DrawFrame(*display, *content, shown, frame);
        frames_.fetch_add(1);
      }
      kiv_pixbuf_release(frame);
    });
  }
  ~capturer() {
    stop_.store(true);
    thread_.join();
  }
  capturer(const capturer&) = delete;
  capturer& operator=(const capturer&) = delete;
  uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// Whether a small capture of display 1 shows ink at the pixel spot: the
// pixel differs from the same capture without windows.
bool inkShownAt(Point spot) {
  constexpr int kShrink = 8;
  kiv::sim::Displays& displays = kiv::sim::State::Get().displays();
  const std::optional<kiv::sim::Display> display = displays.Find(1);
  if (!display) return false;
  std::vector<kiv::sim::Window> shown;
  for (const kiv::sim::Window& w : displays.Windows()) {
    if (w.DisplayID == 1) shown.push_back(w);
  }
  const int w = floodMac::kW / kShrink;
  const int h = floodMac::kH / kShrink;
  kiv_pixbuf* with = kiv::sim::RenderFrame(*display, 0, shown, w, h);
  kiv_pixbuf* without = kiv::sim::RenderFrame(*display, 0, {}, w, h);
  const size_t at = static_cast<size_t>(spot.Y / kShrink) * kiv_pixbuf_stride(with) +
                    static_cast<size_t>(spot.X / kShrink) * 4;
  const bool inked = std::memcmp(kiv_pixbuf_const_bytes(with) + at,
                                 kiv_pixbuf_const_bytes(without) + at, 4) != 0;
  kiv_pixbuf_release(with);
  kiv_pixbuf_release(without);
  return inked;
}

// A flood of 20 pinned strokes, each of 32 points between opposite corners
// of the screen, sent at once; timed from the sending to the moment a
// capture shows the last stroke's end (its last point, the top-right
// corner, lies on no other stroke), with range(0) other viewers capturing
// the screen all along. Their frames a second tell that they were served.
void BM_FloodOfCornerToCornerToWhole(benchmark::State& state) {
  floodMac mac;
  const Point last{floodMac::kW - 1, 0};
  const Point probe{floodMac::kW - 12, 12};
  double capturedPerSecond = 0;
  for (auto _ : state) {
    auto joined = kiv::overlay::Join("Ann", {{0x00, 0xA8, 0x8A}}, {});
    if (!joined.ok()) {
      state.SkipWithError(joined.error().Text().c_str());
      return;
    }
    std::vector<std::unique_ptr<capturer>> viewers;
    for (int64_t i = 0; i < state.range(0); ++i) viewers.push_back(std::make_unique<capturer>());
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t id = 1; id <= 20; ++id) {
      std::vector<Point> pts;
      for (int i = 0; i < 32; ++i) {
        pts.push_back(i % 2 == 0 ? Point{0, 0} : Point{floodMac::kW - 1, floodMac::kH - 1});
      }
      if (id == 20) pts.back() = last;
      (*joined)->Ink(id, 1, 0, pts, true, true);
    }
    bool whole = false;
    while (!whole && std::chrono::steady_clock::now() - start < 10min) {
      std::this_thread::sleep_for(5ms);
      whole = inkShownAt(probe);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    uint64_t frames = 0;
    for (const auto& v : viewers) frames += v->frames();
    viewers.clear();
    (*joined)->Leave();
    if (!whole) {
      state.SkipWithError("the flood was not shown whole within 10 minutes");
      return;
    }
    state.SetIterationTime(took.count());
    if (state.range(0) > 0) capturedPerSecond = frames / took.count() / state.range(0);
  }
  state.counters["frames_per_s_a_viewer"] = capturedPerSecond;
  state.counters["target_x_alone"] = 1.5;
}
BENCHMARK(BM_FloodOfCornerToCornerToWhole)
    ->ArgName("viewers")
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
