// Decoding and preparing of viewers' pictures: a 4K JPEG photo-like picture
// and the largest PNG a viewer may send, each decoded, and the 4K picture
// prepared for a presentation window on a 4K screen (budget: 60 ms for each
// step). Then the resident memory a viewer's upload of 100 slides of the
// largest all-black PNG (32,721 bytes, 8192 x 4096 pixels), four ahead at a
// time, through the agent's player and the Mac host takes (budget: 700 MB at
// the peak, over what the process held before).
//
// Hostile and slow pictures: a progressive JPEG of 8192 x 4096 whose one
// small scan comes 8,000 times fails (budget: 1 s), and a "stop" sent while
// the slowest picture a viewer may send decodes, an interlaced PNG of 8192 x
// 4096 within 16 MiB, is answered "stopped" (budget: 1 s, the iteration
// time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <png.h>

#include "agent/presentation_host.h"
#include "agent/screens.h"
#include "overlay/exclusion.h"
#include "overlay/picture_window.h"
#include "player/picture.h"
#include "player/player.h"
#include "player/test_pictures.h"
#include "player/test_viewer.h"
#include "sim/main_queue.h"
#include "sim/state.h"

namespace {

using namespace std::chrono_literals;
using kiv::player::DecodePicture;

constexpr uint32_t kSlides = 100;
constexpr uint32_t kAhead = 4;
constexpr size_t kChunk = 1 << 20;
// How long an answer of the player may take on a loaded machine: past it
// the presentation is stopped and the run reported failed.
constexpr auto kAnswer = 60s;

// A simulated Mac with a GUI session on one 3840 x 2160 pixel screen whose
// main queue a thread of its own serves, with overlay windows kept out of
// capture.
class mac {
 public:
  mac() {
    kiv::sim::Config config = kiv::sim::DefaultConfig();
    config.GuiSession = true;
    config.Displays[0].Width = 1920;
    config.Displays[0].Height = 1080;
    config.Displays[0].Scale = 2;
    config.Displays[0].ModeWidth = 3840;
    config.Displays[0].ModeHeight = 2160;
    kiv::sim::State::Get().Reset(config);
    kiv::overlay::excludeHook = [](const std::vector<uint32_t>&) { return kiv::base::Error(); };
    main_ = std::thread([this] {
      while (!stop_.load()) {
        if (kiv::sim::MainQueue::Get().Drain() == 0) std::this_thread::sleep_for(200us);
      }
    });
  }
  mac(const mac&) = delete;
  mac& operator=(const mac&) = delete;
  ~mac() {
    stop_.store(true);
    main_.join();
    kiv::overlay::excludeHook = {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread main_;
};

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void pngFlush(png_structp) {}

// The all-black 8-bit grey PNG of width x height, as libpng writes it by
// default.
kiv::proto::Bytes blackPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(width, 0);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return kiv::proto::Bytes::From(std::move(out));
}

// The slowest PNG to decode of the largest size within a presentation's
// 16 MiB: 8-bit RGB, so alpha is added, Adam7-interlaced, so rows are put
// together over seven passes, and every row Paeth-filtered, over a gradient
// with grain that keeps it near 13 MB.
kiv::proto::Bytes slowPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_write_info(png, info);
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  uint32_t state = 2463534242u;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = static_cast<uint8_t>(x / 32 + (state & 1));
      p[1] = static_cast<uint8_t>(y / 16);
      p[2] = static_cast<uint8_t>((x + y) / 48);
    }
  }
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<size_t>(y) * width * 3;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return kiv::proto::Bytes::From(std::move(out));
}

// A size of the process in bytes from /proc/self/status: "VmRSS:" the
// resident set, "VmHWM:" its peak.
double statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Starts a measure of the memory a benchmark itself takes: hands back to the
// system what earlier benchmarks freed but malloc kept resident, then starts
// a new peak at the resident size this leaves, which it returns. Without the
// trim the slides would reuse that memory unseen, and without taking the
// rise the peak would count it.
double startPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusBytes("VmRSS:");
}

// How far the resident set rose over start since startPeak.
double peakRise(double start) { return statusBytes("VmHWM:") - start; }

kiv::proto::AIPresentation message(const char* op, uint64_t id, uint32_t number, kiv::proto::Bytes data) {
  kiv::proto::AIPresentation m;
  m.Operation = op;
  m.ID = id;
  m.Generation = number;
  m.Name = "slide " + std::to_string(number) + ".png";
  m.Data = std::move(data);
  return m;
}

