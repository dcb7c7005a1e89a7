/*
 * Checks the canvas drawing calls byte for byte against hand-worked values, and checks stroke
 * against boxStroke, a slower visit of every pixel in each segment's bounds. Most tests draw on a
 * fresh transparent Frame and read single pixels back through pixel. The random test runs stroke
 * and boxStroke side by side on copies of one canvas and asserts the two pixel buffers stay
 * identical after each call. The last tests cover segmentBounds near the limits of int,
 * withinReach, and the Rect helpers.
 */
#include "overlay/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kiv::overlay {
namespace {

constexpr Colour kWhite{255, 255, 255};
constexpr Colour kRed{255, 0, 0};
constexpr Colour kNavy{0x10, 0x1C, 0x2C};

using BGRA = std::array<int, 4>;

// Copies the four bytes in stored order (blue, green, red, alpha) into ints, so a failed EXPECT_EQ
// prints numbers rather than characters.
BGRA pixel(Frame& f, int x, int y) {
  const uint8_t* p = f.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

Frame canvasOf(int x0, int y0, int x1, int y1) { return Frame(Rect{{x0, y0}, {x1, y1}}); }

// The stroke as first built: every pixel of each segment's bounds is
// visited. Kept here as the reference the stroke must match byte for byte.
void boxStroke(Frame& canvas, const std::vector<Point>& points, bool useStrongest, double width,
               double a, Colour colour) {
  // No points or a non-positive alpha draws nothing; the negated comparison also rejects a NaN
  // alpha.
  if (points.empty() || !(a > 0)) return;
  auto byteOf = [](double v) { return static_cast<uint8_t>(v + 0.5); };
  // Works in pixel centres: a pixel is covered fully up to radius - 0.5 from the segment, half at
  // radius, and not at all from radius + 0.5 on.
  const double radius = width / 2;
  // A single point becomes one zero-length segment from p0 to p0, drawn as a round dot.
  const size_t segments = points.size() == 1 ? 1 : points.size() - 1;
  for (size_t i = 0; i < segments; ++i) {
    const Point p0 = points[i];
    const Point p1 = points.size() == 1 ? p0 : points[i + 1];
    const Point ends[] = {p0, p1};
    // Only the part of the segment's bounds that lies on the canvas is visited; empty bounds near
    // the int limits leave nothing to visit.
    const Rect area = segmentBounds(ends, width).Intersect(canvas.Bounds());
    const double dx = p1.X - p0.X;
    const double dy = p1.Y - p0.Y;
    const double len2 = dx * dx + dy * dy;
    const double reach2 = (radius + 0.5) * (radius + 0.5);
    for (int y = area.Min.Y; y < area.Max.Y; ++y) {
      const double py = (y + 0.5) - (p0.Y + 0.5);
      for (int x = area.Min.X; x < area.Max.X; ++x) {
        uint8_t* p = canvas.At(x, y);
        // Under strongest, v = a * c never exceeds a, so a pixel already at least 255 * a opaque
        // can never be replaced and is skipped before any geometry.
        if (useStrongest && !(255 * a > p[3])) continue;
        const double px = (x + 0.5) - (p0.X + 0.5);
        // t projects the pixel centre onto the segment, clamped to its ends so the ends are round
        // caps; for a zero-length segment t stays 0 and the distance is to the point itself.
        const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
        const double ex = px - t * dx;
        const double ey = py - t * dy;
        // Beyond radius + 0.5 the coverage would clamp to 0, so the square root is skipped.
        if (ex * ex + ey * ey >= reach2) continue;
        // Coverage 0.5 - (distance - radius): radius 14 gives 1 at 13, 0.5 at 14 and 0 at 15.
        const double c = std::clamp(0.5 - (std::hypot(ex, ey) - radius), 0.0, 1.0);
        double v = a * c;
        if (useStrongest) {
          // The opacity check comes before v is clamped to 1, so an alpha above 1 is still
          // compared at full value.
          if (!(255 * v > p[3])) continue;
          v = std::min(v, 1.0);
          p[0] = byteOf(v * colour.B);
          p[1] = byteOf(v * colour.G);
          p[2] = byteOf(v * colour.R);
          p[3] = byteOf(255 * v);
        } else {
          if (!(v > 0)) continue;
          v = std::min(v, 1.0);
          p[0] = byteOf(v * colour.B + (1 - v) * p[0]);
          p[1] = byteOf(v * colour.G + (1 - v) * p[1]);
          p[2] = byteOf(v * colour.R + (1 - v) * p[2]);
          p[3] = byteOf(255 * v + (1 - v) * p[3]);
        }
      }
    }
  }
}

TEST(Canvas, ExactBytes) {
  const struct {
    std::string name;
    std::function<void(Frame&)> draw;
    int x, y;
    BGRA want;
  } cases[] = {
      // 0.4 * 255 + 0.5, truncated.
      {"circle centre at 0.4", [](Frame& f) { circle(f, 20, 20, 9, 0.4, kRed); }, 20, 20, {0, 0, 102, 102}},
      // Distance 9 from the centre: half coverage.
      {"circle rim", [](Frame& f) { circle(f, 20, 20, 9, 1, kRed); }, 29, 20, {0, 0, 128, 128}},
      {"circle outside", [](Frame& f) { circle(f, 20, 20, 9, 1, kRed); }, 30, 20, {0, 0, 0, 0}},
      {"over clamps alpha to 1", [](Frame& f) { over(f, 3, 3, 2.5, kNavy); }, 3, 3, {0x2C, 0x1C, 0x10, 255}},
      {"over at zero alpha", [](Frame& f) { over(f, 3, 3, 0, kNavy); }, 3, 3, {0, 0, 0, 0}},
      {"over blends with the old pixel",
       [](Frame& f) {
         // White at alpha 1, then navy at 0.5: blue is 0.5 * 0x2C + 0.5 * 255 = 149.5, written as
         // 150; alpha is 127.5 + 127.5 = 255.
         over(f, 3, 3, 1, kWhite);
         over(f, 3, 3, 0.5, kNavy);
       },
       3, 3, {150, 142, 136, 255}},
      // 0.45 * 255 = 114.75 is not above 120.
      {"strongest below the old alpha",
       [](Frame& f) {
         over(f, 3, 3, 120 / 255.0, kWhite);
         strongest(f, 3, 3, 0.45, kRed);
       },
       3, 3, {120, 120, 120, 120}},
      {"strongest above the old alpha",
       [](Frame& f) {
         over(f, 3, 3, 120 / 255.0, kWhite);
         // 0.5 * 255 = 127.5 is above 120, so red replaces the pixel outright: 128 in red and
         // alpha, 0 in blue and green.
         strongest(f, 3, 3, 0.5, kRed);
       },
       3, 3, {0, 0, 128, 128}},
      {"punch clears the centre",
       [](Frame& f) {
         circle(f, 20, 20, 6, 1, kWhite);
         punch(f, 20, 20, 2);
       },
       20, 20, {0, 0, 0, 0}},
      {"punch halves its rim",
       [](Frame& f) {
         // The circle is fully opaque at distance 2; the punch's coverage there is 0.5, so each
         // byte 255 becomes 127.5 plus 0.5, truncated to 128.
         circle(f, 20, 20, 6, 1, kWhite);
         punch(f, 20, 20, 2);
       },
       22, 20, {128, 128, 128, 128}},
      {"roundRect corner pixel", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 0, 0, {0, 0, 0, 0}},
      {"roundRect corner edge", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 1, 0, {149, 149, 149, 149}},
      {"roundRect inside corner", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 1, 1, {255, 255, 255, 255}},
      {"roundRect side edge", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 0, 3, {242, 242, 242, 242}},
      {"roundRect straight edge", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 5, 0, {255, 255, 255, 255}},
      {"roundRect stops at max", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 3, 1, kWhite); }, 5, 6, {0, 0, 0, 0}},
      // A radius beyond half the side is clamped to 3.
      {"roundRect clamps its radius", [](Frame& f) { roundRect(f, {0, 0}, {10, 6}, 40, 1, kWhite); }, 1, 0, {149, 149, 149, 149}},
      {"mask byte 128",
       [](Frame& f) {
         // A 2 x 1 mask: its byte 128 gives coverage 128 / 255 at (4, 4), and its byte 0 leaves
         // (5, 4) untouched.
         Mask m{2, 1, {128, 0}};
         mask(f, m, 4, 4, 1, kWhite);
       },
       4, 4, {128, 128, 128, 128}},
      {"mask byte 0 leaves the pixel",
       [](Frame& f) {
         Mask m{2, 1, {128, 0}};
         mask(f, m, 4, 4, 1, kWhite);
       },
       5, 4, {0, 0, 0, 0}},
      {"mask at half alpha",
       [](Frame& f) {
         Mask m{1, 1, {255}};
         mask(f, m, 4, 4, 0.5, kRed);
       },
       4, 4, {0, 0, 128, 128}},
  };
  for (const auto& c : cases) {
    Frame f = canvasOf(0, 0, 40, 40);
    c.draw(f);
    EXPECT_EQ(pixel(f, c.x, c.y), c.want) << c.name;
  }
}

