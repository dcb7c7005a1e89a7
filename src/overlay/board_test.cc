#include "overlay/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "overlay/desk.h"
#include "overlay/fake_text.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

const base::TimePoint T = base::TimePoint{} + 1000s;
const Monitor kScreen{{{0, 0}, {2000, 1200}}, 1};

// The board layer as drawBoard sees it, counting what it is asked to do.
struct FakeLayer {
  int places = 0;
  int hides = 0;
  bool placeable = true;
  BoardLayer layer() {
    return {[this](const Frame&) {
              ++places;
              return placeable;
            },
            [this] { ++hides; },
            kScreen.rect};
  }
};

// One helper's board with its slot state, fed as the overlay feeds it.
struct Fixture {
  Desk desk;
  BoardSurface state;
  FakeLayer placed;
  FakeText text;

  Rect ink(uint32_t id, std::vector<Point> pts, bool end, base::TimePoint now, uint8_t colour = 0,
           bool pin = false, double scale = 1) {
    return addInk(desk, state, id, 1, colour, pts, end, pin, now, scale);
  }
  void refresh(base::TimePoint now) {
    const Expired e = desk.board.Expire(now);
    if (e.removed || e.fading) desk.full = true;
    drawBoard(desk, state, now, kScreen, text, placed.layer());
  }
  // The board painted whole onto a fresh frame the size of the surface.
  Frame whole(base::TimePoint now) {
    Frame f(state.surf->Bounds());
    desk.board.Draw(f, now, kScreen, text);
    return f;
  }
};

int alphaAt(Frame& f, Point p) { return f.At(p.X, p.Y)[3]; }

TEST(Board, AnEndedStrokeIgnoresLaterPoints) {
  Fixture fx;
  EXPECT_FALSE(fx.ink(1, {{100, 100}, {120, 100}}, true, T).Empty());
  fx.refresh(T);
  EXPECT_TRUE(fx.desk.board.Add(1, 1, 2, {{300, 300}}, false, true, T + 1s, 2).Empty());
  const Stroke& st = fx.desk.board.strokes.at(1);
  EXPECT_EQ(st.Pts.size(), 2u);
  EXPECT_FALSE(st.Pin);
  EXPECT_EQ(st.Colour, 0);
  EXPECT_EQ(st.Ended, T);
  fx.refresh(T + 1s);
  EXPECT_EQ(fx.placed.places, 1);  // nothing new to draw
}

TEST(Board, PaletteAndColoursBeyondIt) {
  const std::vector<Colour> want = {{0xFF, 0xD8, 0x1F}, {0x3D, 0xD6, 0x5A}, {0xFF, 0x45, 0x45},
                                    {0xFF, 0x8C, 0x1A}, {0x33, 0x99, 0xFF}, {0xFF, 0xD8, 0x1F},
                                    {0xFF, 0xD8, 0x1F}};
  const uint8_t index[] = {0, 1, 2, 3, 4, 5, 7};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(inkColour(index[i]), want[i]) << i;

  FakeText text;
  Board b;
  b.Add(1, 1, 7, {{50, 50}}, false, false, T, 1);
  Frame f(Rect{{0, 0}, {100, 100}});
  b.Draw(f, T, kScreen, text);
  const uint8_t* p = f.At(50, 50);
  // #FFD81F at 0.45, premultiplied.
  EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{14, 97, 115, 115}));
}

TEST(Board, AnUnpinnedStrokeFadesFrom3To4Seconds) {
  Fixture fx;
  fx.ink(1, {{200, 200}}, false, T - 1s);
  EXPECT_EQ(fx.desk.board.NextChange(T - 1s), base::TimePoint{});  // open: no fade yet
  fx.ink(1, {{260, 200}}, true, T);
  const Stroke& st = fx.desk.board.strokes.at(1);
  EXPECT_DOUBLE_EQ(st.Alpha(T + 3s), 0.45);
  EXPECT_DOUBLE_EQ(st.Alpha(T + 3500ms), 0.225);
  EXPECT_DOUBLE_EQ(st.Alpha(T + 4s), 0);
  EXPECT_EQ(fx.desk.board.NextChange(T), T + 3s);
  EXPECT_EQ(fx.desk.board.NextChange(T + 2999ms), T + 3s);

  fx.refresh(T + 3s);
  EXPECT_FALSE(fx.desk.full);
  const Expired fading = fx.desk.board.Expire(T + 3500ms);
  EXPECT_FALSE(fading.removed);
  EXPECT_TRUE(fading.fading);
  EXPECT_EQ(fx.desk.board.NextChange(T + 3500ms), base::TimePoint{});
  fx.desk.full = true;
  drawBoard(fx.desk, fx.state, T + 3500ms, kScreen, fx.text, fx.placed.layer());
  EXPECT_EQ(alphaAt(*fx.state.surf, {230, 200}), 57);  // 0.225 * 255 + 0.5

  const Expired gone = fx.desk.board.Expire(T + 4s);
  EXPECT_TRUE(gone.removed);
  EXPECT_FALSE(gone.fading);
  EXPECT_TRUE(fx.desk.board.strokes.empty());
  EXPECT_TRUE(fx.desk.board.order.empty());
}

