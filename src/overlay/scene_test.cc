/*
 * Checks the scene layout against hand-traced coordinates and whole-frame behaviour: tag flipping,
 * bubble placement with and without chevrons, placement after arrange across several desks, note
 * fading, expiry, and random scenes whose frames must equal the union of their parts. FakeText
 * gives fixed text sizes, so the expected numbers can be worked by hand. arrange fills each
 * scene's avoid and noTag, and the tests rebuild shapes with those values to read the placement.
 * The last test compares rendered frames with stored goldens at two scales.
 */
#include "overlay/scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "overlay/desk.h"
#include "overlay/fake_text.h"
#include "overlay/test_golden.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

// Well past the zero TimePoint, so Until = {} still means untimed and trail times such as kNow -
// 300 ms stay ordinary.
const base::TimePoint kNow = base::TimePoint{} + 1000s;
constexpr Colour kTeal{0x00, 0xA8, 0x8A};
constexpr Colour kViolet{0x6A, 0x4C, 0xE0};

// A 1000 x 800 monitor at the origin, in pixels scaled by s, so layouts at s = 2 are those at s =
// 1 doubled, up to rounding.
Monitor screen(double s) { return {{{0, 0}, {static_cast<int>(1000 * s), static_cast<int>(800 * s)}}, s}; }

// Every note has ID 1 and no Until, so it stays until it is answered or replaced.
Note note(std::string text, bool wait = false) {
  Note n;
  n.ID = 1;
  n.Text = std::move(text);
  n.Wait = wait;
  return n;
}

Desk desk(std::string name, Colour colour, Point pointer) {
  Desk d;
  d.scene.Name = d.board.Name = std::move(name);
  d.scene.Colour = d.board.Colour = colour;
  d.scene.Visible = true;
  d.scene.Pointer = pointer;
  return d;
}

// At s = 1, o = 17 and d = 4, so the tag starts 13 past P; at s = 2, o = 33 and d = 8, giving 25.
// The flipped cases end o before P: 990 - 17 - 53 = 920 with W = 22 + 31, and 1990 - 33 - 105 =
// 1852 with W = 43 + 62. Vertically, 790 + 13 + 20 passes 800, so y = 790 - 17 - 20 = 753.
TEST(TagRect, FlipsAtTheEdgesByTheGapAlone) {
  FakeText text;
  const struct {
    double s;
    Point P;
    Point want;
  } cases[] = {
      // "Ann" in the fake face: 22 x 14 at scale 1, 43 x 28 at scale 2.
      {1, {100, 100}, {113, 113}},  // P + o - d
      {1, {990, 100}, {920, 113}},  // P - o - W, not P - (o - d) - W
      {1, {100, 790}, {113, 753}},
      {1, {990, 790}, {920, 753}},
      {2, {200, 200}, {225, 225}},
      {2, {1990, 200}, {1852, 225}},
  };
  for (const auto& c : cases) {
    const Mask name = text.Draw("Ann", 11.5 * c.s, true, 0);
    const Rect r = tagRect(name, c.P, screen(c.s), c.s);
    EXPECT_EQ(r.Min, c.want) << c.s << " at " << c.P.X << "," << c.P.Y;
    // The size is the name plus its padding, whichever way the tag flipped.
    EXPECT_EQ(r.Dx(), name.W + rnd(31 * c.s));
    EXPECT_EQ(r.Dy(), name.H + rnd(6 * c.s));
  }
}

