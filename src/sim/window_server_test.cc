#include "sim/window_server.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Overlay layers as captures draw them. The test thread is the main thread.
class LayerServerTest : public PanelServerTest {
 protected:
  LayerServerTest() {
    MainQueue::Get().Drain();
    window_ = Server().BuildWindows().at(0);
  }
  ~LayerServerTest() override { Server().SetPaintHook({}); }

  // A capture of display 1 at w x h pixels with its overlay window.
  kiv_pixbuf* Capture(int w = 1440, int h = 900) const {
    const std::optional<Display> display = State::Get().displays().Find(1);
    const std::optional<Window> window = ListedWindow(window_);
    if (!display || !window) return nullptr;
    return RenderFrame(*display, 0, {*window}, w, h);
  }

  // Places pixels (B, G, R, A premultiplied, rows top to bottom) at (x, y)
  // points of display 1.
  static bool Put(uint64_t id, int container, const std::vector<uint8_t>& pixels, int w, double x,
                  double y, double scale) {
    const int h = static_cast<int>(pixels.size() / 4) / w;
    return Server().Place(1, id, container, pixels.data(), w, h, x, y, scale);
  }

  static std::vector<uint8_t> Pixel(const kiv_pixbuf* f, int x, int y) {
    const uint8_t* p = kiv_pixbuf_const_bytes(f) + static_cast<size_t>(y) * kiv_pixbuf_stride(f) +
                       static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  uint32_t window_ = 0;
};

// Boards below pointers, each frame pixel the layer pixel under its centre,
// premultiplied "over" rounded as the window server has always rounded it.
TEST_F(LayerServerTest, CapturesBlendPointersOverBoardsFromTheLayerPixelUnderEachCentre) {
  // A 4 x 2 board at scale 2 covers points 10-12 x 20-21; pixel (1, 1) is
  // opaque, (3, 1) clear.
  std::vector<uint8_t> board(4 * 2 * 4, 0);
  const uint8_t opaque[] = {10, 20, 30, 255};
  std::copy(opaque, opaque + 4, board.begin() + (1 * 4 + 1) * 4);
  ASSERT_TRUE(Put(1, 1, board, 4, 10, 20, 2));
  // A 2 x 2 pointer layer at scale 1 over points 10-12 x 20-22.
  const std::vector<uint8_t> pointer = {64, 0, 128, 128, 0, 0, 0, 0,  // top row
                                        255, 255, 255, 255, 1, 2, 3, 255};
  ASSERT_TRUE(Put(2, 0, pointer, 2, 10, 20, 1));

  kiv_pixbuf* frame = Capture();
  ASSERT_NE(frame, nullptr);
  const std::optional<Display> display = State::Get().displays().Find(1);
  kiv_pixbuf* bare = RenderFrame(*display, 0, {}, 1440, 900);
  // 64 + (10 * 127 + 127) / 255, and so on.
  EXPECT_EQ(Pixel(frame, 10, 20), (std::vector<uint8_t>{69, 10, 143, 255}));
  EXPECT_EQ(Pixel(frame, 11, 20), Pixel(bare, 11, 20)) << "clear pixels of both layers";
  EXPECT_EQ(Pixel(frame, 10, 21), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(frame, 12, 20), Pixel(bare, 12, 20)) << "beside both layers";
  kiv_pixbuf_release(bare);
  kiv_pixbuf_release(frame);

  // At half the size, frame pixel (5, 10) has its centre on point (11, 21).
  frame = Capture(720, 450);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Pixel(frame, 5, 10), (std::vector<uint8_t>{1, 2, 3, 255}));
  kiv_pixbuf_release(frame);

  Server().Hide(2);
  frame = Capture();
  EXPECT_EQ(Pixel(frame, 10, 20), (std::vector<uint8_t>{10, 20, 30, 255})) << "hidden pointer";
  kiv_pixbuf_release(frame);
}

// A capture that has taken the pictures it draws and is held in the middle
// of drawing them does not hold up placing; it draws what it took.
TEST_F(LayerServerTest, PlacingDoesNotWaitForACaptureThatIsDrawing) {
  ASSERT_TRUE(Put(1, 0, {0, 0, 255, 255}, 1, 10, 20, 1));
  std::promise<void> took;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> heldOnce{false};
  std::atomic<bool> released{false};
  Server().SetPaintHook([&] {
    if (heldOnce.exchange(true)) return;
    took.set_value();
    // Bounded, so that a placing that waits for this capture fails the test
    // rather than hanging it.
    (void)going.wait_for(1min);
    released.store(true);
  });
  auto captured = std::async(std::launch::async, [this] { return Capture(); });
  ASSERT_EQ(took.get_future().wait_for(1min), std::future_status::ready);

  ASSERT_TRUE(Put(1, 0, {255, 0, 0, 255}, 1, 10, 20, 1));
  EXPECT_FALSE(released.load()) << "placing waited for the capture to draw";
  go.set_value();
  kiv_pixbuf* frame = captured.get();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Pixel(frame, 10, 20), (std::vector<uint8_t>{0, 0, 255, 255}))
      << "the picture as it stood when the capture began";
  kiv_pixbuf_release(frame);
  frame = Capture();
  EXPECT_EQ(Pixel(frame, 10, 20), (std::vector<uint8_t>{255, 0, 0, 255}));
  kiv_pixbuf_release(frame);
}

}  // namespace
}  // namespace kiv::sim
