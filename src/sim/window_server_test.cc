#include "sim/window_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "sim/frame_pattern.h"
#include "sim/main_queue.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

using namespace std::chrono_literals;
using Panel = WindowServer::Panel;

// The test thread is the main thread: it drains the queue while a person's
// action waits on another thread.
class PanelServerTest : public ::testing::Test {
 protected:
  PanelServerTest() {
    Config config = DefaultConfig();
    config.GuiSession = true;
    config.Displays[0].Width = 1440;
    config.Displays[0].Height = 900;
    State::Get().Reset(config);
    Server().Reset();
  }
  ~PanelServerTest() override {
    Server().Reset();
    State::Get().Reset(DefaultConfig());
  }

  static WindowServer& Server() { return WindowServer::Get(); }

  template <class F>
  static bool Person(F action) {
    auto done = std::async(std::launch::async, action);
    while (done.wait_for(1ms) != std::future_status::ready) MainQueue::Get().Drain();
    return done.get();
  }

  static std::optional<Window> ListedWindow(uint32_t number) {
    for (const Window& w : State::Get().displays().Windows()) {
      if (w.ID == number) return w;
    }
    return std::nullopt;
  }

  static WindowServer::PanelPictureRef Picture(int w, int h, uint8_t grey) {
    auto p = std::make_shared<WindowServer::PanelPicture>();
    p->W = w;
    p->H = h;
    p->RGBX.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4)));
    std::memset(p->RGBX.get(), grey, static_cast<size_t>(w) * h * 4);
    return p;
  }
};

TEST_F(PanelServerTest, APanelIsAWindowOfTheDisplayListFromTheTopLeft) {
  MainQueue::Get().Drain();
  Panel p;
  p.Display = 1;
  p.Frame = {100, 200, 400, 300};  // AppKit: 200 pt up from the bottom
  p.OnScreen = true;
  p.Alpha = 0;
  const uint32_t n = Server().OpenPanel(p, {});
  std::optional<Window> w = ListedWindow(n);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->X, 100);
  EXPECT_EQ(w->Y, 900 - 500);
  EXPECT_EQ(w->Width, 400);
  EXPECT_TRUE(w->OnScreen) << "ordered in, if transparent";
  EXPECT_TRUE(w->Listed);

  ASSERT_TRUE(Server().ChangePanel(n, [](Panel& q) { q.Frame = {0, 0, 1440, 900}; }));
  w = ListedWindow(n);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Y, 0);
  EXPECT_EQ(w->Height, 900);
  EXPECT_FALSE(Server().ChangePanel(n + 1, [](Panel&) {}));

  Server().Reset();
  EXPECT_FALSE(ListedWindow(n));
  EXPECT_TRUE(Server().Panels().empty());
}

TEST_F(PanelServerTest, ClicksReachOnlyPanelsThatTakeTheMouseAndButtonsOnlyTitledOnes) {
  MainQueue::Get().Drain();
  int clicks = 0;
  int zooms = 0;
  int closes = 0;
  WindowServer::PanelActions actions;
  actions.MouseDown = [&](int n) { clicks += n; };
  actions.Zoom = [&] { ++zooms; };
  actions.CloseButton = [&] { ++closes; };
  Panel p;
  p.Display = 1;
  p.Frame = {0, 0, 100, 100};
  p.OnScreen = true;
  p.IgnoresMouse = true;
  p.Style = WindowServer::kStyleTitled;
  const uint32_t n = Server().OpenPanel(p, actions);
  EXPECT_FALSE(Person([n] { return Server().ClickPanel(n, 2); }));
  EXPECT_FALSE(Person([n] { return Server().ZoomPanel(n); }));
  Server().ChangePanel(n, [](Panel& q) { q.IgnoresMouse = false; });
  EXPECT_TRUE(Person([n] { return Server().ClickPanel(n, 2); }));
  EXPECT_TRUE(Person([n] { return Server().ZoomPanel(n); }));
  EXPECT_TRUE(Person([n] { return Server().PressPanelClose(n); }));
  Server().ChangePanel(n, [](Panel& q) { q.Style = 0; });
  EXPECT_FALSE(Person([n] { return Server().ZoomPanel(n); }));
  EXPECT_FALSE(Person([n] { return Server().PressPanelClose(n); }));
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(zooms, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(Person([n] { return Server().ClickPanel(n + 1, 1); }));
}

// The picture is fitted into the content below the title bar with black
// bars, and the panel keeps its picture when the last other holder lets go.
TEST_F(PanelServerTest, CapturedFramesShowThePictureFittedWithBlackBars) {
  MainQueue::Get().Drain();
  Panel p;
  p.Display = 1;
  p.Frame = {0, 0, 400, 100 + WindowServer::kTitleBar};
  p.Style = WindowServer::kStyleTitled;
  p.OnScreen = true;
  p.Picture = Picture(10, 10, 200);
  const uint32_t n = Server().OpenPanel(p, {});
  p.Picture.reset();
  const std::optional<Display> display = State::Get().displays().Find(1);
  ASSERT_TRUE(display);
  kiv_pixbuf* frame = RenderFrame(*display, 0, {*ListedWindow(n)}, 1440, 900);
  ASSERT_NE(frame, nullptr);
  auto at = [&](int x, int y) {
    return kiv_pixbuf_const_bytes(frame) + static_cast<size_t>(y) * kiv_pixbuf_stride(frame) +
           static_cast<size_t>(x) * 4;
  };
  // The panel's top is at 900 - 128 = 772; its content starts 28 pt lower.
  EXPECT_EQ(at(10, 850)[0], 0) << "black bar left of the picture";
  EXPECT_EQ(at(200, 850)[0], 200) << "the picture, 100 pt square in the middle";
  EXPECT_EQ(at(200, 780)[0], 0) << "title bar";
  kiv_pixbuf_release(frame);
}

}  // namespace
}  // namespace kiv::sim
