#include "overlay/desk.h"

#include <algorithm>
#include <limits>

namespace kiv::overlay {
namespace {

constexpr int kSurfaceMargin = 160;

void append(std::vector<Rect>& to, const std::vector<Rect>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// What a desk shows apart from its live note; sets its noTag.
std::vector<Rect> shownApartFromNote(Desk& desk, const Monitor& monitor, Text& text) {
  Scene& sc = desk.scene;
  const double s = monitor.scale;
  auto [boxes, marked] = desk.board.pinBoxes(monitor, text);
  std::vector<Rect> list;
  sc.noTag = false;
  if (sc.Visible) {
    list.push_back(pointerShape(sc.Pointer, s, sc.Colour).bounds);
    if (!sc.Bubble) {
      const Rect tag = tagRect(text.Draw(sc.Name, 11.5 * s, true, 0), sc.Pointer, monitor, s);
      sc.noTag = std::any_of(boxes.begin(), boxes.end(), [&](const Rect& b) { return b.Overlaps(tag); });
      if (!sc.noTag) list.push_back(tag);
    }
  }
  append(list, marked);
  return list;
}

// r grown by n on every side, within bounds. Worked out in 64 bits: r's
// corners may lie anywhere an int reaches.
Rect grownWithin(const Rect& r, int n, const Rect& bounds) {
  auto clampTo = [](int64_t v, int lo, int hi) {
    return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
  };
  const Rect g{{clampTo(int64_t{r.Min.X} - n, bounds.Min.X, bounds.Max.X),
                clampTo(int64_t{r.Min.Y} - n, bounds.Min.Y, bounds.Max.Y)},
               {clampTo(int64_t{r.Max.X} + n, bounds.Min.X, bounds.Max.X),
                clampTo(int64_t{r.Max.Y} + n, bounds.Min.Y, bounds.Max.Y)}};
  return g.Empty() ? Rect{} : g;
}

// The pixels a board surface may cover: what the layer can show, with the
// surface's margin around it, so that a surface near the screen's edge is
// the one it would be anywhere else.
Rect viewOf(const Rect& area) {
  if (area.Empty()) return {};
  constexpr int kLow = std::numeric_limits<int>::min();
  constexpr int kHigh = std::numeric_limits<int>::max();
  return grownWithin(area, kSurfaceMargin, {{kLow, kLow}, {kHigh, kHigh}});
}

bool needsWholeRedraw(const Desk& desk, const BoardSurface& state, const Rect& area) {
  if (desk.full || !state.surf || !desk.boardShown || !(state.area == area)) return true;
  const Rect surface = state.surf->Bounds();
  return std::any_of(state.pending.begin(), state.pending.end(), [&](const inkAdd& add) {
    return !add.dirty.Intersect(viewOf(area)).In(surface);
  });
}

// Starts a whole redraw of the board: the picture to make, sized to what
// the layer can show of the board, and the strokes as they stand. False
// when there is nothing to draw on.
bool beginRedraw(Desk& desk, BoardSurface& state, base::TimePoint now, const Monitor& monitor,
                 Text& text, const BoardLayer& layer) {
  desk.full = false;
  state.pending.clear();
  // What the surface holds unshown is in the new picture too.
  state.unshown = false;
  const Rect view = viewOf(layer.area);
  const Rect b = desk.board.Bounds(monitor, text).Intersect(view);
  const bool keep = state.surf && state.area == layer.area && b.In(state.surf->Bounds());
  // Strokes without points, or a board wholly off the screen, have no
  // pixels: with no surface yet there is nothing to place until that
  // changes.
  if (b.Empty() && !keep) {
    if (!state.surf) return false;
  }
  state.next.emplace(keep || b.Empty() ? state.surf->Bounds() : grownWithin(b, kSurfaceMargin, view));
  state.plan.clear();
  for (uint32_t id : desk.board.order) {
    state.plan.push_back(inkAdd{id, 0, desk.board.strokes.at(id).Pts.size(), {}});
  }
  state.planAt = now;
  return true;
}

// Paints the parts in order while the budget lasts, dropping each once it is
// done.
void paintParts(const Board& board, Frame& canvas, std::deque<inkAdd>& parts, base::TimePoint now,
                size_t& budget) {
  while (!parts.empty() && budget > 0) {
    inkAdd& part = parts.front();
    part.from = board.PaintPart(canvas, part.id, part.from, part.to, now, budget);
    if (part.from >= part.to) parts.pop_front();
  }
}

// Hands the surface to the layer when it holds ink the layer lacks: at
// once when nothing is left to paint or the layer shows nothing of the
// board, else once kShowEvery has passed since the last time.
BoardWork show(Desk& desk, BoardSurface& state, base::TimePoint now, const BoardLayer& layer,
               BoardWork work) {
  if (!state.unshown) return work;
  if (work.more && desk.boardShown && now - state.shownAt < kShowEvery) return work;
  desk.boardShown = layer.place(*state.surf);
  state.unshown = false;
  state.shownAt = now;
  return work;
}

}  // namespace

void arrange(const std::vector<Desk*>& desks, const Monitor& monitor, Text& text,
             base::TimePoint now) {
  const size_t n = desks.size();
  std::vector<std::vector<Rect>> lists(n);
  for (size_t i = 0; i < n; ++i) lists[i] = shownApartFromNote(*desks[i], monitor, text);

  auto othersOf = [&](size_t i) {
    std::vector<Rect> out;
    for (size_t j = 0; j < n; ++j) {
      if (j != i) append(out, lists[j]);
    }
    return out;
  };
  std::vector<std::optional<Rect>> live(n);
  for (size_t i = 0; i < n; ++i) {
    Scene& sc = desks[i]->scene;
    sc.avoid = othersOf(i);
    for (size_t j = 0; j < i; ++j) {
      if (live[j]) sc.avoid.push_back(*live[j]);
    }
    if (sc.Bubble) {
      live[i] = bubbleShape(sc.Name, *sc.Bubble, sc.Pointer, now, monitor, text, monitor.scale,
                            sc.Colour, sc.avoid)
                    .shape.bounds;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    desks[i]->others = othersOf(i);
    for (size_t j = 0; j < n; ++j) {
      if (j != i && live[j]) desks[i]->others.push_back(*live[j]);
    }
  }
}

Rect addInk(Desk& desk, BoardSurface& state, uint32_t id, proto::InkTool tool, uint8_t colour,
            const std::vector<Point>& points, bool end, bool pin, base::TimePoint now, double scale) {
  if (desk.board.Empty()) desk.boardSince = now;
  const auto it = desk.board.strokes.find(id);
  const size_t before = it == desk.board.strokes.end() ? 0 : it->second.Pts.size();
  std::vector<Point> kept(points.size());
  std::transform(points.begin(), points.end(), kept.begin(), [](Point p) { return withinReach(p); });
  const Rect dirty = desk.board.Add(id, tool, colour, kept, end, pin, now, scale);
  if (!dirty.Empty()) {
    state.pending.push_back(inkAdd{id, before == 0 ? 0 : before - 1, before + points.size(), dirty});
  }
  return dirty;
}

BoardWork drawBoard(Desk& desk, BoardSurface& state, base::TimePoint now, const Monitor& monitor,
                    Text& text, const BoardLayer& layer) {
  if (desk.board.Empty()) {
    if (desk.boardShown) {
      layer.hide();
      desk.boardShown = false;
    }
    state = BoardSurface{};
    desk.full = false;
    return {};
  }
  size_t budget = kInkPixelsPerRefresh;
  auto work = [&] {
    return BoardWork{kInkPixelsPerRefresh - budget,
                     state.next.has_value() || !state.pending.empty() || desk.full};
  };
  if (!state.next && needsWholeRedraw(desk, state, layer.area) &&
      !beginRedraw(desk, state, now, monitor, text, layer)) {
    return work();
  }
  if (state.next) {
    paintParts(desk.board, *state.next, state.plan, state.planAt, budget);
    // The layer keeps its last picture until the new one is whole.
    if (!state.plan.empty()) return work();
    desk.board.DrawPins(*state.next, monitor, text);
    state.surf = std::move(state.next);
    state.next.reset();
    state.area = layer.area;
  } else if (!state.pending.empty()) {
    paintParts(desk.board, *state.surf, state.pending, now, budget);
  } else if (!state.unshown) {
    return work();
  }
  state.unshown = true;
  return show(desk, state, now, layer, work());
}

}  // namespace kiv::overlay