TEST(PlaceBubble, Spots) {
  // With c = 12 at scale 1, these bounds run from (7, 407) to (34, 434) and overlap the '>' box
  // clamped to x 0, so that case must fall back to its second spot.
  const Rect pointerAt20 = pointerShape({20, 420}, 1, kTeal).bounds;
  const struct {
    std::string name;
    int w, h, side;
    Point P;
    std::vector<Rect> avoid;
    Rect want;
    std::vector<Point> chevron;
  } cases[] = {
      {"no side: below and right", 100, 50, 0, {500, 400}, {}, {{517, 417}, {617, 467}}, {}},
      {"no side at the right edge flips by the gap", 100, 50, 0, {990, 100}, {}, {{873, 117}, {973, 167}}, {}},
      {"no side at the bottom goes above", 100, 50, 0, {500, 790}, {}, {{517, 723}, {617, 773}}, {}},
      {"'>' at the left edge is clamped", 200, 80, 1, {50, 400}, {}, {{0, 360}, {200, 440}},
       {{26, 389}, {33, 400}, {26, 411}}},
      {"'>' clamped onto a pointer takes the right spot", 200, 80, 1, {50, 400}, {pointerAt20},
       {{82, 360}, {282, 440}}, {{74, 389}, {67, 400}, {74, 411}}},
      {"'<' sits right of the pointer", 200, 80, -1, {500, 400}, {}, {{532, 360}, {732, 440}},
       {{524, 389}, {517, 400}, {524, 411}}},
      {"moved down below what it overlaps", 200, 300, 0, {500, 400}, {{{0, 300}, {1000, 420}}},
       {{517, 426}, {717, 726}}, {}},
      {"too tall to move keeps its first spot", 200, 300, 0, {500, 400}, {{{0, 300}, {1000, 700}}},
       {{517, 417}, {717, 717}}, {}},
  };
  // Trace for "moved down": both side-less spots overlap the band ending at 420, so the first
  // moves to 420 + 6 = 426 and ends at 726, under 800. With the band ending at 700 it would end at
  // 1006, so both spots stop and the first is kept.
  for (const auto& c : cases) {
    const spot sp = placeBubble(c.w, c.h, c.side, c.P, screen(1), c.avoid, 1);
    EXPECT_EQ(sp.box, c.want) << c.name;
    // An empty chevron list means the spot must have none.
    if (c.chevron.empty()) {
      EXPECT_FALSE(sp.chevron) << c.name;
    } else {
      ASSERT_TRUE(sp.chevron) << c.name;
      EXPECT_EQ(std::vector<Point>(sp.chevron->begin(), sp.chevron->end()), c.chevron) << c.name;
    }
  }
}

// Bob's pointer and Ann's match the clamped '>' PlaceBubble case, so Bob's note is expected at the
// same x, 82, right of Ann's pointer.
TEST(Arrange, ALeftNoteOnAnotherPointerMovesToTheRight) {
  FakeText text;
  Desk other = desk("Ann", kTeal, {20, 420});
  Desk me = desk("Bob", kViolet, {50, 400});
  me.scene.Bubble = note(">Look here");
  // arrange fills me.scene.avoid, and the bubble is rebuilt with it to read where it went.
  arrange({&other, &me}, screen(1), text, kNow);
  const NoteShape shape = bubbleShape("Bob", *me.scene.Bubble, me.scene.Pointer, kNow, screen(1), text,
                                      1, kViolet, me.scene.avoid);
  EXPECT_EQ(shape.box.Min.X, 82);
  EXPECT_FALSE(shape.shape.bounds.Overlaps(pointerShape({20, 420}, 1, kTeal).bounds));
}

TEST(Arrange, ALaterNoteMovesBelowAnEarlierOne) {
  // Both scales are run so the gaps are checked at rnd(6s) = 6 and 12 and at g = 17 and 33.
  for (double s : {1.0, 2.0}) {
    FakeText text;
    auto at = [&](int x, int y) { return Point{static_cast<int>(x * s), static_cast<int>(y * s)}; };
    Desk first = desk("Ann", kTeal, at(400, 300));
    first.scene.Bubble = note("First helper's note");
    Desk later = desk("Bob", kViolet, at(420, 290));
    later.scene.Bubble = note("Second");
    arrange({&first, &later}, screen(s), text, kNow);
    const Rect firstNote = bubbleShape("Ann", *first.scene.Bubble, first.scene.Pointer, kNow, screen(s),
                                       text, s, kTeal, first.scene.avoid)
                               .shape.bounds;
    const Rect laterBox = bubbleShape("Bob", *later.scene.Bubble, later.scene.Pointer, kNow, screen(s),
                                      text, s, kViolet, later.scene.avoid)
                              .box;
    // The later note keeps its below-right x, P + g, and moves down so its top sits one rnd(6s)
    // gap under the earlier note's bounds.
    EXPECT_EQ(laterBox.Min.Y, firstNote.Max.Y + rnd(6 * s)) << s;
    EXPECT_EQ(laterBox.Min.X, later.scene.Pointer.X + rnd(16.5 * s)) << s;
    // Pins made later avoid what everyone else shows, live notes included.
    EXPECT_EQ(first.others.back(),
              bubbleShape("Bob", *later.scene.Bubble, later.scene.Pointer, kNow, screen(s), text, s,
                          kViolet, later.scene.avoid)
                  .shape.bounds);
  }
}

