#ifndef KIV_OVERLAY_BOARD_H_
#define KIV_OVERLAY_BOARD_H_

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "overlay/canvas.h"
#include "overlay/note.h"
#include "overlay/scene.h"
#include "overlay/text.h"
#include "proto/assist.h"

namespace kiv::overlay {

// The colour of ink palette index i; an index beyond the palette draws in
// the first colour.
Colour inkColour(uint8_t index);

// One ink stroke. Open until a call with end; an unpinned stroke fades out
// from 3 s to 4 s after its end.
struct Stroke {
  proto::InkTool Tool = 0;  // kept, not drawn differently
  uint8_t Colour = 0;       // ink palette index
  std::vector<Point> Pts;
  base::TimePoint Ended;  // zero while open
  bool Pin = false;
  double Scale = 1;  // the screen scale when the stroke began

  // The stroke's alpha at t: 0.45 while open or pinned, then fading.
  double Alpha(base::TimePoint t) const;
  double Width() const { return 28 * Scale; }
};

// What Board::Expire found.
struct Expired {
  bool removed = false;  // some stroke faded out and is gone
  bool fading = false;   // some stroke is fading now
};

// One helper's ink strokes and pinned notes. The overlay's main thread owns
// it.
struct Board {
  std::string Name;
  overlay::Colour Colour;
  std::map<uint32_t, Stroke> strokes;
  std::vector<uint32_t> order;  // stroke ids in the order they first came
  std::vector<Pinned> Pins;

  bool Empty() const { return strokes.empty() && Pins.empty(); }

  // Adds points to stroke id, creating it with tool, colour and scale when it
  // is new. Returns the pixels the new segment touches (from the previous
  // last point on); empty when nothing was added, or the stroke had ended.
  Rect Add(uint32_t id, proto::InkTool tool, uint8_t colour, const std::vector<Point>& points,
           bool end, bool pin, base::TimePoint now, double scale);

  // Removes the strokes that have faded out.
  Expired Expire(base::TimePoint now);

  // The next moment an unpinned stroke starts to fade, after now; zero when
  // none will.
  base::TimePoint NextChange(base::TimePoint now) const;

  // The pixels the whole board touches.
  Rect Bounds(const Monitor& monitor, Text& text) const;

  // For each pinned note its box, and its box united with its pointer mark.
  std::pair<std::vector<Rect>, std::vector<Rect>> pinBoxes(const Monitor& monitor,
                                                           Text& text) const;

  // A pinned note: the pointer mark at the pin point and the note beside it,
  // at the pin's scale, never fading.
  Shape pinShape(const Note& note, Point at, const std::vector<Rect>& avoid,
                 const Monitor& monitor, Text& text, double scale) const;

  // Paints the whole board: every stroke in order, then the pinned notes.
  void Draw(Frame& canvas, base::TimePoint now, const Monitor& monitor, Text& text) const;

  // Paints only the segments of stroke id that its last added points made.
  void DrawNew(Frame& canvas, uint32_t id, int added, base::TimePoint now) const;

  // Paints stroke id from point index from up to point index to (a lone
  // first point as a dot), one segment after another while budget (pixels
  // to visit) lasts; each segment's pixels are taken from it. Returns the
  // point index to go on from, to or beyond when nothing is left. A stroke
  // that no longer exists paints nothing.
  size_t PaintPart(Frame& canvas, uint32_t id, size_t from, size_t to, base::TimePoint now,
                   size_t& budget) const;

  // Paints the pinned notes, in order.
  void DrawPins(Frame& canvas, const Monitor& monitor, Text& text) const;

 private:
  NoteShape pinNote(const Pinned& pin, const Monitor& monitor, Text& text) const;
};

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_BOARD_H_
