#include "overlay/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace kiv::overlay {
namespace {

uint8_t byteOf(double v) { return static_cast<uint8_t>(v + 0.5); }

double coverage(double distance, double radius) {
  return std::clamp(0.5 - (distance - radius), 0.0, 1.0);
}

// The pixels of [x0, x1] x [y0, y1] (inclusive) that lie in the canvas, as a
// half-open rectangle.
Rect visible(const Frame& canvas, int x0, int y0, int x1, int y1) {
  return Rect{{x0, y0}, {x1 + 1, y1 + 1}}.Intersect(canvas.Bounds());
}

// over and strongest for a pixel known to lie in the frame.
void blend(uint8_t* p, double a, Colour colour) {
  if (!(a > 0)) return;
  a = std::min(a, 1.0);
  p[0] = byteOf(a * colour.B + (1 - a) * p[0]);
  p[1] = byteOf(a * colour.G + (1 - a) * p[1]);
  p[2] = byteOf(a * colour.R + (1 - a) * p[2]);
  p[3] = byteOf(255 * a + (1 - a) * p[3]);
}

void replace(uint8_t* p, double a, Colour colour) {
  if (!(255 * a > p[3])) return;
  // Beyond 1 the bytes would overflow; no caller asks for more.
  a = std::min(a, 1.0);
  p[0] = byteOf(a * colour.B);
  p[1] = byteOf(a * colour.G);
  p[2] = byteOf(a * colour.R);
  p[3] = byteOf(255 * a);
}

// blend at one alpha and colour over many pixels: each new byte depends only
// on the old one, so it is looked up, computed once by blend's own formula.
class BlendTable {
 public:
  BlendTable(double a, Colour colour) : a_(a) {
    for (int v = 0; v < 256; ++v) {
      uint8_t p[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v),
                      static_cast<uint8_t>(v)};
      blend(p, a, colour);
      for (int c = 0; c < 4; ++c) table_[c][v] = p[c];
    }
  }
  double alpha() const { return a_; }
  void apply(uint8_t* p) const {
    for (int c = 0; c < 4; ++c) p[c] = table_[c][p[c]];
  }
  // The n pixels from p on. Runs of equal pixels (a fill's interior) are
  // looked up once.
  void applyRow(uint8_t* p, int n) const {
    uint8_t lastIn[4] = {0, 0, 0, 0};
    uint8_t lastOut[4];
    std::memcpy(lastOut, lastIn, 4);
    apply(lastOut);
    for (int i = 0; i < n; ++i, p += 4) {
      if (std::memcmp(p, lastIn, 4) != 0) {
        std::memcpy(lastIn, p, 4);
        apply(p);
        std::memcpy(lastOut, p, 4);
      } else {
        std::memcpy(p, lastOut, 4);
      }
    }
  }

 private:
  double a_;
  uint8_t table_[4][256];
};

// Below this many pixels a table costs more than it saves.
constexpr int kTableSpan = 48;

template <class Fn>
void eachCirclePixel(const Frame& canvas, int cx, int cy, double r, Fn fn) {
  const int reach = static_cast<int>(std::ceil(r)) + 1;
  const Rect area = visible(canvas, cx - reach, cy - reach, cx + reach, cy + reach);
  for (int y = area.Min.Y; y < area.Max.Y; ++y) {
    for (int x = area.Min.X; x < area.Max.X; ++x) {
      // Whole-pixel offsets: the sum of squares is exact, so its square root
      // is the exactly rounded distance.
      const double ox = (x + 0.5) - (cx + 0.5);
      const double oy = (y + 0.5) - (cy + 0.5);
      const double d = std::sqrt(ox * ox + oy * oy);
      fn(x, y, coverage(d, r));
    }
  }
}


// The columns within reach of a segment on one row: x offsets from the
// segment's first pixel centre, as reals; lo > hi when the row misses it.
struct rowReach {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
};

