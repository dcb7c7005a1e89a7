/*
 * Tests the presentation windows on the simulated window server at two levels. PanelTest calls the
 * native kiv_pl_* functions directly on the main queue. PictureTest goes through OpenPicture and
 * PictureWindow on the running overlay. CapturedPictureTest also sends window exclusion and frames
 * through the capture component. All fixtures share one simulated display of 1440 x 900 pt at
 * scale 1. Every main-thread step is run through onMain or followed by Sync before the panel is
 * read back, so what the test sees is what the main thread has finished.
 */
#include "overlay/picture_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "capture/capture.h"
#include "overlay/fake_text.h"
#include "overlay/native.h"
#include "overlay/players.h"
#include "overlay/test_overlay.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;
using Panel = sim::WindowServer::Panel;

// The key code Esc() presses and releases on the simulated server.
constexpr uint16_t kEsc = 53;

// Runs fn on the simulated main queue and blocks the calling thread until it has run, returning
// fn's result.
template <class F>
auto onMain(F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  // packaged_task is move-only; holding it in a shared_ptr gives Post a copyable lambda.
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  sim::MainQueue::Get().Post([shared] { (*shared)(); });
  return result.get();
}

// An opaque RGBA picture of one colour.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  // The size_t cast keeps w * h * 4 from being computed in 32 bits.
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
  // The buffer is not freed here; it is handed to kiv_pl_image together with the optional maxima.
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
  std::memset(buffer, grey, static_cast<size_t>(w) * h * 4);
  return kiv_pl_image(buffer, w, h, maxW, maxH);
}

sim::Rect windowed(double x, double y, double w, double h) {
  // A windowed panel's frame includes the title bar, so expected frames add kTitleBar to the
  // content height.
  return {x, y, w, h + sim::WindowServer::kTitleBar};
}

// One 1440 x 900 pt display at scale 1 (the menu bar takes 24 pt of it),
// and panels made straight through the native layer on the main thread.
class PanelTest : public OverlayTest {
 protected:
  // Resize returns a falsy error on success.
  PanelTest() { EXPECT_FALSE(sim::State::Get().displays().Resize(1, 1440, 900, 1)); }
  ~PanelTest() override {
    onMain([this] {
      // Closes every id this fixture opened so no panel outlives the test; ids that never opened
      // do nothing (see UnknownIDsDoNothingAndShowFails).
      for (int64_t id : opened_) kiv_pl_close(id);
      return 0;
    });
  }

  uint32_t Open(int64_t id, bool full = false) {
    // Recorded before opening, so the destructor also covers an Open that fails.
    opened_.push_back(id);
    return onMain([id, full] {
      int w = 0;
      int h = 0;
      double scale = 0;
      // Display 1, the caption head for Ann, windowed unless full; the reported size and scale are
      // dropped. The result is the window number, 0 when nothing opened.
      return kiv_pl_open(id, 1, "\xe2\x96\xb6 Ann", full ? 1 : 0, &w, &h, &scale);
    });
  }

  // Shows a fresh picture, given back at once: the panel keeps it.
  static void ShowPicture(int64_t id, int w, int h) {
    onMain([id, w, h] {
      kiv_pl_picture* p = nativePicture(w, h);
      const int r = kiv_pl_show(id, p, 0);
      // Released right after the show: the panel must hold its own reference.
      kiv_pl_release(p);
      return r;
    });
  }

