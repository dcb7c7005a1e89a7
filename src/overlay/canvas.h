#ifndef KIV_OVERLAY_CANVAS_H_
#define KIV_OVERLAY_CANVAS_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <vector>

namespace kiv::overlay {

// A point of the screen registry's global pixel space.
struct Point {
  int X = 0;
  int Y = 0;

  Point operator+(Point o) const { return {X + o.X, Y + o.Y}; }
  Point operator-(Point o) const { return {X - o.X, Y - o.Y}; }
  bool operator==(const Point&) const = default;
};

// A rectangle with integer corners, Max exclusive. Every rectangle with no
// area counts as empty, whatever its corners.
struct Rect {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The smallest rectangle holding both; an empty side adds nothing.
  Rect Union(const Rect& o) const;
  Rect Intersect(const Rect& o) const;
  // Both non-empty and their interiors meet.
  bool Overlaps(const Rect& o) const;
  // Every point of this rectangle lies in o; an empty rectangle lies in any.
  bool In(const Rect& o) const;
  // Grown by n on every side (shrunk for a negative n).
  Rect Inset(int n) const { return {{Min.X + n, Min.Y + n}, {Max.X - n, Max.Y - n}}; }
  Rect Grow(int n) const { return Inset(-n); }
  Rect Add(Point p) const { return {Min + p, Max + p}; }
  bool operator==(const Rect&) const = default;
};

// How far from the origin the overlay draws: positions beyond are taken to
// this edge, and a screen beyond it is not drawn on. It leaves room for every
// shape and margin around a position without leaving 32 bits.
constexpr int kReach = (1 << 30) + (1 << 29) + (1 << 28);

// p with each coordinate kept within kReach of the origin.
Point withinReach(Point p);

// Whether every corner of r lies within kReach of the origin.
bool withinReach(const Rect& r);

// A colour as red, green and blue bytes.
struct Colour {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  bool operator==(const Colour&) const = default;
};

// A premultiplied BGRA picture placed at Origin: W x H pixels of 4 bytes
// (blue, green, red, alpha), rows top to bottom. A new frame is transparent.
struct Frame {
  Point Origin;
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;

  Frame() = default;
  // A transparent frame covering r.
  explicit Frame(const Rect& r);

  Rect Bounds() const { return {Origin, {Origin.X + W, Origin.Y + H}}; }
  // The pixel at global (x, y), which must lie in the frame.
  uint8_t* At(int x, int y) { return &Pix[(static_cast<size_t>(y - Origin.Y) * W + (x - Origin.X)) * 4]; }
  bool Contains(int x, int y) const {
    return x >= Origin.X && y >= Origin.Y && x < Origin.X + W && y < Origin.Y + H;
  }
};

// An 8-bit coverage mask, W x H bytes, rows top to bottom; empty: W = H = 0.
struct Mask {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> A;

  bool Empty() const { return W == 0 || H == 0; }
  bool operator==(const Mask&) const = default;
};

// The drawing operations. Positions are global pixels; whatever falls outside
// the canvas is skipped, so a frame sized to its content clips everything
// else. Every byte written is the exact value plus 0.5, truncated.

// Blends colour at alpha a (clamped to 1) over the pixel at (x, y).
void over(Frame& canvas, int x, int y, double a, Colour colour);

// Replaces the pixel with colour at alpha a, only when that is more opaque
// than the pixel already is: a stroke's overlaps never add up.
void strongest(Frame& canvas, int x, int y, double a, Colour colour);

// An anti-aliased disc of radius r around the centre of pixel (cx, cy).
void circle(Frame& canvas, int cx, int cy, double r, double a, Colour colour);

// Clears a disc shaped like circle's: every byte scaled by one minus coverage.
void punch(Frame& canvas, int cx, int cy, double r);

// A rounded rectangle over [min, max); the radius is clamped to half the
// smaller side.
void roundRect(Frame& canvas, Point min, Point max, double radius, double a, Colour colour);

// The mask's coverage in colour at alpha a, its top-left pixel at (x, y).
void mask(Frame& canvas, const Mask& m, int x, int y, double a, Colour colour);

// A polyline with round caps and joins; a single point is a round dot. With
// useStrongest set it blends by strongest, else by over. Returns the pixels
// it visited, which grow with the segments' lengths times the width.
size_t stroke(Frame& canvas, std::span<const Point> points, bool useStrongest, double width,
              double a, Colour colour);

// The pixels a stroke of this width through these points can touch: the box
// of the points' pixels grown by ceil(width / 2) + 2. Empty for no points,
// and when the box leaves what a Rect can hold (nothing is drawn there).
Rect segmentBounds(std::span<const Point> points, double width);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_CANVAS_H_