// The section of row py (an offset from the first point's pixel centre)
// where points lie closer than reach to the segment from (0, 0) to (dx, dy).
// The shape is convex, so the section is one interval: the widest of what
// the two round caps and the band between them give. Each bound is taken
// from the nearer end, so that rounding stays far below a pixel.
rowReach reachOnRow(double py, double dx, double dy, double len2, double reach) {
  rowReach r;
  auto take = [&r](double lo, double hi) {
    r.lo = std::min(r.lo, lo);
    r.hi = std::max(r.hi, hi);
  };
  auto cap = [&](double cx, double cy) {
    const double h2 = reach * reach - (py - cy) * (py - cy);
    if (h2 >= 0) take(cx - std::sqrt(h2), cx + std::sqrt(h2));
  };
  cap(0, 0);
  cap(dx, dy);
  if (len2 > 0 && dy != 0) {
    // Closer than reach to the line, with the foot of the perpendicular
    // between the ends.
    const double mid = py * dx / dy;
    const double half = reach * std::sqrt(len2) / std::abs(dy);
    double lo = mid - half;
    double hi = mid + half;
    if (dx != 0) {
      const double first = -py * dy / dx;
      const double last = dx - (py - dy) * dy / dx;
      lo = std::max(lo, std::min(first, last));
      hi = std::min(hi, std::max(first, last));
    } else if (py * dy < 0 || py * dy > len2) {
      return r;
    }
    if (lo <= hi) take(lo, hi);
  } else if (len2 > 0 && std::abs(py) < reach) {
    take(std::min(0.0, dx), std::max(0.0, dx));
  }
  return r;
}

// Real bounds rounding can move by this much are taken this far out (or
// in): far more than the rounding of any distance, far less than a pixel.
constexpr double kSlack = 1e-3;
// Beyond this length the reach's rounding is no longer well below a pixel;
// no screen has such segments, and they visit their whole bounds instead.
constexpr double kLongest = 1 << 26;

// The pixels [from, to) of a row that may lie in the section r of a shape
// around origin: one more on each side than it covers.
std::pair<int, int> around(const rowReach& r, int origin, int min, int max) {
  if (!(r.lo <= r.hi)) return {min, min};
  const double from = std::clamp(origin + std::floor(r.lo) - 1, double(min), double(max));
  const double to = std::clamp(origin + std::ceil(r.hi) + 2, from, double(max));
  return {static_cast<int>(from), static_cast<int>(to)};
}

// The pixels [from, to) of a row surely inside the section r: one fewer on
// each side than it covers, within [min, max).
std::pair<int, int> inside(const rowReach& r, int origin, int min, int max) {
  if (!(r.lo <= r.hi)) return {max, max};
  const double from = std::clamp(origin + std::ceil(r.lo) + 1, double(min), double(max));
  const double to = std::clamp(origin + std::floor(r.hi), from, double(max));
  return {static_cast<int>(from), static_cast<int>(to)};
}

// One segment of a stroke (p0 = p1 for a dot). Each row visits only the
// pixels within reach, so the cost is the segment's length times its
// width, not its bounding box. Returns the pixels visited.
//
// Every pixel gets exactly what a visit of the whole bounds would give it:
// the pixels near the shape's edge run that visit's test and sums, the
// pixels left out lie beyond reach, and the pixels of the inner span lie
// so far inside that their coverage is exactly 1.
size_t segment(Frame& canvas, Point p0, Point p1, bool useStrongest, double width, double radius,
               double a, Colour colour) {
  const Point ends[] = {p0, p1};
  const Rect area = segmentBounds(ends, width).Intersect(canvas.Bounds());
  if (area.Empty()) return 0;
  const double dx = p1.X - p0.X;
  const double dy = p1.Y - p0.Y;
  const double len2 = dx * dx + dy * dy;
  const bool spans = len2 < kLongest * kLongest;
  // Pixels at radius + 0.5 or beyond have no coverage, and strongest
  // leaves a pixel alone once it is as opaque as this stroke can make it.
  const double reach2 = (radius + 0.5) * (radius + 0.5);
  const double inner = radius - 0.5 - kSlack;
  // What strongest writes at full coverage, and the alpha bytes it writes
  // over: 255 * a > alpha exactly when alpha < ceil(255 * a).
  uint8_t solid[4] = {0, 0, 0, 0};
  replace(solid, a, colour);
  const int below = static_cast<int>(std::min(256.0, std::ceil(255 * a)));
  auto edge = [&](int x, double py, uint8_t* p) {
    if (useStrongest && !(255 * a > p[3])) return;
    const double px = (x + 0.5) - (p0.X + 0.5);
    const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
    const double ex = px - t * dx;
    const double ey = py - t * dy;
    if (ex * ex + ey * ey >= reach2) return;
    const double c = coverage(std::hypot(ex, ey), radius);
    if (useStrongest) {
      replace(p, a * c, colour);
    } else {
      blend(p, a * c, colour);
    }
  };
  size_t visited = 0;
  for (int y = area.Min.Y; y < area.Max.Y; ++y) {
    const double py = (y + 0.5) - (p0.Y + 0.5);
    auto [from, to] = std::pair<int, int>{area.Min.X, area.Max.X};
    auto [innerFrom, innerTo] = std::pair<int, int>{to, to};
    if (spans) {
      std::tie(from, to) =
          around(reachOnRow(py, dx, dy, len2, radius + 0.5 + kSlack), p0.X, area.Min.X, area.Max.X);
      if (from >= to) continue;
      if (inner > 0) {
        std::tie(innerFrom, innerTo) = inside(reachOnRow(py, dx, dy, len2, inner), p0.X, from, to);
      }
    }
    visited += static_cast<size_t>(to - from);
    uint8_t* p = canvas.At(from, y);
    int x = from;
    for (; x < innerFrom; ++x, p += 4) edge(x, py, p);
    if (useStrongest) {
      for (; x < innerTo; ++x, p += 4) {
        if (p[3] < below) std::memcpy(p, solid, 4);
      }
    } else {
      for (; x < innerTo; ++x, p += 4) blend(p, a, colour);
    }
    for (; x < to; ++x, p += 4) edge(x, py, p);
  }
  return visited;
}

}  // namespace