  static Panel Find(uint32_t number) {
    std::optional<Panel> p = Server().FindPanel(number);
    EXPECT_TRUE(p.has_value());
    // A missing panel fails the expectation but returns an empty Panel so the test can continue.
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
  // Before any picture the panel is 320 x 180 centred on the display: (1440 - 320) / 2 = 560 and
  // (900 - 180) / 2 = 360.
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
  // The second panel moves by half the 56.25 inset, 28.125: right in x and down, which lowers y in
  // bottom-up AppKit coordinates.
  EXPECT_EQ(Find(second).Frame, windowed(56 + 28.125, 258 - 28.125, 1328, 332));
}

TEST_F(PanelTest, DoubleClickAndZoomToggleFullScreenAndRestoreTheFrame) {
  const uint32_t n = Open(1001);
  ShowPicture(1001, 4000, 1000);
  // The person moved the panel: that frame is the one to come back to.
  const sim::Rect moved = windowed(100, 200, 1328, 332);
  // Stands in for the person dragging the panel.
  onMain([n, moved] { return Server().ChangePanel(n, [&](Panel& p) { p.Frame = moved; }); });

  // A single click leaves the style unchanged; only a double click toggles.
  EXPECT_TRUE(Server().ClickPanel(n, 1));
  EXPECT_EQ(Find(n).Style, 139);
  ASSERT_TRUE(Server().ClickPanel(n, 2));
  Panel p = Find(n);
  EXPECT_EQ(p.Style, 128);
  EXPECT_EQ(p.Level, 101);
  EXPECT_FALSE(p.Shadow);
  // Full screen takes the whole display, the menu bar included.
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
  // Showing a picture does not reveal a hidden panel: it stays transparent, ignores the mouse and
  // does not take a double click.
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
  // Unhiding also brings the panel to the front once.
  EXPECT_EQ(p.Fronts, fronts + 1);
}

TEST_F(PanelTest, FullScreenChosenBeforeTheFirstShowIsTakenThen) {
  const uint32_t n = Open(1001);
  onMain([] {
    kiv_pl_full(1001, 1);
    return 0;
  });
  // Choosing full screen before anything is shown leaves the windowed style until the first show.
  EXPECT_EQ(Find(n).Style, 139);
  ShowPicture(1001, 800, 600);
  EXPECT_EQ(Find(n).Frame, (sim::Rect{0, 0, 1440, 900}));
  EXPECT_EQ(Find(n).Level, 101);
}

TEST_F(PanelTest, UnknownIDsDoNothingAndShowFails) {
  EXPECT_EQ(onMain([] {
              kiv_pl_picture* p = nativePicture(4, 4);
              // An unknown id makes kiv_pl_show return -1; the other calls silently do nothing.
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
  // With no display at all, kiv_pl_open returns 0 and makes no panel.
  EXPECT_EQ(Open(1001), 0u);
  EXPECT_TRUE(Server().Panels().empty());
}

TEST_F(PanelTest, InvalidUTF8TitlesAreEmpty) {
  const uint32_t n = Open(1001);
  onMain([] {
    kiv_pl_title(1001, "a\xff");
    return 0;
  });
  // The native layer drops an invalid UTF-8 title as a whole; mediaCaption instead replaces the
  // bad bytes.
  EXPECT_EQ(Find(n).Title, "");
}

TEST_F(PanelTest, APictureLargerThanEveryScreenIsScaledDownInProportion) {
  // Display 2 is 1280 x 800 pt at scale 2, so 2560 x 1600 pixels, to the right of display 1.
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
    // The maxima reported by kiv_pl_open bound the scaling: 5120 / 2560 = 2, so the height becomes
    // 1500.5, stored as 1501.
    kiv_pl_picture* p = kiv_pl_image(buffer, w, h, o.w, o.h);
    kiv_pl_show(1001, p, 0);
    kiv_pl_release(p);
    return 0;
  });
  const Panel p = Find(o.number);
  ASSERT_TRUE(p.Picture);
  EXPECT_EQ(p.Picture->W, 2560);
  EXPECT_EQ(p.Picture->H, 1501);
  // Row 100, column 10 of the scaled picture, four bytes per pixel.
  const uint8_t* px = p.Picture->RGBX.get() + (100 * 2560 + 10) * 4;
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_NEAR(px[1], 128, 1);

  // A picture that fits is kept as it is.
  onMain([] {
    // Given exactly the maxima, the picture keeps its size.
    kiv_pl_picture* q = nativePicture(2560, 1600, 2560, 1600);
    kiv_pl_show(1001, q, 0);
    kiv_pl_release(q);
    return 0;
  });
  EXPECT_EQ(Find(o.number).Picture->W, 2560);
  EXPECT_EQ(Find(o.number).Picture->H, 1600);
}


// A Text whose masks are FakeText's sizes with every byte its row number,
// so where a card cuts a mask shows in its pixels.
class RowText final : public Text {
 public:
  Mask Draw(std::string_view text, double size, bool bold, double maxWidth) override {
    Mask m = fake.Draw(text, size, bold, maxWidth);
    for (int y = 0; y < m.H; ++y) {
      // Each byte of row y is y cut to 8 bits, so a card pixel shows which mask row landed on it.
      std::fill_n(m.A.begin() + static_cast<ptrdiff_t>(y) * m.W, m.W, static_cast<uint8_t>(y));
    }
    lastSize = size;
    lastBold = bold;
    lastWidth = maxWidth;
    return m;
  }
  // Mono masks are passed through unchanged; only Draw is recorded.
  Mask Mono(std::string_view text, double size) override { return fake.Mono(text, size); }

  FakeText fake;
  double lastSize = 0;
  bool lastBold = false;
  double lastWidth = 0;
};

// Presentation windows on the running overlay, on the same 1440 x 900
// display.
class PictureTest : public PanelTest {
 protected:
  std::unique_ptr<PictureWindow> MustOpen(bool full = false, const std::string& file = "a.png") {
    auto opened = OpenPicture(1, "Ann", file, full);
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    // On failure the expectation records the error text and nullptr comes back.
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  static std::shared_ptr<MacPicture> MustPrepare(PictureWindow& w, uint32_t width,
                                                 uint32_t height) {
    // Red 10 is what APictureReleasedWhileShownStaysOnTheScreen finds in the first byte.
    const std::vector<uint8_t> pix = solid(width, height, 10, 20, 30);
    auto prepared = w.Prepare({width, height, pix.data()});
    EXPECT_TRUE(prepared.ok()) << prepared.error().Text();
    return prepared.ok() ? *prepared : nullptr;
  }

  static void MustShow(PictureWindow& w, uint32_t width = 400, uint32_t height = 100) {
    std::shared_ptr<MacPicture> p = MustPrepare(w, width, height);
    // No previous picture, no fade and an empty file name, so the caption keeps its file.
    EXPECT_FALSE(w.Show(nullptr, p, "", 0s));
    ReleasePicture(p);
  }

  static Panel PanelOf(const PictureWindow& w) { return Find(w.Number()); }

  static void Esc() {
    Server().PressKey(kEsc, true);
    Server().PressKey(kEsc, false);
    // Key down and up, then Sync so that the main thread has handled the Esc before the test reads
    // Escaped.
    Sync();
  }

  // The pointer at AppKit point (x, y) of the 900 pt high main screen.
  static void MouseAt(double x, double y) { Server().MoveMouse(x, 900 - y); }
};

TEST_F(PictureTest, OpensAsOneOverlayUserWithItsWindowKeptOutOfCapture) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  ASSERT_TRUE(w);
  EXPECT_EQ(Users(), 1);
  EXPECT_NE(w->ID(), 0);
  EXPECT_FALSE(w->InPicture());
  EXPECT_EQ(w->MaxW(), 1440);
  EXPECT_EQ(w->MaxH(), 900);
  EXPECT_EQ(PanelOf(*w).Title, "\xe2\x96\xb6 Ann \xc2\xb7 a.png");
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(excludedSets.empty());
    const std::vector<uint32_t>& last = excludedSets.back();
    // The last set handed to exclusion lists this window exactly once and holds one number more
    // than the server's WindowNumbers.
    EXPECT_EQ(std::count(last.begin(), last.end(), w->Number()), 1);
    EXPECT_EQ(last.size(), Server().WindowNumbers().size() + 1);
  }
  w->Close();
  EXPECT_EQ(Users(), 0);
  EXPECT_TRUE(Server().Panels().empty());
}

TEST_F(PictureTest, WithoutAScreenTheUserIsGivenBack) {
  ASSERT_FALSE(sim::State::Get().displays().Remove(1));
  auto opened = OpenPicture(1, "Ann", "a.png", false);
  ASSERT_FALSE(opened.ok());
  // The failed open gives its overlay user back, so the count returns to 0.
  EXPECT_EQ(opened.error().Text(), kScreenUnavailable);
  EXPECT_EQ(Users(), 0);
}

TEST_F(PictureTest, EscEscapesTheWindowUnderThePointerElseTheNewest) {
  std::unique_ptr<PictureWindow> older = MustOpen();
  std::unique_ptr<PictureWindow> newer = MustOpen();
  MustShow(*older);
  MustShow(*newer);
  // Only the older one covers its left edge at the top.
  ASSERT_EQ(PanelOf(*older).Frame, windowed(56, 258, 1328, 332));
  // x 60 lies inside the older frame, which starts at 56, but left of the newer one, which starts
  // at 84.125.
  MouseAt(60, 600);
  Esc();
  EXPECT_TRUE(older->Escaped()->IsSet());
  EXPECT_FALSE(newer->Escaped()->IsSet());
  // Again over the escaped one: nothing changes, yet the Esc was handled.
  Esc();
  EXPECT_FALSE(newer->Escaped()->IsSet());
  // The pointer is still over the already escaped older window: newer stays unset, yet
  // dismissPlayer reports the Esc as handled.
  EXPECT_TRUE(onMain([] { return dismissPlayer(); }));

  // Over neither panel, Esc escapes the newest shown window.
  MouseAt(5, 5);
  Esc();
  EXPECT_TRUE(newer->Escaped()->IsSet());
  // Escaping does not close: the presentation does that.
  EXPECT_EQ(Server().Panels().size(), 2u);
  older->Close();
  newer->Close();
}

TEST_F(PictureTest, AWindowHiddenByThePresenterIsNotEscaped) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  MustShow(*w);
  w->SetHidden(true);
  Sync();
  EXPECT_EQ(PanelOf(*w).Alpha, 0);
  MouseAt(700, 400);
  Esc();
  EXPECT_FALSE(w->Escaped()->IsSet());
  // No window is shown and unhidden, so dismissPlayer declines the Esc.
  EXPECT_FALSE(onMain([] { return dismissPlayer(); }));
  w->SetHidden(false);
  Sync();
  Esc();
  EXPECT_TRUE(w->Escaped()->IsSet());
}