TEST(Canvas, DrawsInGlobalCoordinatesAndClipsToTheFrame) {
  // The frame covers x 100..109 and y 200..203, far from the origin.
  Frame f = canvasOf(100, 200, 110, 204);
  Mask m{3, 3, std::vector<uint8_t>(9, 255)};
  mask(f, m, 108, 202, 1, kWhite);  // only its top-left 2 x 2 falls inside
  circle(f, 0, 0, 50, 1, kWhite);   // entirely outside
  int painted = 0;
  for (int y = 200; y < 204; ++y) {
    for (int x = 100; x < 110; ++x) painted += pixel(f, x, y)[3] != 0;
  }
  EXPECT_EQ(painted, 4);
  EXPECT_EQ(pixel(f, 109, 203)[3], 255);
}

TEST(Stroke, OnePointIsARoundDot28Across) {
  Frame f = canvasOf(0, 0, 60, 60);
  const Point p{30, 30};
  // Alpha 0.45 at full coverage writes 0.45 * 255 + 0.5 = 115.25, so 115.
  stroke(f, std::vector<Point>{p}, true, 28, 0.45, kRed);
  // Full coverage to 13.5 px from the centre, half at 14, none beyond: a
  // disc 28 px across in every direction.
  const int full = pixel(f, 30, 30)[3];
  EXPECT_EQ(full, 115);
  for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(pixel(f, p.X + 13 * dx, p.Y + 13 * dy)[3], full);
    // At distance 14 coverage is 0.5: 0.225 * 255 = 57.375, written as 57.
    EXPECT_EQ(pixel(f, p.X + 14 * dx, p.Y + 14 * dy)[3], 57);
    EXPECT_EQ(pixel(f, p.X + 15 * dx, p.Y + 15 * dy)[3], 0);
  }
  // hypot(10, 10) = 14.14 gives coverage 0.36 and 0.161 * 255 = 41.07, so 41; (10, 11) lies 14.87
  // away, beyond 14.5, so it gets nothing.
  EXPECT_EQ(pixel(f, p.X + 10, p.Y + 10)[3], 41);  // 14.14 from the centre: coverage 0.36
  EXPECT_EQ(pixel(f, p.X + 10, p.Y + 11)[3], 0);
}

