#ifndef KIV_OVERLAY_DESK_H_
#define KIV_OVERLAY_DESK_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/wait.h"
#include "overlay/board.h"
#include "overlay/canvas.h"
#include "overlay/scene.h"
#include "overlay/text.h"
#include "proto/assist.h"

namespace kiv::overlay {

// The local person's answer to a waiting note: 2 answered with Space, 3
// dismissed.
using Verdict = int;

// A helper's answer function: the note's id, the verdict, and the token of a
// held click (0 for every other note).
using Answer = std::function<void(uint32_t id, Verdict, uint64_t token)>;

// What the key rules and the layout see of one helper. The overlay's main
// thread owns it.
struct Desk {
  Scene scene;
  Board board;
  bool boardShown = false;      // the board layer is on screen
  base::TimePoint boardSince;   // when the board last became non-empty
  bool full = false;            // the board must be redrawn whole
  Answer answer;
  std::vector<Rect> others;     // what the other helpers show, for new pins
};

// Ink of a stroke not yet painted: the points from index from (the last
// point before them, which their first segment starts at) up to index to,
// and the pixels their segments touch. Each message's points are painted
// once, however many messages wait.
struct inkAdd {
  uint32_t id = 0;
  size_t from = 0;
  size_t to = 0;
  Rect dirty;
};

// A slot's retained board picture and the ink still to paint on it.
struct BoardSurface {
  std::optional<Frame> surf;
  Rect area;                   // the layer area surf was made for
  std::deque<inkAdd> pending;  // the first may be partly painted
  // A whole redraw that takes more than one refresh: the picture being made
  // (shown once whole), the strokes as they stood when it began, and the
  // moment whose alpha it paints.
  std::optional<Frame> next;
  std::deque<inkAdd> plan;
  base::TimePoint planAt;
  // surf holds ink the layer does not show yet; when the layer last got it.
  bool unshown = false;
  base::TimePoint shownAt;
};

// Where drawBoard puts the board: place shows a frame in the slot's board
// layer (in the boards container) and reports whether that worked; hide takes
// the layer off the screen. area holds the pixels the layer can show (the
// shown screen's rectangle, empty while no screen is known): nothing beyond
// it is drawn.
struct BoardLayer {
  std::function<bool(const Frame&)> place;
  std::function<void()> hide;
  Rect area;
};

// The ink pixels one refresh paints at most for one board, plus the rest of
// the segment it is in: about a millisecond or two of drawing, so that the
// main queue never waits long on one helper's ink, whatever it sends. The
// rest waits for the next refreshes, in order, and nothing is lost.
constexpr size_t kInkPixelsPerRefresh = size_t{1} << 20;

// How often a board whose ink takes many refreshes to paint is handed to
// its layer: once a frame of the overlay's timer. Each handing over copies
// the whole surface, which costs more than a refresh's share of ink.
constexpr base::Duration kShowEvery = std::chrono::milliseconds(16);

// What one drawBoard did: the ink pixels it visited, and whether ink is left
// for another refresh.
struct BoardWork {
  size_t pixels = 0;
  bool more = false;
};

// Adds points to a stroke of the desk's board (Board::Add) and queues their
// segments for painting. Returns the pixels they touch.
Rect addInk(Desk& desk, BoardSurface& state, uint32_t id, proto::InkTool tool, uint8_t colour,
            const std::vector<Point>& points, bool end, bool pin, base::TimePoint now, double scale);

// Gives every helper's live note and tag room from the others, in slot
// order: sets each scene's avoid and noTag and each desk's others.
void arrange(const std::vector<Desk*>& desks, const Monitor& monitor, Text& text,
             base::TimePoint now);

// Brings the slot's board layer up to date: whole redraws onto a surface
// with a 160-pixel margin where needed, else only the pending segments, at
// most kInkPixelsPerRefresh of ink a call. A whole redraw that needs more
// is finished by later calls and shown only then. While ink is left for
// later calls, the layer gets the surface at most once every kShowEvery;
// the call that paints the last of it always hands it over.
BoardWork drawBoard(Desk& desk, BoardSurface& state, base::TimePoint now, const Monitor& monitor,
                    Text& text, const BoardLayer& layer);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_DESK_H_