TEST_F(PictureTest, AWindowNotYetShownIsNotEscaped) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  // Opened but never shown: not a candidate for Esc.
  EXPECT_FALSE(onMain([] { return dismissPlayer(); }));
  EXPECT_FALSE(w->Escaped()->IsSet());
}

TEST_F(PictureTest, TheCloseButtonEscapesButLeavesThePanel) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  MustShow(*w);
  // The close button only sets Escaped; the panel stays until Close.
  ASSERT_TRUE(Server().PressPanelClose(w->Number()));
  EXPECT_TRUE(w->Escaped()->IsSet());
  EXPECT_TRUE(Server().FindPanel(w->Number()).has_value());
  w->Close();
  EXPECT_FALSE(Server().FindPanel(w->Number()).has_value());
}

TEST_F(PictureTest, ShowFailsForAReleasedPictureAndAfterClose) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  std::shared_ptr<MacPicture> p = MustPrepare(*w, 64, 36);
  ReleasePicture(p);
  EXPECT_EQ(w->Show(nullptr, p, "", 0s).Text(), kPictureGivenUp);
  // A null next picture gets the same error as a released one, and the window stays invisible.
  EXPECT_EQ(w->Show(nullptr, nullptr, "", 0s).Text(), kPictureGivenUp);
  EXPECT_EQ(PanelOf(*w).Alpha, 0);

  std::shared_ptr<MacPicture> q = MustPrepare(*w, 64, 36);
  w->Close();
  EXPECT_EQ(w->Show(nullptr, q, "", 0s).Text(), kWindowClosed);
  // Posted operations and a second Close after the first do nothing.
  w->SetFile("b.png");
  w->SetFullscreen(true);
  w->SetHidden(true);
  w->Close();
  EXPECT_EQ(Users(), 0);
  ReleasePicture(q);
}

