#ifndef KIV_OVERLAY_SCENE_H_
#define KIV_OVERLAY_SCENE_H_

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wait.h"
#include "overlay/canvas.h"
#include "overlay/note.h"
#include "overlay/text.h"

namespace kiv::overlay {

// The screen a layout is made for: its rectangle in global pixels and its
// backing scale. With no screen known the overlay passes NoScreen().
struct Monitor {
  Rect rect;
  double scale = 1;
};

// The stand-in monitor while no screen is known: a huge area at scale 1.
Monitor NoScreen();

// Some sizes scale with the screen; these take lengths to whole pixels.
// rnd rounds halves away from zero.
int rnd(double x);

// Something to draw: the pixels it may touch, and the step that paints it
// onto a canvas covering at least those pixels.
struct Shape {
  Rect bounds;
  std::function<void(Frame&)> draw;
};

// A note's shape and the box of its body (the bounds without the chevron).
struct NoteShape {
  Shape shape;
  Rect box;
};

// One place a note may take: its box, and the chevron pointing at the
// pointer for notes that chose a side.
struct spot {
  Rect box;
  std::optional<std::array<Point, 3>> chevron;
};

// A pointer position kept for the fading trail.
struct trailPoint {
  Point p;
  base::TimePoint at;
};

// One helper's live layer: the pointer with its trail, and the live note or
// the name tag. The overlay's main thread owns it.
struct Scene {
  std::string Name;
  overlay::Colour Colour;
  bool Visible = false;
  Point Pointer;
  std::optional<overlay::Note> Bubble;
  std::vector<trailPoint> trail;  // oldest first
  std::vector<Rect> avoid;        // set by arrange, for the live note
  bool noTag = false;             // set by arrange

  // Drops trail points 250 ms old and a timed note whose time is up (no
  // answer). True while the scene still changes by itself: trail points or a
  // timed note remain.
  bool Expire(base::TimePoint now);

  // The layer's picture at scale s, sized to its content; none when nothing
  // is drawn (pointer hidden and no note).
  std::optional<Frame> Render(base::TimePoint now, const Monitor& monitor, Text& text,
                              double s) const;
};

// The pointer mark centred on P.
Shape pointerShape(Point P, double s, Colour colour);

// The name tag beside P, flipped to the other side at the monitor's edges.
Rect tagRect(const Mask& name, Point P, const Monitor& monitor, double s);
Shape tagShape(std::string_view name, Point P, const Monitor& monitor, Text& text, double s,
               Colour colour);

// A note beside P placed clear of avoid where it can be, fading in its last
// 400 ms.
NoteShape bubbleShape(std::string_view name, const Note& note, Point P, base::TimePoint now,
                      const Monitor& monitor, Text& text, double s, Colour colour,
                      const std::vector<Rect>& avoid);

// Where a w x h note goes for the pointer P: side -1 right of it, +1 left of
// it (both with a chevron), 0 below or above; the first candidate clear of
// avoid, one moved down below what it overlaps, or the first candidate.
spot placeBubble(int w, int h, int side, Point P, const Monitor& monitor,
                 const std::vector<Rect>& avoid, double s);

// The name line of tags and notes over r at alpha a.
void pill(Frame& canvas, const Rect& r, const Mask& name, double a, double s, Colour colour);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_SCENE_H_