TEST(Stroke, SegmentsJoinWithoutAddingUpUnderStrongest) {
  Frame f = canvasOf(0, 0, 80, 40);
  // The repeated point (40, 20) adds a zero-length segment; under strongest it cannot raise any
  // pixel already at 115.
  stroke(f, std::vector<Point>{{10, 20}, {40, 20}, {40, 20}, {70, 20}}, true, 10, 0.45, kRed);
  for (int x = 10; x <= 70; ++x) EXPECT_EQ(pixel(f, x, 20)[3], 115) << x;
  Frame blended = canvasOf(0, 0, 80, 40);
  stroke(blended, std::vector<Point>{{10, 20}, {40, 20}, {70, 20}}, false, 10, 0.45, kRed);
  // With over, the joint at x = 40 is blended twice: 0.45 * 255 + 0.55 * 115 is about 178.
  EXPECT_GT(pixel(blended, 40, 20)[3], 115);  // over adds the two segments' joint
}

TEST(Stroke, PaintsExactlyWhatAVisitOfTheWholeBoundsPaints) {
  // A fixed seed makes every run draw the same 600 rounds.
  std::mt19937 rng(20261216);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (int round = 0; round < 600; ++round) {
    const int x0 = between(-300, 300);
    const int y0 = between(-300, 300);
    Frame canvas = canvasOf(x0, y0, x0 + between(1, 160), y0 + between(1, 120));
    // Some canvases start with premultiplied paint on them.
    if (round % 3 == 0) {
      // Each colour byte is drawn no higher than the pixel's alpha, which keeps the pre-painted
      // pixels valid premultiplied values.
      for (size_t i = 0; i < canvas.Pix.size(); i += 4) {
        const int alpha = between(0, 255);
        for (int c = 0; c < 3; ++c) canvas.Pix[i + c] = static_cast<uint8_t>(between(0, alpha));
        canvas.Pix[i + 3] = static_cast<uint8_t>(alpha);
      }
    }
    Frame reference = canvas;
    const Rect b = canvas.Bounds();
    for (int call = 0; call < 3; ++call) {
      // Points in, around and far off the canvas, on its edges, repeated
      // (zero-length segments) and now and then very long.
      std::vector<Point> points(static_cast<size_t>(between(1, 7)));
      for (Point& pt : points) {
        switch (between(0, 5)) {
          case 0: pt = {between(b.Min.X - 80, b.Max.X + 80), between(b.Min.Y - 80, b.Max.Y + 80)}; break;
          case 1: pt = {between(0, 1) ? b.Min.X : b.Max.X - 1, between(b.Min.Y, b.Max.Y - 1)}; break;
          case 2: pt = {between(b.Min.X, b.Max.X - 1), between(0, 1) ? b.Min.Y : b.Max.Y - 1}; break;
          case 3: pt = {between(-3000, 3000), between(-3000, 3000)}; break;
          case 4: pt = {between(-200000000, 200000000), between(-200000000, 200000000)}; break;
          // Repeats the previous point to make a zero-length segment; the first point takes the
          // canvas's top-left corner instead.
          default: pt = &pt == points.data() ? Point{b.Min.X, b.Min.Y} : *(&pt - 1); break;
        }
      }
      const double width = between(0, 3) == 0 ? between(1, 60) : real(0.2, 90);
      const bool strongest = between(0, 3) != 0;
      // About one alpha in ten lies above 1, so the clamp to 1 is exercised.
      const double alpha = between(0, 9) == 0 ? real(1, 1.5) : real(0.01, 1);
      const Colour colour{static_cast<uint8_t>(between(0, 255)), static_cast<uint8_t>(between(0, 255)),
                          static_cast<uint8_t>(between(0, 255))};
      stroke(canvas, points, strongest, width, alpha, colour);
      boxStroke(reference, points, strongest, width, alpha, colour);
      ASSERT_EQ(canvas.Pix, reference.Pix) << "round " << round << " call " << call;
    }
  }
}