TEST(Board, APinnedStrokeNeverFades) {
  Fixture fx;
  fx.ink(1, {{200, 200}}, false, T, 0, true);
  fx.ink(1, {{220, 200}}, true, T);  // pinned once, pinned for good
  const Stroke& st = fx.desk.board.strokes.at(1);
  EXPECT_TRUE(st.Pin);
  EXPECT_DOUBLE_EQ(st.Alpha(T + 1h), 0.45);
  EXPECT_EQ(fx.desk.board.NextChange(T), base::TimePoint{});
  const Expired e = fx.desk.board.Expire(T + 1h);
  EXPECT_FALSE(e.removed || e.fading);
}

TEST(Board, TheFirstPointIsADotOfTheStrokeWidth) {
  Fixture fx;
  fx.ink(1, {{400, 400}}, false, T, 4, false, 2);
  fx.refresh(T);
  Frame& surf = *fx.state.surf;
  EXPECT_EQ(alphaAt(surf, {427, 400}), 115);
  EXPECT_EQ(alphaAt(surf, {428, 400}), 57);  // 56 px across at scale 2
  EXPECT_EQ(alphaAt(surf, {429, 400}), 0);
  EXPECT_EQ(alphaAt(surf, {400, 372}), 57);
}

TEST(Board, GrowingPastTheMarginRedrawsWholeOnALargerSurface) {
  Fixture fx;
  fx.ink(1, {{500, 500}}, false, T);
  fx.refresh(T);
  ASSERT_TRUE(fx.state.surf);
  EXPECT_EQ(fx.state.surf->Bounds(), (Rect{{324, 324}, {677, 677}}));
  EXPECT_EQ(fx.placed.places, 1);
  EXPECT_TRUE(fx.desk.boardShown);

  // Inside the margin: the same surface, only the new segment painted.
  fx.ink(1, {{600, 500}}, false, T);
  const uint8_t* pixels = fx.state.surf->Pix.data();
  fx.refresh(T);
  EXPECT_EQ(fx.state.surf->Pix.data(), pixels);
  EXPECT_EQ(fx.state.surf->Bounds(), (Rect{{324, 324}, {677, 677}}));
  EXPECT_EQ(fx.placed.places, 2);
  EXPECT_TRUE(fx.state.pending.empty());

  // Nothing pending: nothing placed.
  fx.refresh(T);
  EXPECT_EQ(fx.placed.places, 2);

  fx.ink(1, {{900, 500}}, false, T);
  fx.refresh(T);
  EXPECT_EQ(fx.state.surf->Bounds(), (Rect{{324, 324}, {1077, 677}}));
  EXPECT_EQ(fx.placed.places, 3);
  EXPECT_EQ(fx.state.surf->Pix, fx.whole(T).Pix);
}

TEST(Board, TheLastFadeHidesTheLayerAndDropsTheSurface) {
  Fixture fx;
  fx.ink(1, {{100, 100}, {150, 150}}, true, T);
  fx.refresh(T);
  EXPECT_TRUE(fx.desk.boardShown);
  fx.refresh(T + 3500ms);
  EXPECT_EQ(fx.placed.places, 2);  // fading: redrawn whole
  fx.refresh(T + 4s);
  EXPECT_EQ(fx.placed.hides, 1);
  EXPECT_FALSE(fx.desk.boardShown);
  EXPECT_FALSE(fx.state.surf);
  EXPECT_FALSE(fx.desk.full);
  fx.refresh(T + 5s);
  EXPECT_EQ(fx.placed.hides, 1);
}

TEST(Board, AStrokeOfNoPointsPlacesNothingUntilItsPointsCome) {
  Fixture fx;
  EXPECT_TRUE(fx.ink(1, {}, false, T).Empty());
  EXPECT_FALSE(fx.desk.board.Empty());
  EXPECT_TRUE(fx.desk.board.Bounds(kScreen, fx.text).Empty());
  fx.desk.full = true;
  fx.refresh(T);
  EXPECT_EQ(fx.placed.places, 0);
  EXPECT_FALSE(fx.desk.boardShown);
  EXPECT_FALSE(fx.state.surf);

  fx.ink(1, {{300, 300}}, false, T);
  fx.refresh(T);
  EXPECT_EQ(fx.placed.places, 1);
  EXPECT_TRUE(fx.desk.boardShown);
  EXPECT_EQ(alphaAt(*fx.state.surf, {300, 300}), 115);
}