TEST_F(PictureTest, APictureReleasedWhileShownStaysOnTheScreen) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  std::shared_ptr<MacPicture> p = MustPrepare(*w, 64, 36);
  ASSERT_FALSE(w->Show(nullptr, p, "", 0s));
  ReleasePicture(p);
  // Both the release and the last shared_ptr are gone, yet the panel still holds the image.
  p.reset();
  const Panel panel = PanelOf(*w);
  ASSERT_TRUE(panel.Picture);
  EXPECT_EQ(panel.Picture->W, 64);
  EXPECT_EQ(panel.Picture->RGBX.get()[0], 10);
}

TEST_F(PictureTest, FadesOnlyBetweenTwoDifferentPictures) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  std::shared_ptr<MacPicture> a = MustPrepare(*w, 64, 36);
  std::shared_ptr<MacPicture> b = MustPrepare(*w, 64, 36);
  // No previous picture: no fade despite 500 ms.
  EXPECT_FALSE(w->Show(nullptr, a, "", 500ms));
  // The same picture twice does not fade.
  EXPECT_FALSE(w->Show(a, a, "", 500ms));
  // A zero fade is not recorded.
  EXPECT_FALSE(w->Show(a, b, "", 0s));
  EXPECT_FALSE(w->Show(a, b, "c.png", 250ms));
  const Panel panel = PanelOf(*w);
  // Only the last show fades, recorded as 0.25 s.
  EXPECT_EQ(panel.Fades, std::vector<double>{0.25});
  EXPECT_EQ(panel.Title, "\xe2\x96\xb6 Ann \xc2\xb7 c.png");
  ReleasePicture(a);
  ReleasePicture(b);
}

