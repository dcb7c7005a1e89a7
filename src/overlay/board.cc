/*
 * Holds one board's ink strokes, keyed by id, with their first-arrival order kept beside them,
 * plus its pinned notes. Add grows a stroke and returns the pixels that changed. Expire and
 * NextChange use the same hold-then-fade timing to drop faded strokes and to say when the next
 * redraw is due. Draw repaints everything, while DrawNew and PaintPart repaint only recent points,
 * PaintPart within a pixel budget. Each pin is drawn as a pointer mark joined with its note, at a
 * fixed alpha.
 */
#include "overlay/board.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace kiv::overlay {
namespace {

using std::chrono::seconds;

constexpr Colour kPalette[] = {
    {0xFF, 0xD8, 0x1F}, {0x3D, 0xD6, 0x5A}, {0xFF, 0x45, 0x45}, {0xFF, 0x8C, 0x1A}, {0x33, 0x99, 0xFF},
};
constexpr double kInkAlpha = 0.45;
// An ended, unpinned stroke keeps full ink alpha for kHold, then fades linearly to zero over
// kFade.
constexpr auto kHold = seconds(3);
constexpr auto kFade = seconds(1);

// A zero Ended means the stroke is still open, so open and pinned strokes never fade.
bool fades(const Stroke& st) { return !st.Pin && st.Ended != base::TimePoint{}; }

void paint(Frame& canvas, const Stroke& st, size_t from, base::TimePoint now) {
  const std::span<const Point> pts(st.Pts);
  // Clamping from to the point count turns a start past the end into an empty span, which paints
  // nothing.
  stroke(canvas, pts.subspan(std::min(from, pts.size())), true, st.Width(), st.Alpha(now),
         inkColour(st.Colour));
}

}  // namespace

Colour inkColour(uint8_t index) {
  return index < std::size(kPalette) ? kPalette[index] : kPalette[0];
}

double Stroke::Alpha(base::TimePoint t) const {
  if (!fades(*this)) return kInkAlpha;
  const auto e = t - Ended;
  if (e <= kHold) return kInkAlpha;
  // Example: 3.5 s after the end, 0.5 s into the fade, gives 0.45 * (1 - 0.5) = 0.225; from 4 s
  // on, max holds it at 0.
  return kInkAlpha * std::max(0.0, 1 - std::chrono::duration<double>(e - kHold) / kFade);
}

Rect Board::Add(uint32_t id, proto::InkTool tool, uint8_t colour, const std::vector<Point>& points,
                bool end, bool pin, base::TimePoint now, double scale) {
  auto [it, created] = strokes.try_emplace(id);
  Stroke& st = it->second;
  if (created) {
    st.Tool = tool;
    st.Colour = colour;
    st.Scale = scale;
    order.push_back(id);
  }
  // Once ended, a stroke ignores later points, pin and end flags.
  if (st.Ended != base::TimePoint{}) return {};
  // Starting at the previous last point makes the returned bounds cover the segment joining old
  // and new points; with 2 points stored, from is 1.
  const size_t from = st.Pts.empty() ? 0 : st.Pts.size() - 1;
  st.Pts.insert(st.Pts.end(), points.begin(), points.end());
  // A pin, once set, stays set.
  st.Pin = st.Pin || pin;
  if (end) st.Ended = now;
  return segmentBounds(std::span<const Point>(st.Pts).subspan(from), st.Width());
}

Expired Board::Expire(base::TimePoint now) {
  Expired out;
  for (auto it = strokes.begin(); it != strokes.end();) {
    if (it->second.Alpha(now) <= 0) {
      // order must lose the id too: Draw looks each ordered id up with at, which throws for a
      // missing stroke.
      std::erase(order, it->first);
      it = strokes.erase(it);
      out.removed = true;
      continue;
    }
    if (fades(it->second) && now - it->second.Ended > kHold) out.fading = true;
    ++it;
  }
  return out;
}

base::TimePoint Board::NextChange(base::TimePoint now) const {
  base::TimePoint next;
  for (const auto& [id, st] : strokes) {
    if (!fades(st)) continue;
    const base::TimePoint t = st.Ended + kHold;
    // Only hold-ends still ahead of now count, so strokes already fading add nothing, and zero
    // means no change is pending.
    if (t > now && (next == base::TimePoint{} || t < next)) next = t;
  }
  return next;
}