// Ann's pin sits at her own pointer, which hides her tag; Bob's pin is far from his pointer, so
// his tag stays.
TEST(Arrange, AnOwnPinnedNoteOverTheTagHidesIt) {
  FakeText text;
  Desk covered = desk("Ann", kTeal, {300, 300});
  covered.board.Pins.push_back({note("Pinned right here"), {300, 300}, 1, {}});
  Desk clear = desk("Bob", kViolet, {600, 300});
  clear.board.Pins.push_back({note("Pinned far away"), {100, 700}, 1, {}});
  arrange({&covered, &clear}, screen(1), text, kNow);
  EXPECT_TRUE(covered.scene.noTag);
  EXPECT_FALSE(clear.scene.noTag);
  const std::optional<Frame> frame = covered.scene.Render(kNow, screen(1), text, 1);
  ASSERT_TRUE(frame);
  // Without the tag, the frame is just the pointer mark's bounds.
  EXPECT_EQ(frame->Bounds(), pointerShape({300, 300}, 1, kTeal).bounds);
  // Another desk's tag does not count.
  EXPECT_EQ(clear.scene.Render(kNow, screen(1), text, 1)->Bounds(),
            pointerShape({600, 300}, 1, kViolet)
                .bounds.Union(tagShape("Bob", {600, 300}, screen(1), text, 1, kViolet).bounds));
}