TEST(Stroke, ADiagonalCostsItsLengthTimesItsWidthNotItsBox) {
  Frame f = canvasOf(0, 0, 2560, 1600);
  const std::vector<Point> corners{{0, 0}, {2559, 1599}};
  // A 56-wide stroke corner to corner across a 2560 x 1600 canvas; the returned count is the
  // pixels visited.
  const size_t visited = stroke(f, corners, true, 56, 0.45, kRed);
  const double length = std::hypot(2559.0, 1599.0);
  // Per row the band is (56 + 1) / sin of its slope wide, plus a pixel each
  // side; the box would be 2619 x 1659 pixels.
  EXPECT_LT(static_cast<double>(visited), (length + 60) * 62);
  EXPECT_GT(static_cast<double>(visited), length * 56);
  // The centre of the diagonal gets full coverage, 115; the opposite corner (2559, 0) lies far
  // from the line.
  EXPECT_EQ(pixel(f, 1280, 800)[3], 115);
  EXPECT_EQ(pixel(f, 2559, 0)[3], 0);
}

TEST(Stroke, NothingWithoutPointsOrAlpha) {
  Frame f = canvasOf(0, 0, 20, 20);
  stroke(f, std::vector<Point>{}, true, 10, 1, kRed);
  // Alpha 0 with a valid point must leave every byte 0.
  stroke(f, std::vector<Point>{{5, 5}}, true, 10, 0, kRed);
  for (uint8_t b : f.Pix) ASSERT_EQ(b, 0);
}

