/*
 * Lays out and paints one helper's overlay layer: the pointer ring with its fading trail, and
 * either a name tag or a note whose box is placed beside the pointer, clear of given rectangles.
 * Each piece is a Shape that pairs the pixels it may touch with a closure that paints it.
 * Scene::Render first unites every bound into one frame sized to the content and clipped near the
 * monitor, and only then runs the closures onto it in order. placeBubble picks among the spots
 * from candidates, checking each with test against avoid; bubbleShape measures the note's text
 * masks to get the size it passes in. Expire, called separately, drops what has aged out.
 */
#include "overlay/scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "proto/assist.h"

namespace kiv::overlay {
namespace {

using std::chrono::milliseconds;

constexpr Colour kInk{0x10, 0x1C, 0x2C};  // pointer ring, pill fill, chevron outline
constexpr Colour kBodyText{0x1C, 0x1C, 0x1C};
constexpr Colour kValueFill{0xF1, 0xF4, 0xF6};
constexpr Colour kLabel{0x55, 0x60, 0x6A};
constexpr Colour kWhite{0xFF, 0xFF, 0xFF};

// Age at which a trail point disappears. trailShape and Expire both measure against it, so a point
// stops being drawn at the same moment it becomes removable.
constexpr auto kTrailLife = milliseconds(250);
// A timed note starts fading once less than this remains before its Until.
constexpr auto kFadeTime = milliseconds(400);
// Half-width of NoScreen's square, which is centred on the origin.
constexpr int kNoScreenReach = 1048576;
// Render clips each frame to the monitor grown by this many pixels on every side.
constexpr int kFrameMargin = 512;

constexpr char kHint[] = "Space \u203A";
constexpr char kCopiedLabel[] = "\U0001F4CB in clipboard";

// A rectangle of w x h at (x, y).
Rect at(int x, int y, int w, int h) { return {{x, y}, {x + w, y + h}}; }

// Used for bound half-sizes, so a bound is never smaller than the radius it covers.
int ceilInt(double x) { return static_cast<int>(std::ceil(x)); }

// Shrinks and fades a trail point linearly with its age. At fraction f of kTrailLife the radius is
// 9s(1 - 0.6f) and the alpha 0.45(1 - f). For s = 1 and an age of 125 ms: f = 0.5, r = 6.3, alpha
// 0.225, c = 7, so the bounds run from p - 8 to p + 9 on each axis. Past its life it returns an
// empty Shape, whose missing draw Render checks for.
Shape trailShape(const trailPoint& tp, base::TimePoint now, double s, Colour colour) {
  const double f = std::chrono::duration<double>(now - tp.at) / kTrailLife;
  if (f >= 1) return {};
  const double r = 9 * s * (1 - 0.6 * f);
  const double a = 0.45 * (1 - f);
  const int c = ceilInt(r);
  const Point p = tp.p;
  return {{{p.X - c - 1, p.Y - c - 1}, {p.X + c + 2, p.Y + c + 2}},
          [=](Frame& canvas) { circle(canvas, p.X, p.Y, r, a, colour); }};
}

// The spot's box united with its chevron's reach.
Rect extent(const spot& sp, double s) {
  // A note without a side has no chevron, so its extent is just its box.
  if (!sp.chevron) return sp.box;
  // A reach of 7 * s exceeds the 6.4 * s outline stroke that bubbleShape draws along the chevron.
  return sp.box.Union(segmentBounds(*sp.chevron, 7 * s));
}

// The result of checking one spot against avoid; bottom only means something when fits is false.
struct Fit {
  bool fits = true;
  int bottom = 0;  // the greatest bottom edge among the overlapping rectangles
};

// Tests the spot's extent, chevron included, so a chevron crossing another rectangle also counts
// as a clash.
Fit test(const spot& sp, const std::vector<Rect>& avoid, double s) {
  const Rect e = extent(sp, s);
  Fit fit;
  for (const Rect& r : avoid) {
    if (!r.Overlaps(e)) continue;
    // The first overlap sets bottom outright instead of taking a max with the initial 0, so
    // rectangles at negative coordinates still give their true bottom.
    fit.bottom = fit.fits ? r.Max.Y : std::max(fit.bottom, r.Max.Y);
    fit.fits = false;
  }
  return fit;
}

// Returns exactly two spots, in order of preference. With a side, the note is centred vertically
// on the pointer, with gap g from P to the chevron's tip, 7s of chevron and 8s more to the box;
// the preferred side comes first and the opposite side second. Without a side, the note sits g
// below P, or above it when it would pass the monitor's bottom, and its right spot comes first
// unless that would pass the right edge.
std::vector<spot> candidates(int w, int h, int side, Point P, const Monitor& monitor, double s) {
  const Rect& m = monitor.rect;
  // 17 pixels at scale 1, 33 at scale 2.
  const int g = rnd(16.5 * s);
  // Keeps the box inside the monitor horizontally; for a box wider than the monitor, the max puts
  // its left edge on the monitor's left edge.
  auto clampX = [&](int x) {
    if (x > m.Max.X - w) x = m.Max.X - w;
    return std::max(x, m.Min.X);
  };
  auto clampY = [&](int y) {
    if (y > m.Max.Y - h) y = m.Max.Y - h;
    return std::max(y, m.Min.Y);
  };
  if (side != 0) {
    auto onSide = [&](int sd) {
      int tipX = 0;
      int endX = 0;
      int left = 0;
      // Worked for side 1, P = (50, 400), w = 200, s = 1: tipX is 33, endX 26, and left -182,
      // which is clamped to 0. The chevron runs (26, 389), (33, 400), (26, 411).
      if (sd > 0) {
        tipX = P.X - g;
        endX = tipX - rnd(7 * s);
        left = endX - rnd(8 * s) - w;
      } else {
        tipX = P.X + g;
        endX = tipX + rnd(7 * s);
        left = endX + rnd(8 * s);
      }
      const int arm = rnd(11 * s);
      // Only the box is clamped and the chevron stays at the pointer. In the example above, the
      // box spans x 0 to 200 and lies over the chevron.
      return spot{at(clampX(left), clampY(P.Y - h / 2), w, h),
                  std::array<Point, 3>{Point{endX, P.Y - arm}, Point{tipX, P.Y}, Point{endX, P.Y + arm}}};
    };
    return {onSide(side), onSide(-side)};
  }
  int y = P.Y + g;
  // If going above would pass the top, clampY below pulls the box back to the monitor's top edge.
  if (m.Max.Y < P.Y + g + h) y = P.Y - g - h;
  int first = P.X + g;
  int second = P.X - g - w;
  // Example: P.X = 990 and w = 100 on a 1000-wide monitor. 1007 + 100 passes 1000, so the left
  // spot at 873 comes first.
  if (m.Max.X < P.X + g + w) std::swap(first, second);
  y = clampY(y);
  return {spot{at(clampX(first), y, w, h), std::nullopt},
          spot{at(clampX(second), y, w, h), std::nullopt}};
}

}  // namespace

Monitor NoScreen() {
  return {{{-kNoScreenReach, -kNoScreenReach}, {kNoScreenReach, kNoScreenReach}}, 1};
}

int rnd(double x) { return static_cast<int>(std::lround(x)); }

// Paints, in order: an ink ring of radius 11.5s, a punch to radius 9s, a translucent colour disc
// over the punched area, and a white dot of 2.6s. The bound uses ceil(11.5s); at scale 1, c = 12
// gives P - 13 to P + 14.
Shape pointerShape(Point P, double s, Colour colour) {
  const int c = ceilInt(11.5 * s);
  return {{{P.X - c - 1, P.Y - c - 1}, {P.X + c + 2, P.Y + c + 2}}, [=](Frame& canvas) {
            circle(canvas, P.X, P.Y, 11.5 * s, 235 / 255.0, kInk);
            punch(canvas, P.X, P.Y, 9 * s);
            circle(canvas, P.X, P.Y, 9 * s, 0.4, colour);
            circle(canvas, P.X, P.Y, 2.6 * s, 1, kWhite);
          }};
}

// A capsule with a colour rim at 0.8a and an ink fill at 0.92a, inset by at least one pixel. A
// colour dot sits 12.5s from the left, and the white name 9.5s right of the dot, centred
// vertically. A corner radius of H / 2 makes the ends round.
void pill(Frame& canvas, const Rect& r, const Mask& name, double a, double s, Colour colour) {
  const int H = r.Dy();
  roundRect(canvas, r.Min, r.Max, H / 2, 0.8 * a, colour);
  const int i = std::max(1, rnd(1.2 * s));
  const Rect inner = r.Inset(i);
  roundRect(canvas, inner.Min, inner.Max, H / 2 - i, 0.92 * a, kInk);
  const Point dot{r.Min.X + rnd(12.5 * s), r.Min.Y + H / 2};
  circle(canvas, dot.X, dot.Y, 3.5 * s, a, colour);
  mask(canvas, name, dot.X + rnd(9.5 * s), r.Min.Y + (H - name.H) / 2, a, kWhite);
}

// The tag starts o - d right of and below P. Only when it would pass the monitor's right or bottom
// edge does it flip to end a full o before P, with no d. At s = 1, o = 17 and d = 4: P.X 100 gives
// x 113, while P.X 990 with W = 53 gives 1003 + 53 > 1000, so x = 990 - 17 - 53 = 920.
Rect tagRect(const Mask& name, Point P, const Monitor& monitor, double s) {
  const int W = name.W + rnd(31 * s);
  const int H = name.H + rnd(6 * s);
  const int o = rnd(16.5 * s);
  const int d = static_cast<int>(std::trunc(4 * s));
  int x = P.X + o - d;
  if (monitor.rect.Max.X < x + W) x = P.X - o - W;
  int y = P.Y + o - d;
  if (monitor.rect.Max.Y < y + H) y = P.Y - o - H;
  return at(x, y, W, H);
}

Shape tagShape(std::string_view name, Point P, const Monitor& monitor, Text& text, double s,
               Colour colour) {
  Mask m = text.Draw(name, 11.5 * s, true, 0);
  const Rect r = tagRect(m, P, monitor, s);
  // The mask moves into the closure, so the Shape owns it once this returns.
  return {r, [=, m = std::move(m)](Frame& canvas) { pill(canvas, r, m, 1, s, colour); }};
}

// The first pass takes the earliest candidate clear of avoid. The second pass slides each
// candidate down to rnd(6s) below the lowest bottom among what it overlaps, at most avoid.size()
// times, stopping where it would pass the monitor's bottom. Example: a 200 x 300 note at P (500,
// 400) against (0, 300)-(1000, 420) moves from y 417 to 426.
spot placeBubble(int w, int h, int side, Point P, const Monitor& monitor,
                 const std::vector<Rect>& avoid, double s) {
  const std::vector<spot> spots = candidates(w, h, side, P, monitor, s);
  for (const spot& sp : spots) {
    if (test(sp, avoid, s).fits) return sp;
  }
  for (const spot& sp : spots) {
    spot moved = sp;
    for (size_t step = 0; step < avoid.size(); ++step) {
      const Fit fit = test(moved, avoid, s);
      if (fit.fits) break;
      const int top = fit.bottom + rnd(6 * s);
      if (top + h > monitor.rect.Max.Y) break;
      // Only the box moves; the chevron keeps pointing at P from where it was.
      moved.box = at(moved.box.Min.X, top, w, h);
    }
    if (test(moved, avoid, s).fits) return moved;
  }
  // Neither candidate could be cleared, so the preferred spot is returned even though it overlaps.
  return spots.front();
}

NoteShape bubbleShape(std::string_view name, const Note& note, Point P, base::TimePoint now,
                      const Monitor& monitor, Text& text, double s, Colour colour,
                      const std::vector<Rect>& avoid) {
  // The note's alpha is 1 unless the note is timed with under kFadeTime left; then it is the
  // remaining time over kFadeTime, so 200 ms left gives 0.5. A zero Until means untimed, and such
  // a note never fades.
  double f = 1;
  if (note.Until != base::TimePoint{} && note.Until - now < kFadeTime) {
    f = std::max(0.0, std::chrono::duration<double>(note.Until - now) / kFadeTime);
  }
  const proto::ParsedBubble parsed = proto::ParseBubble(note.Text);
  const bool hasValue = !parsed.value.empty();
  // The copied label needs a value to sit beside, so Copied alone shows nothing.
  const bool copied = hasValue && note.Copied;

  const Mask nameMask = text.Draw(name, 11 * s, true, 0);
  const Mask body = text.Draw(parsed.text, 14 * s, false, rnd(320 * s));
  const Mask hint = note.Wait ? text.Draw(kHint, 12 * s, true, 0) : Mask{};
  const Mask value = hasValue ? text.Mono(parsed.value, 13 * s) : Mask{};
  const Mask label = copied ? text.Draw(kCopiedLabel, 11 * s, false, 0) : Mask{};

  const int p = rnd(9 * s);
  const int pillW = nameMask.W + rnd(31 * s);
  const int pillH = nameMask.H + rnd(6 * s);
  const int valueW = value.W + rnd(12 * s);
  const int valueH = value.H + rnd(6 * s);
  // The value row is the boxed value, plus rnd(8s) and the label when copied.
  const int rowW = hasValue ? valueW + (copied ? rnd(8 * s) + label.W : 0) : 0;
  const int W = std::max({body.W, pillW, hint.W, rowW}) + 2 * p;
  // Stacks padding, the name pill, a 5s gap, the body and padding; the value row and the hint each
  // add a gap and their own height.
  int H = p + pillH + rnd(5 * s) + body.H + p;
  if (hasValue) H += rnd(6 * s) + valueH;
  if (note.Wait) H += hint.H + rnd(4 * s);

  const spot sp = placeBubble(W, H, parsed.side, P, monitor, avoid, s);
  const Rect box = sp.box;
  NoteShape out;
  out.box = box;
  // bounds include the chevron while box does not; callers that need only the note's body use box.
  out.shape.bounds = extent(sp, s);
  out.shape.draw = [=](Frame& canvas) {
    // The ink stroke goes first, then the narrower colour stroke over it, so the chevron gets a
    // dark outline.
    if (sp.chevron) {
      stroke(canvas, *sp.chevron, false, 6.4 * s, 0.9 * f, kInk);
      stroke(canvas, *sp.chevron, false, 3.8 * s, f, colour);
    }
    roundRect(canvas, box.Min, box.Max, 10 * s, f, colour);
    // The white panel, inset by ceil(2.5s), leaves a coloured border; its corner radius shrinks by
    // the same 2.5s.
    const Rect inner = box.Inset(ceilInt(2.5 * s));
    roundRect(canvas, inner.Min, inner.Max, 10 * s - 2.5 * s, f, kWhite);
    const int x0 = box.Min.X + p;
    const Rect pillRect = at(x0, box.Min.Y + p, pillW, pillH);
    pill(canvas, pillRect, nameMask, f, s, colour);
    const int bodyTop = pillRect.Max.Y + rnd(5 * s);
    mask(canvas, body, x0, bodyTop, f, kBodyText);
    int below = bodyTop + body.H;
    if (hasValue) {
      // The value box sits rnd(6s) below the body, matching the height counted in H.
      const Rect vbox = at(x0, below + rnd(6 * s), valueW, valueH);
      roundRect(canvas, vbox.Min, vbox.Max, 4 * s, f, colour);
      const Rect vinner = vbox.Inset(std::max(1, rnd(1.2 * s)));
      roundRect(canvas, vinner.Min, vinner.Max, 3 * s, f, kValueFill);
      mask(canvas, value, vbox.Min.X + rnd(6 * s), vbox.Min.Y + rnd(3 * s), f, kBodyText);
      if (copied) {
        mask(canvas, label, vbox.Max.X + rnd(8 * s), vbox.Min.Y + (valueH - label.H) / 2, f,
             kLabel);
      }
      below = vbox.Max.Y;
    }
    // The hint is right-aligned inside the padding, below the value row when there is one and
    // below the body otherwise.
    if (note.Wait) mask(canvas, hint, box.Max.X - p - hint.W, below + rnd(4 * s), f, colour);
  };
  return out;
}

// A zero Until marks a note that waits for an answer. Such a note is never dropped here and does
// not count as changing by itself.
bool Scene::Expire(base::TimePoint now) {
  std::erase_if(trail, [&](const trailPoint& tp) { return now - tp.at >= kTrailLife; });
  if (Bubble && Bubble->Until != base::TimePoint{} && now >= Bubble->Until) Bubble.reset();
  return !trail.empty() || (Bubble && Bubble->Until != base::TimePoint{});
}

std::optional<Frame> Scene::Render(base::TimePoint now, const Monitor& monitor, Text& text,
                                   double s) const {
  if (!Visible && !Bubble) return std::nullopt;
  std::vector<Shape> shapes;
  if (Visible) {
    // Trail points are drawn only with a visible pointer, oldest first, so newer points paint over
    // older ones.
    for (const trailPoint& tp : trail) {
      Shape t = trailShape(tp, now, s, Colour);
      // Points past kTrailLife give a Shape without a draw and are skipped, so Render never
      // depends on Expire having run.
      if (t.draw) shapes.push_back(std::move(t));
    }
    shapes.push_back(pointerShape(Pointer, s, Colour));
  }
  if (Bubble) {
    shapes.push_back(bubbleShape(Name, *Bubble, Pointer, now, monitor, text, s, Colour, avoid).shape);
  } else if (Visible && !noTag) {
    shapes.push_back(tagShape(Name, Pointer, monitor, text, s, Colour));
  }
  Rect bounds;
  for (const Shape& sh : shapes) bounds = bounds.Union(sh.bounds);
  // Only the monitor's pixels can be seen: a pointer far from its note must
  // not make the frame span the distance. The margin keeps every frame of a
  // pointer on the screen whole.
  bounds = bounds.Intersect(monitor.rect.Grow(kFrameMargin));
  // Empty after clipping means every part lies far off the monitor.
  if (bounds.Empty()) return std::nullopt;
  Frame frame(bounds);
  // Shapes paint in push order: trail, pointer, then the note or tag on top.
  for (const Shape& sh : shapes) sh.draw(frame);
  return frame;
}

}  // namespace kiv::overlay
