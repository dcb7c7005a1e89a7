/*
 * Tests the overlay's window handling on the simulated window server: starting with a blocked main
 * thread or no GUI session, renewing windows when a display is added, menu bar heights, placing
 * layers in containers, windows kept unlisted by a sim file, and captured frames before and after
 * the overlay windows are excluded. Calls meant for the main thread go through onMain, and the
 * fixture's test clock drives the time-outs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "capture/capture.h"
#include "overlay/native.h"
#include "overlay/service.h"
#include "overlay/test_overlay.h"
#include "sim/frame_pattern.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

const Rect kScreen{{0, 0}, {1280, 800}};

// Runs fn on the main thread and waits for it.
template <class F>
auto onMain(F fn) {
  // The move-only task is held through a shared_ptr so the posted lambda can be copied; get blocks
  // until the main queue has run it.
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  sim::MainQueue::Get().Post([shared] { (*shared)(); });
  return result.get();
}

// The first layer that is visible and in container 0, taken as the pointer's layer.
std::optional<sim::WindowServer::LayerInfo> pointerLayer() {
  for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
    if (!info.Hidden && info.Container == 0) return info;
  }
  return std::nullopt;
}

using Windows = OverlayTest;

TEST_F(Windows, StartWhileTheMainThreadIsBlockedFailsAtTwoSecondsAndMakesNothing) {
  Server().BlockMainThread(3s);
  auto started = std::async(std::launch::async, [] {
    uint32_t numbers[64];
    int count = -1;
    return kiv_ov_start(numbers, 64, &count);
  });
  // Once two timers are waiting, 1900 ms of test time leaves the start pending and the next 100 ms
  // reaches two seconds, so it returns -1.
  TestClock().WaitForTimers(2);
  TestClock().Advance(1900ms);
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  TestClock().Advance(100ms);
  EXPECT_EQ(started.get(), -1);
  // Another second ends the three-second block, so Sync sees the main thread again and the checks
  // below can find nothing left behind.
  TestClock().Advance(1s);
  Sync();
  EXPECT_FALSE(Server().Running());
  EXPECT_TRUE(Server().WindowNumbers().empty());
  EXPECT_TRUE(sim::State::Get().displays().Windows().empty());
}

TEST_F(Windows, WithoutAGuiSessionTheStartFailsWithoutWaiting) {
  sim::Config config = sim::DefaultConfig();
  config.GuiSession = false;
  sim::State::Get().Reset(config);
  // With an hour's start limit, a start that waited on the main queue would still hang after the
  // real five-second wait below.
  Server().SetStartLimit(1h);
  auto joined = std::async(std::launch::async, [&] { return Join("a", {{1, 2, 3}}, Recorder()); });
  const bool atOnce = joined.wait_for(5s) == std::future_status::ready;
  // Advancing the clock lets a hung start end, so get below cannot block the test.
  if (!atOnce) TestClock().Advance(1h);  // lets the waiting start give up
  EXPECT_TRUE(atOnce) << "the start waited for a main queue nobody serves";
  auto failed = joined.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), kNoGUI);
  EXPECT_EQ(Users(), 0);
  EXPECT_TRUE(excludedSets.empty());
}

TEST_F(Windows, ASecondDisplayRenewsTheWindowsAndTheLayersReturn) {
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Move(100, 100);
  h->Ink(1, 1, 0, {{200, 200}}, true, true);
  Sync();
  const std::vector<uint32_t> before = Server().WindowNumbers();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(pointerLayer());
  // Display 2 sits right of the 1280-wide screen, 800 by 600.
  sim::Display second;
  second.ID = 2;
  second.X = 1280;
  second.Width = 800;
  second.Height = 600;
  second.ModeWidth = 800;
  second.ModeHeight = 600;
  ASSERT_FALSE(sim::State::Get().displays().Add(second));
  Server().ScreenParametersChanged();
  Sync();
  const std::vector<uint32_t> after = Server().WindowNumbers();
  ASSERT_EQ(after.size(), 2u);
  for (uint32_t n : after) EXPECT_EQ(std::count(before.begin(), before.end(), n), 0);
  // Both layers are back, on display 1's new window.
  for (const auto& [id, info] : Server().Layers()) {
    EXPECT_FALSE(info.Hidden);
    EXPECT_EQ(info.Window, after[0]);
  }
  EXPECT_EQ(Server().Layers().size(), 2u);
  h->Leave();
}

TEST_F(Windows, MenuBarHeightOfAnUnknownDisplayIsZero) {
  EXPECT_EQ(onMain([] { return kiv_ov_menu_bar(1); }), 24);
  EXPECT_EQ(onMain([] { return kiv_ov_menu_bar(77); }), 0);
}

TEST_F(Windows, PlacingInTheBoardsContainerMovesALayerOutOfThePointers) {
  uint32_t numbers[64];
  int count = 0;
  ASSERT_EQ(kiv_ov_start(numbers, 64, &count), 0);
  ASSERT_EQ(count, 1);
  // 4 by 4 pixels at 4 bytes each, 64 bytes of 0x80.
  const std::vector<uint8_t> px(4 * 4 * 4, 0x80);
  EXPECT_EQ(onMain([&] { return kiv_ov_place(1, 5000, 0, px.data(), 4, 4, 10, 10, 1); }), 0);
  // The same layer placed again with 1 in third place ends in container 1, as FindLayer shows
  // below.
  EXPECT_EQ(onMain([&] { return kiv_ov_place(1, 5000, 1, px.data(), 4, 4, 10, 10, 1); }), 0);
  // A first argument of 9 and a zero width both give -1.
  EXPECT_EQ(onMain([&] { return kiv_ov_place(9, 5001, 0, px.data(), 4, 4, 10, 10, 1); }), -1);
  EXPECT_EQ(onMain([&] { return kiv_ov_place(1, 5001, 0, px.data(), 0, 4, 10, 10, 1); }), -1);
  std::optional<sim::WindowServer::LayerInfo> layer = Server().FindLayer(5000);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->Container, 1);
  onMain([] {
    kiv_ov_stop();
    return 0;
  });
  EXPECT_FALSE(Server().Running());
  EXPECT_EQ(Server().LayerCount(), 0u);
}

TEST_F(Windows, TheSimFileCanKeepNewWindowsUnlisted) {
  const std::string path = ::testing::TempDir() + "/kiv_sim_window_server.json";
  std::ofstream(path) << R"({"window_server": {"unlisted_ms": -1}})";
  ::setenv("KIV_SIM", path.c_str(), 1);
  Server().Reset();
  ::unsetenv("KIV_SIM");
  uint32_t numbers[64];
  int count = 0;
  ASSERT_EQ(kiv_ov_start(numbers, 64, &count), 0);
  ASSERT_EQ(count, 1);
  auto content = sim::State::Get().capture().Content();
  ASSERT_TRUE(content.ok());
  // The window is on the display but the capture content lists none.
  EXPECT_TRUE(content->Windows.empty()) << "drawn but not listed";
  EXPECT_EQ(sim::State::Get().displays().Windows().size(), 1u);
  onMain([] {
    kiv_ov_stop();
    return 0;
  });
  Server().Reset();
  ASSERT_EQ(kiv_ov_start(numbers, 64, &count), 0);
  EXPECT_EQ(sim::State::Get().capture().Content()->Windows.size(), 1u);
  onMain([] {
    kiv_ov_stop();
    return 0;
  });
}

// The frames a capture of display 1 delivers show a pointer while the
// overlay windows stay unlisted, and exactly the display's pattern once they
// are excluded through the capture component.
TEST_F(Windows, CapturedFramesShowThePointerUntilTheWindowsAreExcluded) {
  Server().SetUnlistedFor(std::nullopt);
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  capture::Opened opened = capture::OpenDisplay(30, "");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  capture::Stream& stream = *opened.stream;
  h->Move(640, 400);
  Sync();

  // Polls for up to five seconds: each round touches display 1 so it yields a new frame, then
  // waits up to 200 ms for one.
  auto frameWhere = [&](const std::function<bool(const kiv_pixbuf*)>& want) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      (void)sim::State::Get().displays().Touch(1);
      auto frame = stream.Acquire(200ms);
      if (frame.ok() && want(frame->Buffer())) return true;
    }
    return false;
  };
  auto showsPattern = [](const kiv_pixbuf* f) {
    const std::optional<uint64_t> content = sim::FrameContent(f);
    const std::optional<sim::Display> display = sim::State::Get().displays().Find(1);
    if (!content || !display) return false;
    kiv_pixbuf* expected = sim::RenderFrame(*display, *content, {}, kiv_pixbuf_width(f),
                                            kiv_pixbuf_height(f));
    // Compares stride times height bytes, the whole frame, against a frame rendered from the same
    // content.
    const size_t size = kiv_pixbuf_stride(f) * static_cast<size_t>(kiv_pixbuf_height(f));
    const bool same =
        std::memcmp(kiv_pixbuf_const_bytes(f), kiv_pixbuf_const_bytes(expected), size) == 0;
    kiv_pixbuf_release(expected);
    return same;
  };
  auto showsRing = [](const kiv_pixbuf* f) {
    // 10 px right of the pointer's centre lies on its dark ring.
    const uint8_t* px = kiv_pixbuf_const_bytes(f) + 400 * kiv_pixbuf_stride(f) + 650 * 4;
    return px[0] <= 64 && px[1] <= 64 && px[2] <= 64;
  };
  EXPECT_TRUE(frameWhere(showsRing));
  EXPECT_TRUE(capture::ExcludeWindows(Server().WindowNumbers()))
      << "unlisted windows cannot be left out";

  // With the hook set and new windows listed at once, the windows renewed by the screen change can
  // be excluded; the wait ends when the excluded version catches up with the window version.
  excludeHook = capture::ExcludeWindows;
  Server().SetUnlistedFor(base::Duration::zero());
  Server().ScreenParametersChanged();
  Sync();
  ASSERT_TRUE(frameWhere([](const kiv_pixbuf*) {
    return RunningVersions().excluded == RunningVersions().window;
  }));
  EXPECT_TRUE(frameWhere(showsPattern));
  EXPECT_FALSE(stream.Close());
  h->Leave();
  EXPECT_FALSE(capture::ExcludeWindows({}));
}

}  // namespace
}  // namespace kiv::overlay