TEST(SegmentBounds, GrowsThePointsBoxByHalfTheWidthAndTwo) {
  EXPECT_TRUE(segmentBounds(std::vector<Point>{}, 28).Empty());
  // The point's pixel box [10, 11) x [20, 21) grown by ceil(14) + 2 = 16 on each side gives (-6,
  // 4) to (27, 37).
  EXPECT_EQ(segmentBounds(std::vector<Point>{{10, 20}}, 28), (Rect{{-6, 4}, {27, 37}}));
  // Width 7 grows by ceil(3.5) + 2 = 6: the box [0, 11) x [20, 31) becomes (-6, 14) to (17, 37).
  EXPECT_EQ(segmentBounds(std::vector<Point>{{10, 20}, {0, 30}}, 7), (Rect{{-6, 14}, {17, 37}}));
}

TEST(SegmentBounds, BoundsThatLeaveAnIntAreEmptyAndNothingIsDrawnThere) {
  const int kMax = std::numeric_limits<int>::max();
  const int kMin = std::numeric_limits<int>::min();
  // kMax - 10 plus 16 leaves int, so these bounds are empty.
  EXPECT_TRUE(segmentBounds(std::vector<Point>{{kMax - 10, 0}}, 28).Empty());
  EXPECT_TRUE(segmentBounds(std::vector<Point>{{0, kMin + 10}}, 28).Empty());
  EXPECT_TRUE(segmentBounds(std::vector<Point>{{0, 0}}, 1e300).Empty());
  // Near both limits and still within int: kMax - 20 grows to kMax - 36 and kMax - 3, and kMin +
  // 20 to kMin + 4 and kMin + 37.
  EXPECT_EQ(segmentBounds(std::vector<Point>{{kMax - 20, kMin + 20}}, 28),
            (Rect{{kMax - 36, kMin + 4}, {kMax - 3, kMin + 37}}));
  Frame f = canvasOf(kMax - 40, 0, kMax, 20);
  // The segment's bounds reach past kMax, so they are empty and nothing is drawn, although the
  // frame lies under the points.
  stroke(f, std::vector<Point>{{kMax - 20, 10}, {kMax - 1, 10}}, true, 28, 1, kRed);
  for (uint8_t b : f.Pix) ASSERT_EQ(b, 0);
  // Each coordinate is clamped to within kReach of the origin.
  EXPECT_EQ(withinReach(Point{kMax, kMin}), (Point{kReach, -kReach}));
  EXPECT_TRUE(withinReach(Rect{{-kReach, 0}, {kReach, 1}}));
  EXPECT_FALSE(withinReach(Rect{{0, 0}, {kReach + 1, 1}}));
}

TEST(Rect, UnionOverlapAndIn) {
  const Rect a{{0, 0}, {10, 10}};
  const Rect b{{10, 0}, {20, 10}};
  // Zero width makes none empty: it overlaps nothing, adds nothing to a union and lies in any
  // rectangle.
  const Rect none{{5, 5}, {5, 9}};
  EXPECT_FALSE(a.Overlaps(b));  // edges touch, interiors do not
  EXPECT_TRUE(a.Overlaps({{9, 9}, {11, 11}}));
  EXPECT_FALSE(a.Overlaps(none));
  EXPECT_EQ(a.Union(none), a);
  EXPECT_EQ(none.Union(b), b);
  EXPECT_EQ(a.Union(b), (Rect{{0, 0}, {20, 10}}));
  EXPECT_TRUE(none.In(b));
  EXPECT_TRUE(a.In(a));
  EXPECT_FALSE(a.In(b));
}

}  // namespace
}  // namespace kiv::overlay