TEST_F(PictureTest, TransparentAreasAreShownBlack) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  // Transparent red, half-covering white, opaque blue.
  const std::vector<uint8_t> pix = {255, 0, 0, 0, 255, 255, 255, 128, 0, 0, 255, 255};
  auto prepared = w->Prepare({3, 1, pix.data()});
  ASSERT_TRUE(prepared.ok());
  ASSERT_FALSE(w->Show(nullptr, *prepared, "", 0s));
  ReleasePicture(*prepared);
  const Panel panel = PanelOf(*w);
  ASSERT_TRUE(panel.Picture);
  const uint8_t* got = panel.Picture->RGBX.get();
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{0, 0, 0}));
  // Straight alpha over black: 255 * 128 / 255 = 128 in each channel; the platform pixels are
  // RGBX, so each pixel starts four bytes after the last.
  EXPECT_EQ(std::vector<uint8_t>(got + 4, got + 7), (std::vector<uint8_t>{128, 128, 128}));
  EXPECT_EQ(std::vector<uint8_t>(got + 8, got + 11), (std::vector<uint8_t>{0, 0, 255}));

  // A zero width is kPictureEmpty, unlike the oversized width below.
  EXPECT_EQ(w->Prepare({0, 5, pix.data()}).error().Text(), kPictureEmpty);
  // Refused before anything is allocated or read.
  EXPECT_EQ(w->Prepare({0x80000000u, 1, pix.data()}).error().Text(), kPictureNotPrepared);
}

TEST_F(PictureTest, ANoticeTooTallForItsCardIsCentredAndCut) {
  RowText text;
  // Must be set before the window opens; it is reset right after the Notice so later tests use the
  // default.
  UseNoticeText(&text);
  std::unique_ptr<PictureWindow> w = MustOpen();
  // 61 bold characters of 11.16 px fit a line of 688 px; 13 lines of
  // 21.6 px make a mask of 681 x 281, so it starts at (19, -10).
  ASSERT_FALSE(w->Notice(std::string(61 * 13, 'x')));
  UseNoticeText(nullptr);
  EXPECT_EQ(text.lastSize, 18);
  EXPECT_TRUE(text.lastBold);
  // 688 is the 720 px card width less 16 px on each side.
  EXPECT_EQ(text.lastWidth, 688);
  const Panel panel = PanelOf(*w);
  ASSERT_TRUE(panel.Picture);
  ASSERT_EQ(panel.Picture->W, 720);
  ASSERT_EQ(panel.Picture->H, 260);
  auto at = [&](int x, int y) { return panel.Picture->RGBX.get()[(y * 720 + x) * 4 + 1]; };
  // Mask column 0 lands at x 19 and mask row 10 at y 0, since the mask starts at y -10; the green
  // byte is read.
  EXPECT_EQ(at(19, 0), 10);
  EXPECT_EQ(at(699, 0), 10);
  // y 259 holds mask row 269, stored as 269 % 256 = 13.
  EXPECT_EQ(at(19, 259), 269 % 256);
  EXPECT_EQ(at(18, 100), 0);
  // The mask covers x 19 through 699; x 18 and x 700 stay black.
  EXPECT_EQ(at(700, 100), 0);
  EXPECT_EQ(at(400, 100), 110);
  // A notice replaces the picture without a fade and makes the window visible.
  EXPECT_TRUE(panel.Fades.empty());
  EXPECT_EQ(PanelOf(*w).Alpha, 1);
}