TEST(Board, AFailedPlacementRedrawsWholeNextTime) {
  Fixture fx;
  fx.placed.placeable = false;
  fx.ink(1, {{300, 300}}, false, T);
  fx.refresh(T);
  EXPECT_FALSE(fx.desk.boardShown);
  fx.placed.placeable = true;
  fx.refresh(T);  // nothing pending, but the layer is not on screen
  EXPECT_EQ(fx.placed.places, 2);
  EXPECT_TRUE(fx.desk.boardShown);
}

// Points alternating between opposite corners of r: every segment crosses
// it, the costliest ink there is.
std::vector<Point> cornerToCorner(const Rect& r, int n) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) pts.push_back(i % 2 == 0 ? r.Min : r.Max - Point{1, 1});
  return pts;
}

TEST(Board, AFloodOfInkIsPaintedABoundedPieceARefreshAndWholeInTheEnd) {
  const Monitor screen{{{0, 0}, {2560, 1600}}, 2};
  Fixture fx;
  FakeLayer& placed = fx.placed;
  BoardLayer layer = placed.layer();
  layer.area = screen.rect;
  const std::vector<Point> pts = cornerToCorner(screen.rect, 48);
  fx.ink(1, pts, false, T, 0, false, 2);
  fx.ink(1, pts, false, T, 0, false, 2);
  Frame scratch(screen.rect);
  const size_t segmentCost = stroke(scratch, std::vector<Point>(pts.begin(), pts.begin() + 2), true, 56, 0.45, {});
  size_t total = 0;
  int calls = 0;
  for (BoardWork w{0, true}; w.more; ++calls) {
    ASSERT_LT(calls, 1000) << "the ink never ends";
    w = drawBoard(fx.desk, fx.state, T, screen, fx.text, layer);
    EXPECT_LE(w.pixels, kInkPixelsPerRefresh + segmentCost) << "call " << calls;
    total += w.pixels;
    // The first message's whole redraw shows only once it is whole.
    if (placed.places == 0) {
      EXPECT_FALSE(fx.state.surf) << "call " << calls;
    }
  }
  EXPECT_GE(total, 90 * segmentCost);
  EXPECT_GE(static_cast<size_t>(calls), total / (kInkPixelsPerRefresh + segmentCost));
  EXPECT_GT(calls, 4);
  EXPECT_TRUE(fx.desk.boardShown);
  // Nothing lost: the same picture as the whole stroke painted at once.
  Frame whole(fx.state.surf->Bounds());
  fx.desk.board.Draw(whole, T, screen, fx.text);
  EXPECT_EQ(fx.state.surf->Pix, whole.Pix);
}

// The refreshes of a flood come about a millisecond apart; the layer gets
// the surface, a copy of the whole of it each time, at most once a frame
// while ink is left, and whole from the refresh that paints the last of it.
TEST(Board, AFloodOfInkIsHandedToTheLayerOnceAFrameAndWholeInTheEnd) {
  const Monitor screen{{{0, 0}, {2560, 1600}}, 2};
  Fixture fx;
  std::vector<base::TimePoint> placedAt;
  std::vector<uint8_t> shownPix;
  base::TimePoint now = T;
  const BoardLayer layer{[&](const Frame& f) {
                           placedAt.push_back(now);
                           shownPix = f.Pix;
                           return true;
                         },
                         [] {}, screen.rect};
  // As many points as one message holds.
  const std::vector<Point> pts = cornerToCorner(screen.rect, 256);
  // One segment across the screen, shown at once, makes the surface the
  // rest is painted on.
  fx.ink(1, {pts[0], pts[1]}, false, T, 0, false, 2);
  drawBoard(fx.desk, fx.state, now, screen, fx.text, layer);
  ASSERT_EQ(placedAt.size(), 1u);
  fx.ink(1, std::vector<Point>(pts.begin() + 2, pts.end()), false, T, 0, false, 2);
  int calls = 0;
  for (BoardWork w{0, true}; w.more; ++calls) {
    ASSERT_LT(calls, 1000) << "the ink never ends";
    now += 1ms;
    w = drawBoard(fx.desk, fx.state, now, screen, fx.text, layer);
  }
  ASSERT_GT(calls, 32) << "a flood that takes a few frames to paint";
  EXPECT_EQ(placedAt.back(), now) << "the last piece is shown at once";
  for (size_t i = 1; i + 1 < placedAt.size(); ++i) {
    EXPECT_GE(placedAt[i] - placedAt[i - 1], kShowEvery) << "placing " << i;
  }
  EXPECT_GE(placedAt.size(), static_cast<size_t>(calls) / 16) << "shown as it grows";
  EXPECT_LE(placedAt.size(), static_cast<size_t>(calls) / 16 + 2);
  Frame whole(fx.state.surf->Bounds());
  fx.desk.board.Draw(whole, T, screen, fx.text);
  EXPECT_EQ(shownPix, whole.Pix);
}

