#include "overlay/picture_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "overlay/fake_text.h"
#include "overlay/native.h"
#include "overlay/players.h"
#include "overlay/test_overlay.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;
using Panel = sim::WindowServer::Panel;

constexpr uint16_t kEsc = 53;

template <class F>
auto onMain(F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  sim::MainQueue::Get().Post([shared] { (*shared)(); });
  return result.get();
}

// An opaque RGBA picture of one colour.
[[maybe_unused]] std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pix.size(); i += 4) {
    pix[i] = r;
    pix[i + 1] = g;
    pix[i + 2] = b;
    pix[i + 3] = 255;
  }
  return pix;
}

// A platform picture straight from the native layer, RGBX of one grey.
kiv_pl_picture* nativePicture(int w, int h, int maxW = 0, int maxH = 0, uint8_t grey = 200) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
  std::memset(buffer, grey, static_cast<size_t>(w) * h * 4);
  return kiv_pl_image(buffer, w, h, maxW, maxH);
}

sim::Rect windowed(double x, double y, double w, double h) {
  return {x, y, w, h + sim::WindowServer::kTitleBar};
}

// One 1440 x 900 pt display at scale 1 (the menu bar takes 24 pt of it),
// and panels made straight through the native layer on the main thread.
class PanelTest : public OverlayTest {
 protected:
  PanelTest() { EXPECT_FALSE(sim::State::Get().displays().Resize(1, 1440, 900, 1)); }
  ~PanelTest() override {
    onMain([this] {
      for (int64_t id : opened_) kiv_pl_close(id);
      return 0;
    });
  }

  uint32_t Open(int64_t id, bool full = false) {
    opened_.push_back(id);
    return onMain([id, full] {
      int w = 0;
      int h = 0;
      double scale = 0;
      return kiv_pl_open(id, 1, "\xe2\x96\xb6 Ann", full ? 1 : 0, &w, &h, &scale);
    });
  }

  // Shows a fresh picture, given back at once: the panel keeps it.
  static void ShowPicture(int64_t id, int w, int h) {
    onMain([id, w, h] {
      kiv_pl_picture* p = nativePicture(w, h);
      const int r = kiv_pl_show(id, p, 0);
      kiv_pl_release(p);
      return r;
    });
  }

  static Panel Find(uint32_t number) {
    std::optional<Panel> p = Server().FindPanel(number);
    EXPECT_TRUE(p.has_value());
    return p.value_or(Panel{});
  }

  std::vector<int64_t> opened_;
};

TEST_F(PanelTest, OpensInvisibleAndShowsFittedToTheWidthLessTheInsetsCentred) {
  const uint32_t n = Open(1001);
  ASSERT_NE(n, 0u);
  Panel p = Find(n);
  EXPECT_EQ(p.Alpha, 0);
  EXPECT_TRUE(p.IgnoresMouse);
  EXPECT_EQ(p.Frame, windowed(560, 360, 320, 180));
  EXPECT_EQ(p.Title, "\xe2\x96\xb6 Ann");

  ShowPicture(1001, 4000, 1000);
  p = Find(n);
  // Inset 900 / 16 = 56.25 on every side of the visible frame (876 pt
  // high), less the title bar: 1327.5 x 331.875 centred at (720, 423.75).
  EXPECT_EQ(p.Frame, windowed(56, 258, 1328, 332));
  EXPECT_EQ(p.Alpha, 1);
  EXPECT_FALSE(p.IgnoresMouse);
  EXPECT_EQ(p.Style, 139);
  EXPECT_EQ(p.Level, 3);
  EXPECT_TRUE(p.Shadow);
  EXPECT_EQ(p.Behaviour, 257);
  ASSERT_TRUE(p.Picture);
  EXPECT_EQ(p.Picture->W, 4000);
}

TEST_F(PanelTest, ASecondWindowedPanelMovesHalfAnInsetRightAndDown) {
  const uint32_t first = Open(1001);
  const uint32_t second = Open(1002);
  ShowPicture(1001, 4000, 1000);
  ShowPicture(1002, 4000, 1000);
  EXPECT_EQ(Find(first).Frame, windowed(56, 258, 1328, 332));
  EXPECT_EQ(Find(second).Frame, windowed(56 + 28.125, 258 - 28.125, 1328, 332));
}

TEST_F(PanelTest, DoubleClickAndZoomToggleFullScreenAndRestoreTheFrame) {
  const uint32_t n = Open(1001);
  ShowPicture(1001, 4000, 1000);
  // The person moved the panel: that frame is the one to come back to.
  const sim::Rect moved = windowed(100, 200, 1328, 332);
  onMain([n, moved] { return Server().ChangePanel(n, [&](Panel& p) { p.Frame = moved; }); });

  EXPECT_TRUE(Server().ClickPanel(n, 1));
  EXPECT_EQ(Find(n).Style, 139);
  ASSERT_TRUE(Server().ClickPanel(n, 2));
  Panel p = Find(n);
  EXPECT_EQ(p.Style, 128);
  EXPECT_EQ(p.Level, 101);
  EXPECT_FALSE(p.Shadow);
  EXPECT_EQ(p.Frame, (sim::Rect{0, 0, 1440, 900}));
  // No title bar in full screen, so no zoom button either.
  EXPECT_FALSE(Server().ZoomPanel(n));
  ASSERT_TRUE(Server().ClickPanel(n, 2));
  EXPECT_EQ(Find(n).Frame, moved);

  ASSERT_TRUE(Server().ZoomPanel(n));
  EXPECT_EQ(Find(n).Frame, (sim::Rect{0, 0, 1440, 900}));
  ASSERT_TRUE(Server().ClickPanel(n, 2));
  EXPECT_EQ(Find(n).Frame, moved);
  EXPECT_EQ(Find(n).Style, 139);
}

