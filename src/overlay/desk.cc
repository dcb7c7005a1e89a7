#include "overlay/desk.h"

#include <algorithm>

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

bool needsWholeRedraw(const Desk& desk, const BoardSurface& state) {
  if (desk.full || !state.surf || !desk.boardShown) return true;
  const Rect surface = state.surf->Bounds();
  return std::any_of(state.pending.begin(), state.pending.end(), [&](const inkAdd& add) {
    return !add.dirty.Empty() && !add.dirty.In(surface);
  });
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

void drawBoard(Desk& desk, BoardSurface& state, base::TimePoint now, const Monitor& monitor,
               Text& text, const BoardLayer& layer) {
  if (desk.board.Empty()) {
    if (desk.boardShown) {
      layer.hide();
      desk.boardShown = false;
    }
    state.surf.reset();
    state.pending.clear();
    desk.full = false;
    return;
  }
  if (needsWholeRedraw(desk, state)) {
    const Rect b = desk.board.Bounds(monitor, text);
    // Strokes without points have no pixels: with no surface yet there is
    // nothing to place until their points come.
    if (b.Empty() && !state.surf) {
      state.pending.clear();
      desk.full = false;
      return;
    }
    if (!state.surf || !b.In(state.surf->Bounds())) {
      state.surf.emplace(b.Grow(kSurfaceMargin));
    } else {
      std::fill(state.surf->Pix.begin(), state.surf->Pix.end(), 0);
    }
    desk.board.Draw(*state.surf, now, monitor, text);
  } else if (state.pending.empty()) {
    return;
  } else {
    for (const inkAdd& add : state.pending) desk.board.DrawNew(*state.surf, add.id, add.added, now);
  }
  desk.full = false;
  state.pending.clear();
  desk.boardShown = layer.place(*state.surf);
}

}  // namespace kiv::overlay