TEST_F(PictureTest, FullScreenFollowsAResolutionChangeAndWindowedKeepsItsFrame) {
  std::unique_ptr<PictureWindow> full = MustOpen(true);
  std::unique_ptr<PictureWindow> win = MustOpen(false);
  MustShow(*full);
  MustShow(*win);
  EXPECT_EQ(PanelOf(*full).Frame, (sim::Rect{0, 0, 1440, 900}));
  const sim::Rect kept = PanelOf(*win).Frame;
  ASSERT_FALSE(sim::State::Get().displays().Resize(1, 1920, 1200, 1));
  // The full-screen panel follows the display's new 1920 x 1200 size; the windowed one keeps its
  // frame.
  Server().ScreenParametersChanged();
  Sync();
  EXPECT_EQ(PanelOf(*full).Frame, (sim::Rect{0, 0, 1920, 1200}));
  EXPECT_EQ(PanelOf(*win).Frame, kept);
}

TEST_F(PictureTest, SetFullscreenAndSetFileReachThePanel) {
  std::unique_ptr<PictureWindow> w = MustOpen();
  MustShow(*w);
  // Both calls only post, so Sync is needed before reading the panel; the file name arrives
  // trimmed.
  w->SetFullscreen(true);
  w->SetFile("  b.png ");
  Sync();
  EXPECT_EQ(PanelOf(*w).Level, 101);
  EXPECT_EQ(PanelOf(*w).Title, "\xe2\x96\xb6 Ann \xc2\xb7 b.png");
}

TEST(MediaCaption, CutsLongFileNamesAndDropsBlankOnes) {
  const std::string head = "\xe2\x96\xb6 Ann";
  const std::string dot = " \xc2\xb7 ";
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"Ann", std::string(61, 'f'), head + dot + std::string(59, 'f') + ellipsis},
      {"Ann", std::string(60, 'f'), head + dot + std::string(60, 'f')},
      // 61 characters of two bytes each are cut by characters.
      {"Ann", [] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [&] {
         std::string s = head + dot;
         for (int i = 0; i < 59; ++i) s += "\xc3\xa9";
         return s + ellipsis;
       }()},
      {"Ann", "   ", head},
      {"Ann", "", head},
      {"Ann", " \t a.png \n", head + dot + "a.png"},
      {"A\xffn", "b\xfe", "\xe2\x96\xb6 A\xef\xbf\xbdn" + dot + "b\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaCaption(c.name, c.file), c.want) << c.file;
}

// Captured frames of display 1 through the capture component, with the
// exclusion going through it too.
class CapturedPictureTest : public PictureTest {
 protected:
  // Sends exclusion through capture::ExcludeWindows; the destructor clears it with an empty list
  // and expects no error.
  CapturedPictureTest() { excludeHook = capture::ExcludeWindows; }
  ~CapturedPictureTest() override { EXPECT_FALSE(capture::ExcludeWindows({})); }