TEST_F(PanelTest, HiddenBeforeTheFirstPictureStaysInvisibleUntilShownAgain) {
  const uint32_t n = Open(1001);
  onMain([] {
    kiv_pl_hidden(1001, 1);
    return 0;
  });
  ShowPicture(1001, 1600, 900);
  Panel p = Find(n);
  EXPECT_EQ(p.Alpha, 0);
  EXPECT_TRUE(p.IgnoresMouse);
  EXPECT_FALSE(Server().ClickPanel(n, 2));
  const int fronts = p.Fronts;

  onMain([] {
    kiv_pl_hidden(1001, 0);
    return 0;
  });
  p = Find(n);
  EXPECT_EQ(p.Alpha, 1);
  EXPECT_FALSE(p.IgnoresMouse);
  EXPECT_EQ(p.Fronts, fronts + 1);
}

TEST_F(PanelTest, FullScreenChosenBeforeTheFirstShowIsTakenThen) {
  const uint32_t n = Open(1001);
  onMain([] {
    kiv_pl_full(1001, 1);
    return 0;
  });
  EXPECT_EQ(Find(n).Style, 139);
  ShowPicture(1001, 800, 600);
  EXPECT_EQ(Find(n).Frame, (sim::Rect{0, 0, 1440, 900}));
  EXPECT_EQ(Find(n).Level, 101);
}

TEST_F(PanelTest, UnknownIDsDoNothingAndShowFails) {
  EXPECT_EQ(onMain([] {
              kiv_pl_picture* p = nativePicture(4, 4);
              const int r = kiv_pl_show(77, p, 0);
              kiv_pl_release(p);
              kiv_pl_full(77, 1);
              kiv_pl_hidden(77, 1);
              kiv_pl_title(77, "x");
              kiv_pl_close(77);
              return r;
            }),
            -1);
  EXPECT_TRUE(Server().Panels().empty());
}

TEST_F(PanelTest, NoScreenAtAllOpensNothing) {
  sim::Config config = sim::DefaultConfig();
  config.GuiSession = true;
  config.Displays.clear();
  sim::State::Get().Reset(config);
  EXPECT_EQ(Open(1001), 0u);
  EXPECT_TRUE(Server().Panels().empty());
}

TEST_F(PanelTest, InvalidUTF8TitlesAreEmpty) {
  const uint32_t n = Open(1001);
  onMain([] {
    kiv_pl_title(1001, "a\xff");
    return 0;
  });
  EXPECT_EQ(Find(n).Title, "");
}

TEST_F(PanelTest, APictureLargerThanEveryScreenIsScaledDownInProportion) {
  sim::Display second;
  second.ID = 2;
  second.X = 1440;
  second.Width = 1280;
  second.Height = 800;
  second.Scale = 2;
  second.ModeWidth = 2560;
  second.ModeHeight = 1600;
  ASSERT_FALSE(sim::State::Get().displays().Add(second));
  opened_.push_back(1001);
  struct opened {
    uint32_t number;
    int w, h;
    double scale;
  };
  const opened o = onMain([] {
    opened r{};
    r.number = kiv_pl_open(1001, 2, "c", 0, &r.w, &r.h, &r.scale);
    return r;
  });
  ASSERT_NE(o.number, 0u);
  // Each maximum on its own: 2560 wide from display 2, 1600 high from it too.
  EXPECT_EQ(o.w, 2560);
  EXPECT_EQ(o.h, 1600);
  EXPECT_EQ(o.scale, 2);
  EXPECT_EQ(Find(o.number).Display, 2u);

  // 5120 x 3001 halves to 2560 x 1500.5, the half rounded away from zero;
  // columns alternating black and white average to grey under the box
  // filter.
  onMain([&] {
    const int w = 5120;
    const int h = 3001;
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::memset(buffer + (static_cast<size_t>(y) * w + x) * 4, x % 2 == 0 ? 0 : 255, 4);
      }
    }
    kiv_pl_picture* p = kiv_pl_image(buffer, w, h, o.w, o.h);
    kiv_pl_show(1001, p, 0);
    kiv_pl_release(p);
    return 0;
  });
  const Panel p = Find(o.number);
  ASSERT_TRUE(p.Picture);
  EXPECT_EQ(p.Picture->W, 2560);
  EXPECT_EQ(p.Picture->H, 1501);
  const uint8_t* px = p.Picture->RGBX.get() + (100 * 2560 + 10) * 4;
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[1], 128, 1);

  // A picture that fits is kept as it is.
  onMain([] {
    kiv_pl_picture* q = nativePicture(2560, 1600, 2560, 1600);
    kiv_pl_show(1001, q, 0);
    kiv_pl_release(q);
    return 0;
  });
  EXPECT_EQ(Find(o.number).Picture->W, 2560);
  EXPECT_EQ(Find(o.number).Picture->H, 1600);
}

}  // namespace
}  // namespace kiv::overlay