Rect Rect::Union(const Rect& o) const {
  if (Empty()) return o;
  if (o.Empty()) return *this;
  return {{std::min(Min.X, o.Min.X), std::min(Min.Y, o.Min.Y)},
          {std::max(Max.X, o.Max.X), std::max(Max.Y, o.Max.Y)}};
}

Rect Rect::Intersect(const Rect& o) const {
  const Rect r{{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)},
               {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
  return r.Empty() ? Rect{} : r;
}

bool Rect::Overlaps(const Rect& o) const {
  return !Empty() && !o.Empty() && Min.X < o.Max.X && o.Min.X < Max.X && Min.Y < o.Max.Y &&
         o.Min.Y < Max.Y;
}

bool Rect::In(const Rect& o) const {
  if (Empty()) return true;
  return o.Min.X <= Min.X && Max.X <= o.Max.X && o.Min.Y <= Min.Y && Max.Y <= o.Max.Y;
}

Frame::Frame(const Rect& r)
    : Origin(r.Min),
      W(std::max(0, r.Dx())),
      H(std::max(0, r.Dy())),
      Pix(static_cast<size_t>(W) * H * 4, 0) {
  if (W == 0 || H == 0) W = H = 0;
}

void over(Frame& canvas, int x, int y, double a, Colour colour) {
  if (canvas.Contains(x, y)) blend(canvas.At(x, y), a, colour);
}

void strongest(Frame& canvas, int x, int y, double a, Colour colour) {
  if (canvas.Contains(x, y)) replace(canvas.At(x, y), a, colour);
}

void circle(Frame& canvas, int cx, int cy, double r, double a, Colour colour) {
  eachCirclePixel(canvas, cx, cy, r,
                  [&](int x, int y, double c) { blend(canvas.At(x, y), a * c, colour); });
}

void punch(Frame& canvas, int cx, int cy, double r) {
  eachCirclePixel(canvas, cx, cy, r, [&](int x, int y, double c) {
    uint8_t* p = canvas.At(x, y);
    for (int i = 0; i < 4; ++i) p[i] = byteOf(p[i] * (1 - c));
  });
}

void roundRect(Frame& canvas, Point min, Point max, double radius, double a, Colour colour) {
  const int w = max.X - min.X;
  const int h = max.Y - min.Y;
  if (w <= 0 || h <= 0) return;
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2.0);
  const Rect area = Rect{min, max}.Intersect(canvas.Bounds());
  // Between the corners' columns dx is 0, so the distance is dy alone and a
  // row's middle takes one alpha.
  const int midFrom = std::max(area.Min.X, static_cast<int>(std::ceil(min.X + radius - 0.5)));
  const int midTo = std::min(area.Max.X, static_cast<int>(std::floor(max.X - radius - 0.5)) + 1);
  std::optional<BlendTable> table;
  auto pixelAt = [&](int x, int y, double dy) {
    const double cx = x + 0.5;
    const double dx = std::max({min.X + radius - cx, cx - (max.X - radius), 0.0});
    blend(canvas.At(x, y), a * coverage(std::hypot(dx, dy), radius), colour);
  };
  for (int y = area.Min.Y; y < area.Max.Y; ++y) {
    const double cy = y + 0.5;
    const double dy = std::max({min.Y + radius - cy, cy - (max.Y - radius), 0.0});
    if (midTo - midFrom < kTableSpan) {
      for (int x = area.Min.X; x < area.Max.X; ++x) pixelAt(x, y, dy);
      continue;
    }
    for (int x = area.Min.X; x < midFrom; ++x) pixelAt(x, y, dy);
    const double rowAlpha = a * coverage(dy, radius);
    if (rowAlpha > 0) {
      if (!table || table->alpha() != rowAlpha) table.emplace(rowAlpha, colour);
      table->applyRow(canvas.At(midFrom, y), midTo - midFrom);
    }
    for (int x = std::max(midTo, midFrom); x < area.Max.X; ++x) pixelAt(x, y, dy);
  }
}