// Two messages for one stroke waiting together each paint their own
// segments: the first one's are not lost to the second's.
TEST(Board, WaitingMessagesOfOneStrokeEachPaintTheirOwnSegments) {
  Fixture fx;
  fx.ink(1, {{100, 100}, {200, 100}}, false, T);
  fx.refresh(T);
  fx.ink(1, {{300, 100}, {300, 200}}, false, T);
  fx.ink(1, {{200, 200}, {200, 150}}, false, T);
  fx.refresh(T);
  EXPECT_EQ(alphaAt(*fx.state.surf, {250, 100}), 115);
  EXPECT_EQ(alphaAt(*fx.state.surf, {300, 150}), 115);
  EXPECT_EQ(alphaAt(*fx.state.surf, {250, 200}), 115);
  EXPECT_EQ(fx.state.surf->Pix, fx.whole(T).Pix);
}

TEST(Board, DrawNewOfAGoneStrokePaintsNothing) {
  Board b;
  Frame f(Rect{{0, 0}, {50, 50}});
  b.DrawNew(f, 9, 3, T);
  for (uint8_t v : f.Pix) ASSERT_EQ(v, 0);
}

TEST(Board, PinnedNotesDrawWithTheirPointerMarkAndNeverFade) {
  FakeText text;
  Board b;
  b.Name = "Ann";
  b.Colour = {0x00, 0xA8, 0x8A};
  Note n;
  n.Text = "Pinned #42";
  n.Until = T;  // a pin never fades, whatever its note says
  b.Pins.push_back({n, {400, 300}, 2, {}});
  const auto [boxes, marked] = b.pinBoxes(kScreen, text);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(marked[0], boxes[0].Union(pointerShape({400, 300}, 2, b.Colour).bounds));
  const Shape pin = b.pinShape(n, {400, 300}, {}, kScreen, text, 2);
  EXPECT_EQ(b.Bounds(kScreen, text), pin.bounds);
  Frame f(pin.bounds);
  b.Draw(f, T + 1h, kScreen, text);
  EXPECT_EQ(f.At(boxes[0].Min.X + 2, (boxes[0].Min.Y + boxes[0].Max.Y) / 2)[3], 255);
  EXPECT_EQ(f.At(400, 300)[3], 255);  // the pointer's white centre
}

// Strokes drawn one after another, a few points per message, as a viewer
// draws them: the retained surface painted piece by piece matches the whole
// board painted at once, within the rounding of strongest's alpha test.
TEST(Board, IncrementalPaintingMatchesAWholeDraw) {
  std::mt19937 rng(206);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 8; ++round) {
    Fixture fx;
    const double scale = round % 2 == 0 ? 1 : 2;
    Point at{1000, 600};
    for (uint32_t id = 1; id <= 4; ++id) {
      const uint8_t colour = static_cast<uint8_t>(uni(0, 6));
      for (int batch = uni(1, 5); batch > 0; --batch) {
        std::vector<Point> pts;
        for (int n = uni(1, 8); n > 0; --n) {
          at = at + Point{uni(-30, 30), uni(-30, 30)};
          pts.push_back(at);
        }
        fx.ink(id, pts, batch == 1, T, colour, false, scale);
        fx.refresh(T);
      }
    }
    const Frame whole = fx.whole(T);
    const std::vector<uint8_t>& painted = fx.state.surf->Pix;
    ASSERT_EQ(painted.size(), whole.Pix.size());
    int off = 0;
    int drawn = 0;
    for (size_t i = 0; i < painted.size(); ++i) {
      off += std::abs(painted[i] - whole.Pix[i]) > 1;
      drawn += painted[i] != 0;
    }
    EXPECT_EQ(off, 0) << "round " << round;
    EXPECT_GT(drawn, 1000) << "round " << round;
  }
}

}  // namespace
}  // namespace kiv::overlay