TEST(Scene, TimedNoteFadesInItsLast400ms) {
  FakeText text;
  Scene sc;
  sc.Name = "Ann";
  sc.Colour = kTeal;
  sc.Pointer = {300, 300};
  sc.Bubble = note("Hello there");
  // Built with an empty avoid, like the scene's own, so the pixel sampled one inside the left edge
  // and half way down lies on the coloured border.
  const Rect box = bubbleShape("Ann", *sc.Bubble, sc.Pointer, kNow, screen(1), text, 1, kTeal, {}).box;
  auto border = [&](base::TimePoint until) {
    sc.Bubble->Until = until;
    Frame f = *sc.Render(kNow, screen(1), text, 1);
    const uint8_t* p = f.At(box.Min.X + 1, (box.Min.Y + box.Max.Y) / 2);
    // Returns the four bytes at that pixel; the channels come back in the reverse of Colour's
    // order, with alpha last.
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> solid{0x8A, 0xA8, 0x00, 255};
  EXPECT_EQ(border({}), solid);
  EXPECT_EQ(border(kNow + 10s), solid);
  // Exactly 400 ms left is not less than kFadeTime, so f stays 1.
  EXPECT_EQ(border(kNow + 400ms), solid);
  // With 200 ms left, f = 0.5, and the stored channels scale with alpha: 138 becomes 69, 168
  // becomes 84, and alpha is 128.
  EXPECT_EQ(border(kNow + 200ms), (std::vector<int>{69, 84, 0, 128}));
  // At Until itself f is 0. Render does not expire, so the note is still drawn, fully transparent.
  EXPECT_EQ(border(kNow), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Scene, ExpireDropsOldTrailAndEndedNotes) {
  FakeText text;
  Scene sc;
  sc.Visible = true;
  sc.Pointer = {100, 100};
  // One trail point made at kNow, 200 pixels right of the pointer, so its bound stays apart from
  // the mark.
  sc.trail = {{{300, 100}, kNow}};
  // Colour does not affect the bounds, so {} serves for comparison.
  const Rect mark = pointerShape({100, 100}, 1, {}).bounds;
  const Frame young = *sc.Render(kNow + 249ms, screen(1), text, 1);
  EXPECT_TRUE(young.Bounds().Overlaps({{300, 100}, {301, 101}}));
  // Past 250 ms the trail is not drawn, expired or not.
  sc.noTag = true;
  // At 250 ms, f = 1 and the point is skipped; with noTag set, the frame is the mark alone.
  EXPECT_EQ(sc.Render(kNow + 250ms, screen(1), text, 1)->Bounds(), mark);
  EXPECT_TRUE(sc.Expire(kNow + 249ms));
  // Expire drops the point at 250 ms and, with no timed note, reports nothing left that changes by
  // itself.
  EXPECT_FALSE(sc.Expire(kNow + 250ms));
  EXPECT_TRUE(sc.trail.empty());

  sc.Bubble = note("Timed");
  sc.Bubble->Until = kNow + 8s;
  EXPECT_TRUE(sc.Expire(kNow + 7s));
  EXPECT_FALSE(sc.Expire(kNow + 8s));
  EXPECT_FALSE(sc.Bubble);
  sc.Bubble = note("Waits", true);
  // A waiting note has no Until: an hour later it is kept, and Expire still reports no change by
  // itself.
  EXPECT_FALSE(sc.Expire(kNow + 1h));
  EXPECT_TRUE(sc.Bubble);
}

TEST(Scene, NothingToDrawGivesNoFrame) {
  FakeText text;
  Scene sc;
  // A default Scene has a hidden pointer and no note; a note alone is enough to give a frame.
  EXPECT_FALSE(sc.Render(kNow, screen(1), text, 1));
  sc.Bubble = note("Shown without a pointer");
  EXPECT_TRUE(sc.Render(kNow, screen(1), text, 1));
}

// The expected frame of a scene: the union of its parts' bounds.
Rect expectedBounds(const Scene& sc, base::TimePoint now, const Monitor& m, Text& text, double s) {
  // Rebuilds the union independently: each trail bound repeats trailShape's formula with 250 ms
  // and 9 * s, skipping points at or past their life; then come the pointer, and the note or, when
  // visible and not hidden by noTag, the tag. Render's clip to the grown monitor is left out.
  Rect r;
  if (sc.Visible) {
    for (const trailPoint& tp : sc.trail) {
      const double f = std::chrono::duration<double>(now - tp.at) / 250ms;
      if (f >= 1) continue;
      const int c = static_cast<int>(std::ceil(9 * s * (1 - 0.6 * f)));
      r = r.Union({{tp.p.X - c - 1, tp.p.Y - c - 1}, {tp.p.X + c + 2, tp.p.Y + c + 2}});
    }
    r = r.Union(pointerShape(sc.Pointer, s, sc.Colour).bounds);
  }
  if (sc.Bubble) {
    r = r.Union(bubbleShape(sc.Name, *sc.Bubble, sc.Pointer, now, m, text, s, sc.Colour, sc.avoid).shape.bounds);
  } else if (sc.Visible && !sc.noTag) {
    r = r.Union(tagShape(sc.Name, sc.Pointer, m, text, s, sc.Colour).bounds);
  }
  return r;
}

// Paints nothing outside its bounds.
::testing::AssertionResult staysInside(const Shape& shape) {
  // A frame 40 pixels larger on each side catches paint that spills past the bounds; any pixel
  // outside them with nonzero alpha fails the check.
  Frame big(shape.bounds.Grow(40));
  shape.draw(big);
  for (int y = big.Origin.Y; y < big.Origin.Y + big.H; ++y) {
    for (int x = big.Origin.X; x < big.Origin.X + big.W; ++x) {
      if (!shape.bounds.Overlaps({{x, y}, {x + 1, y + 1}}) && big.At(x, y)[3] != 0) {
        return ::testing::AssertionFailure() << "painted at " << x << "," << y;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Scene, RandomScenesFrameTheUnionOfTheirParts) {
  // A fixed seed keeps the 150 scenes the same on every run.
  std::mt19937 rng(29);
  const std::vector<std::string> texts = {"Click here", "<Over there #a1", ">Look at this value #K-9",
                                          "Two lines\nof text", "#only", "A longer note that wraps onto "
                                                                         "several lines at the limit"};
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  FakeText text;
  for (int i = 0; i < 150; ++i) {
    // A scale of 1.5 exercises the rounding of half-pixel sizes.
    const double s = std::vector<double>{1, 1.5, 2}[uni(0, 2)];
    const Monitor m = screen(s);
    Scene sc;
    sc.Name = "Helper " + std::to_string(i);
    sc.Colour = {static_cast<uint8_t>(uni(0, 255)), 90, 200};
    // The pointer is hidden in about one scene in four, so note-only frames are covered.
    sc.Visible = uni(0, 3) != 0;
    sc.Pointer = {uni(0, m.rect.Max.X - 1), uni(0, m.rect.Max.Y - 1)};
    for (int t = uni(0, 4); t > 0; --t) {
      // Trail ages reach 300 ms, past the 250 ms life, so some points must be skipped.
      sc.trail.push_back({sc.Pointer + Point{uni(-60, 60), uni(-60, 60)}, kNow - std::chrono::milliseconds(uni(0, 300))});
    }
    if (uni(0, 1) == 1) {
      sc.Bubble = note(texts[uni(0, static_cast<int>(texts.size()) - 1)], uni(0, 1) == 1);
      sc.Bubble->Copied = uni(0, 1) == 1;
      // An Until within 800 ms spans both the solid and the fading part of a timed note's life.
      if (uni(0, 1) == 1) sc.Bubble->Until = kNow + std::chrono::milliseconds(uni(0, 800));
    }
    for (int a = uni(0, 3); a > 0; --a) {
      const Point p{uni(0, m.rect.Max.X), uni(0, m.rect.Max.Y)};
      sc.avoid.push_back({p, p + Point{uni(10, 300), uni(10, 200)}});
    }
    sc.noTag = uni(0, 4) == 0;
    const std::optional<Frame> frame = sc.Render(kNow, m, text, s);
    const Rect want = expectedBounds(sc, kNow, m, text, s);
    // A frame must exist exactly when the expected union is non-empty.
    ASSERT_EQ(frame.has_value(), !want.Empty()) << i;
    if (frame) {
      EXPECT_EQ(frame->Bounds(), want) << i;
    }
    if (sc.Bubble) {
      // Each shape must also paint only inside its own bounds, since the frame is sized to the
      // union of those bounds.
      EXPECT_TRUE(staysInside(bubbleShape(sc.Name, *sc.Bubble, sc.Pointer, kNow, m, text, s, sc.Colour, sc.avoid).shape)) << i;
    }
    EXPECT_TRUE(staysInside(pointerShape(sc.Pointer, s, sc.Colour))) << i;
    EXPECT_TRUE(staysInside(tagShape(sc.Name, sc.Pointer, m, text, s, sc.Colour))) << i;
  }
}

// Two helpers after a refresh's layout: one moving with a trail and its name
// tag, one with a waiting note whose value was copied; the note keeps clear
// of the first helper's pointer.
TEST(Scene, TwoHelpersMatchTheirGoldens) {
  for (double s : {1.0, 2.0}) {
    FakeText text;
    auto at = [&](int x, int y) { return Point{static_cast<int>(x * s), static_cast<int>(y * s)}; };
    const Monitor m{{{0, 0}, at(640, 400)}, s};
    Desk ann = desk("Ann", kTeal, at(320, 210));
    // The trail points are 150, 100 and 50 ms old, all inside the 250 ms life, so all three
    // appear.
    ann.scene.trail = {{at(290, 196), kNow - 150ms}, {at(300, 202), kNow - 100ms}, {at(310, 207), kNow - 50ms}};
    Desk bob = desk("Bob", kViolet, at(260, 150));
    bob.scene.Bubble = note("Paste #K7-42 into the box", true);
    bob.scene.Bubble->Copied = true;
    // arrange sets Bob's avoid so his note keeps clear of Ann's pointer; the note is rebuilt below
    // with that avoid.
    arrange({&ann, &bob}, m, text, kNow);

    const NoteShape bobNote = bubbleShape("Bob", *bob.scene.Bubble, bob.scene.Pointer, kNow, m, text, s,
                                          kViolet, bob.scene.avoid);
    EXPECT_FALSE(bobNote.shape.bounds.Overlaps(pointerShape(ann.scene.Pointer, s, kTeal).bounds));
    EXPECT_LT(bobNote.box.Max.X, bob.scene.Pointer.X);  // the first spot, right, was taken

    const std::string scale = s == 1 ? "s1" : "s2";
    const std::optional<Frame> annFrame = ann.scene.Render(kNow, m, text, s);
    const std::optional<Frame> bobFrame = bob.scene.Render(kNow, m, text, s);
    ASSERT_TRUE(annFrame && bobFrame);
    EXPECT_TRUE(testing::MatchesGolden(*annFrame, "scene_" + scale + "_pointer_trail_tag"));
    EXPECT_TRUE(testing::MatchesGolden(*bobFrame, "scene_" + scale + "_waiting_note"));
    // Only when goldens are not being updated: flipping one bit in the middle byte of Bob's frame
    // must fail the match, so the comparison is shown to check pixels.
    if (!testing::UpdatingGoldens()) {
      Frame changed = *bobFrame;
      changed.Pix[changed.Pix.size() / 2] ^= 2;
      EXPECT_FALSE(testing::MatchesGolden(changed, "scene_" + scale + "_waiting_note"));
    }
  }
}

}  // namespace
}  // namespace kiv::overlay