void mask(Frame& canvas, const Mask& m, int x, int y, double a, Colour colour) {
  const Rect area = Rect{{x, y}, {x + m.W, y + m.H}}.Intersect(canvas.Bounds());
  // Glyph interiors are full coverage: those pixels share one table.
  std::optional<BlendTable> solid;
  if (static_cast<long>(area.Dx()) * area.Dy() >= kTableSpan * kTableSpan) solid.emplace(a * 255 / 255.0, colour);
  for (int py = area.Min.Y; py < area.Max.Y; ++py) {
    const uint8_t* row = &m.A[static_cast<size_t>(py - y) * m.W];
    uint8_t* p = canvas.At(area.Min.X, py);
    for (int px = area.Min.X; px < area.Max.X; ++px, p += 4) {
      const uint8_t v = row[px - x];
      if (v == 255 && solid) {
        solid->apply(p);
      } else if (v > 0) {
        blend(p, a * v / 255.0, colour);
      }
    }
  }
}

size_t stroke(Frame& canvas, std::span<const Point> points, bool useStrongest, double width,
              double a, Colour colour) {
  if (points.empty() || !(a > 0)) return 0;
  const double radius = width / 2;
  const size_t segments = points.size() == 1 ? 1 : points.size() - 1;
  size_t visited = 0;
  for (size_t i = 0; i < segments; ++i) {
    const Point p0 = points[i];
    const Point p1 = points.size() == 1 ? p0 : points[i + 1];
    visited += segment(canvas, p0, p1, useStrongest, width, radius, a, colour);
  }
  return visited;
}

Rect segmentBounds(std::span<const Point> points, double width) {
  if (points.empty()) return {};
  int64_t x0 = points[0].X;
  int64_t y0 = points[0].Y;
  int64_t x1 = x0;
  int64_t y1 = y0;
  for (const Point& p : points) {
    x0 = std::min<int64_t>(x0, p.X);
    y0 = std::min<int64_t>(y0, p.Y);
    x1 = std::max<int64_t>(x1, p.X);
    y1 = std::max<int64_t>(y1, p.Y);
  }
  const double half = std::ceil(width / 2);
  if (!(half >= 0 && half <= kReach)) return {};
  const int64_t grow = static_cast<int64_t>(half) + 2;
  constexpr int64_t kLow = std::numeric_limits<int>::min();
  constexpr int64_t kHigh = std::numeric_limits<int>::max();
  if (x0 - grow < kLow || y0 - grow < kLow || x1 + 1 + grow > kHigh || y1 + 1 + grow > kHigh) return {};
  return {{static_cast<int>(x0 - grow), static_cast<int>(y0 - grow)},
          {static_cast<int>(x1 + 1 + grow), static_cast<int>(y1 + 1 + grow)}};
}

Point withinReach(Point p) {
  return {std::clamp(p.X, -kReach, kReach), std::clamp(p.Y, -kReach, kReach)};
}

bool withinReach(const Rect& r) {
  return withinReach(r.Min) == r.Min && withinReach(r.Max) == r.Max;
}

}  // namespace kiv::overlay