NoteShape Board::pinNote(const Pinned& pin, const Monitor& monitor, Text& text) const {
  overlay::Note still = pin.Note;
  // Clearing Until keeps the pinned note from timing out.
  still.Until = {};
  return bubbleShape(Name, still, pin.At, {}, monitor, text, pin.Scale, Colour, pin.Avoid);
}

Shape Board::pinShape(const Note& note, Point at, const std::vector<Rect>& avoid,
                      const Monitor& monitor, Text& text, double scale) const {
  const Shape mark = pointerShape(at, scale, Colour);
  const NoteShape placed = pinNote({note, at, scale, avoid}, monitor, text);
  // The lambda holds copies of both draw functions, so the shape stays usable after this call
  // returns.
  return {mark.bounds.Union(placed.shape.bounds), [mark, draw = placed.shape.draw](Frame& canvas) {
            mark.draw(canvas);
            draw(canvas);
          }};
}

Rect Board::Bounds(const Monitor& monitor, Text& text) const {
  Rect r;
  for (const auto& [id, st] : strokes) r = r.Union(segmentBounds(st.Pts, st.Width()));
  for (const Pinned& pin : Pins) {
    r = r.Union(pinShape(pin.Note, pin.At, pin.Avoid, monitor, text, pin.Scale).bounds);
  }
  return r;
}

std::pair<std::vector<Rect>, std::vector<Rect>> Board::pinBoxes(const Monitor& monitor,
                                                                Text& text) const {
  std::pair<std::vector<Rect>, std::vector<Rect>> out;
  for (const Pinned& pin : Pins) {
    const Rect box = pinNote(pin, monitor, text).box;
    out.first.push_back(box);
    out.second.push_back(box.Union(pointerShape(pin.At, pin.Scale, Colour).bounds));
  }
  return out;
}

void Board::Draw(Frame& canvas, base::TimePoint now, const Monitor& monitor, Text& text) const {
  for (uint32_t id : order) paint(canvas, strokes.at(id), 0, now);
  DrawPins(canvas, monitor, text);
}

void Board::DrawPins(Frame& canvas, const Monitor& monitor, Text& text) const {
  for (const Pinned& pin : Pins) {
    pinShape(pin.Note, pin.At, pin.Avoid, monitor, text, pin.Scale).draw(canvas);
  }
}

size_t Board::PaintPart(Frame& canvas, uint32_t id, size_t from, size_t to, base::TimePoint now,
                        size_t& budget) const {
  const auto it = strokes.find(id);
  if (it == strokes.end()) return to;
  const Stroke& st = it->second;
  const std::span<const Point> pts(st.Pts);
  to = std::min(to, pts.size());
  if (from >= to) return to;
  // Subtracts at most what is left, so budget stops at zero instead of wrapping.
  auto take = [&budget](size_t used) { budget -= std::min(used, budget); };
  if (to - from == 1) {
    take(stroke(canvas, pts.subspan(from, 1), true, st.Width(), st.Alpha(now), inkColour(st.Colour)));
    return to;
  }
  // Segment by segment, as stroke paints them, so that the work can stop
  // between any two.
  for (; from + 1 < to && budget > 0; ++from) {
    take(stroke(canvas, pts.subspan(from, 2), true, st.Width(), st.Alpha(now), inkColour(st.Colour)));
  }
  // Example: from 0, to 5, budget spent after two segments: from is 2, and 3 < 5, so painting
  // resumes at 2.
  return from + 1 < to ? from : to;
}

void Board::DrawNew(Frame& canvas, uint32_t id, int added, base::TimePoint now) const {
  const auto it = strokes.find(id);
  if (it == strokes.end()) return;
  const long n = static_cast<long>(it->second.Pts.size());
  // Example: 5 points with 2 added start at index 2, the point before the new ones, so the joining
  // segment is repainted; if added is n or more, painting starts at 0.
  paint(canvas, it->second, static_cast<size_t>(std::max(n - added - 1, 0L)), now);
}

}  // namespace kiv::overlay