void BM_DecodeJpeg4K(benchmark::State& state) {
  const kiv::proto::Bytes jpeg = kiv::player::testing::MakePhotoJpeg(3840, 2160);
  for (auto _ : state) {
    auto image = DecodePicture(jpeg);
    if (!image.ok()) state.SkipWithError(image.error().Text().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_MB"] = static_cast<double>(jpeg.size()) / 1e6;
  state.counters["budget_ms"] = 60;
}
BENCHMARK(BM_DecodeJpeg4K)->Unit(benchmark::kMillisecond);

// Prepare of the decoded 4K picture in an open presentation window: the
// copy over black and the platform image, released again.
void BM_PrepareJpeg4K(benchmark::State& state) {
  mac m;
  auto image = DecodePicture(kiv::player::testing::MakePhotoJpeg(3840, 2160));
  auto window = kiv::overlay::OpenPicture(kiv::sim::State::Get().displays().MainID(), "Bench", "photo.jpg", false);
  if (!image.ok() || !window.ok()) {
    state.SkipWithError(image.ok() ? window.error().Text().c_str() : image.error().Text().c_str());
    return;
  }
  const kiv::overlay::ImageView view{image->Width, image->Height, image->RGBA.data()};
  for (auto _ : state) {
    auto picture = (*window)->Prepare(view);
    if (!picture.ok()) state.SkipWithError(picture.error().Text().c_str());
    kiv::overlay::ReleasePicture(picture.ok() ? *picture : nullptr);
  }
  (*window)->Close();
  state.counters["budget_ms"] = 60;
}
BENCHMARK(BM_PrepareJpeg4K)->Unit(benchmark::kMillisecond);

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

// The file of the report: one scan over every coefficient but DC, 8,000
// times.
void BM_DecodeScanBomb(benchmark::State& state) {
  const kiv::proto::Bytes bomb = kiv::player::testing::MakeScanBomb(8192, 4096, 8000);
  for (auto _ : state) {
    auto image = DecodePicture(bomb);
    if (image.ok()) state.SkipWithError("the scan bomb decoded");
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_KB"] = static_cast<double>(bomb.size()) / 1e3;
  state.counters["budget_ms"] = 1000;
}
BENCHMARK(BM_DecodeScanBomb)->Unit(benchmark::kMillisecond);

void BM_DecodePngSlowest(benchmark::State& state) {
  const kiv::proto::Bytes png = slowPng(8192, 4096);
  for (auto _ : state) {
    auto image = DecodePicture(png);
    if (!image.ok()) state.SkipWithError(image.error().Text().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_MB"] = static_cast<double>(png.size()) / 1e6;
}
BENCHMARK(BM_DecodePngSlowest)->Unit(benchmark::kMillisecond)->Iterations(3);

// A presentation whose first picture is the slowest PNG, stopped as soon as
// its decode has begun: the time from the "stop" to the "stopped" answer.
void BM_StopDuringSlowestDecode(benchmark::State& state) {
  mac m;
  const kiv::proto::Bytes png = slowPng(8192, 4096);
  if (png.size() > 16u << 20) {
    state.SkipWithError("the slowest PNG does not fit a presentation");
    return;
  }
  kiv::agent::macScreens screens;
  double cut = 0;
  for (auto _ : state) {
    auto player = std::make_unique<kiv::player::Player>("macOS");
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool decoded = false;
    player->decode = [&](const kiv::proto::Bytes& data, const kiv::base::Context& scope) {
      {
        std::lock_guard lock(mu);
        started = true;
      }
      cv.notify_all();
      auto image = DecodePicture(data, scope);
      decoded = image.ok();
      return image;
    };
    kiv::player::testing::presentationViewer viewer;
    viewer.session->ViewerFingerprint = "bench";
    const auto send = [&](const kiv::proto::AIPresentation& msg) {
      return player->Handle(viewer.session, kiv::agent::macPresenter(*viewer.session),
                            std::make_shared<kiv::agent::macHost>(&screens), msg);
    };
    // In chunks of 1 MiB, each after the last one's "ready", as a viewer
    // sends a picture.
    bool ok = true;
    for (size_t at = 0; ok && at < png.size(); at += kChunk) {
      auto chunk = message("show", 1, 0, png.Sub(at, std::min(kChunk, png.size() - at)));
      chunk.More = at + kChunk < png.size();
      ok = !send(chunk) && viewer.nextStatus(kAnswer) == "ready";
    }
    {
      std::unique_lock lock(mu);
      ok = ok && cv.wait_for(lock, 10s, [&] { return started; });
    }
    const auto start = std::chrono::steady_clock::now();
    // Stopped whatever came before, so the player's tasks end.
    ok = !send(message("stop", 1, 0, {})) && viewer.nextStatus(kAnswer) == "stopped" && ok;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    player.reset();
    if (!ok) state.SkipWithError("the presentation did not answer as expected");
    cut += decoded ? 0 : 1;
  }
  state.counters["decodes_cut"] = cut;
  state.counters["budget_ms"] = 1000;
}
BENCHMARK(BM_StopDuringSlowestDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Pictures decoded so far, and a wait for a count of them.
class decodeCount {
 public:
  void add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  uint32_t load() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Whether at least n pictures are decoded within kAnswer.
  bool waitFor(uint32_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kAnswer, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t n_ = 0;
};

// Ends the run at once with a failure: the player's tasks may never end,
// so nothing waits for them.
[[noreturn]] void giveUp(const std::string& why) {
  std::cout.flush();
  std::fprintf(stderr, "presentation_bench: %s\n", why.c_str());
  std::_Exit(1);
}

// One presentation whose first picture and 100 slides are the black PNG;
// the viewer sends four slides ahead and the next four once all of those
// are decoded and prepared. The peak is the rise of the resident set from
// the first picture to the player's end, when every decoding task has
// finished, over what the process held at the start (start_MB): the same
// alone or after the other benchmarks.
void BM_SlidesArrivePeakMemory(benchmark::State& state) {
  mac m;
  const kiv::proto::Bytes png = blackPng(8192, 4096);
  // malloc keeps blocks below the largest one it has given back to the
  // system (up to 32 MiB) on its heaps, and keeps more of them: a 4K
  // picture's 33 MB once decoded, as in an agent that has shown one, makes
  // the peak some 120 MB higher. One is decoded first, so the peak is that
  // of such an agent, alone or after the other benchmarks.
  benchmark::DoNotOptimize(DecodePicture(kiv::player::testing::MakePhotoJpeg(3840, 2160)));
  for (auto _ : state) {
    kiv::agent::macScreens screens;
    auto player = std::make_unique<kiv::player::Player>("macOS");
    decodeCount decoded;
    player->decode = [&decoded](const kiv::proto::Bytes& data, const kiv::base::Context& scope) {
      auto image = DecodePicture(data, scope);
      decoded.add();
      return image;
    };
    kiv::player::testing::presentationViewer viewer;
    viewer.session->ViewerFingerprint = "bench";
    const auto send = [&](const kiv::proto::AIPresentation& msg) {
      return player->Handle(viewer.session, kiv::agent::macPresenter(*viewer.session),
                            std::make_shared<kiv::agent::macHost>(&screens), msg);
    };
    const double start = startPeak();
    bool ok = !send(message("show", 1, 1, png)) && viewer.nextStatus(kAnswer) == "ready" &&
              viewer.nextStatus(kAnswer) == "shown";
    for (uint32_t n = 2; ok && n < 2 + kSlides; n += kAhead) {
      for (uint32_t s = n; ok && s < n + kAhead; ++s) {
        ok = !send(message("slide", 1, s, png)) && viewer.nextStatus(kAnswer) == "ready";
      }
      // The first picture and every slide sent so far.
      const uint32_t pictures = n + kAhead - 1;
      if (ok && !decoded.waitFor(pictures)) {
        giveUp("BM_SlidesArrivePeakMemory: " + std::to_string(decoded.load()) + " of " +
               std::to_string(pictures) + " pictures decoded after " +
               std::to_string(std::chrono::seconds(kAnswer).count()) + " s");
      }
      ok = ok && !send(message("turn", 1, n + kAhead - 1, {}));
    }
    // Stopped whatever came before, so the player's tasks end.
    ok = !send(message("stop", 1, 0, {})) && viewer.nextStatus(kAnswer) == "stopped" && ok;
    if (!ok) giveUp("BM_SlidesArrivePeakMemory: the presentation did not answer as expected");
    player.reset();
    state.counters["peak_MB"] = peakRise(start) / 1e6;
    state.counters["start_MB"] = start / 1e6;
    state.counters["budget_peak_MB"] = 700;
    state.counters["slides_decoded"] = decoded.load();
  }
  state.counters["file_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_SlidesArrivePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