  // Opens while the fake clock moves, so that failed exclusions retry.
  static std::unique_ptr<PictureWindow> OpenAsTimePasses() {
    // Opens on another thread while this one advances the fake clock 50 ms per 1 ms of waiting, so
    // that the exclusion retries inside OpenPicture can run out their waits.
    auto opened = std::async(std::launch::async, [] { return OpenPicture(1, "Ann", "", true); });
    while (opened.wait_for(1ms) != std::future_status::ready) TestClock().Advance(50ms);
    auto w = opened.get();
    EXPECT_TRUE(w.ok());
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Whether the next frame shows red at the centre; nothing without a
  // frame in a minute, which only a loaded machine's slow frames come near.
  static std::optional<bool> CentreRed(capture::Stream& stream) {
    (void)sim::State::Get().displays().Touch(1);
    auto frame = stream.Acquire(1min);
    if (!frame.ok()) return std::nullopt;
    const kiv_pixbuf* f = frame->Buffer();
    // Row 450, column 720 is the centre of the 1440 x 900 frame at scale 1; a red picture reads
    // there as bytes 0, 0, 255.
    const uint8_t* px = kiv_pixbuf_const_bytes(f) + 450 * kiv_pixbuf_stride(f) + 720 * 4;
    return px[0] == 0 && px[1] == 0 && px[2] == 255;
  }

  // A red frame arrives within a minute.
  static bool TurnsRed(capture::Stream& stream) {
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (std::chrono::steady_clock::now() < until) {
      // A missing frame and a non-red frame both keep the loop going until the minute is up.
      if (CentreRed(stream) == true) return true;
    }
    return false;
  }

  static void ShowRed(PictureWindow& w) {
    const std::vector<uint8_t> pix = solid(16, 9, 255, 0, 0);
    auto p = w.Prepare({16, 9, pix.data()});
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(w.Show(nullptr, *p, "", 0s));
    ReleasePicture(*p);
  }
};

TEST_F(CapturedPictureTest, AnExcludedPanelStaysOutOfTheFrames) {
  // Windows can only be left out of a running capture.
  capture::Opened opened = capture::OpenDisplay(30, "");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::unique_ptr<PictureWindow> w = OpenAsTimePasses();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->InPicture());
  ShowRed(*w);
  // Frames queued before the show are not red either, so every one counts.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CentreRed(*opened.stream), false);
  EXPECT_FALSE(opened.stream->Close());
}

TEST_F(CapturedPictureTest, APanelThatCannotBeExcludedShowsInTheFrames) {
  // With this server setting the panel cannot be excluded, so InPicture reports true and the
  // picture reaches the frames.
  Server().SetUnlistedFor(std::nullopt);
  capture::Opened opened = capture::OpenDisplay(30, "");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::unique_ptr<PictureWindow> w = OpenAsTimePasses();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->InPicture());
  EXPECT_EQ(CentreRed(*opened.stream), false) << "invisible before its first picture";
  ShowRed(*w);
  EXPECT_TRUE(TurnsRed(*opened.stream));
  EXPECT_FALSE(opened.stream->Close());
}

// A card drawn on a presentation's task while the main thread redraws a
// helper's notes: the two must not share a text cache.
TEST_F(PictureTest, ANoticeDrawnWhileTheMainThreadRedrawsNotes) {
  SetScreen(1, Rect{{0, 0}, {1440, 900}}, 1);
  std::unique_ptr<Helper> h = MustJoin("helper");
  std::unique_ptr<PictureWindow> w = MustOpen();
  std::atomic<bool> stop{false};
  std::thread notes([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Moves the helper and redraws its note bubble on the main thread in a loop, so the notes
      // are drawn while Notice draws cards on this test's thread.
      h->Move(100 + i % 50, 100);
      h->Bubble(1, false, false, "note " + std::to_string(i));
      Sync();
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(w->Notice("Notice " + std::to_string(i)));
  stop.store(true);
  notes.join();
  const Panel panel = PanelOf(*w);
  ASSERT_TRUE(panel.Picture);
  // Some text was drawn: white pixels somewhere in the middle row band.
  bool lit = false;
  for (int x = 0; x < 720 && !lit; ++x) {
    // Rows 120 through 139 straddle the card's vertical centre; a red byte above 200 means white
    // text was drawn.
    for (int y = 120; y < 140 && !lit; ++y) lit = panel.Picture->RGBX.get()[(y * 720 + x) * 4] > 200;
  }
  EXPECT_TRUE(lit);
  w->Close();
  // The window is closed before the helper leaves.
  h->Leave();
}

}  // namespace
}  // namespace kiv::overlay
