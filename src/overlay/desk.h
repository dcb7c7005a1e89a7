#ifndef KIV_OVERLAY_DESK_H_
#define KIV_OVERLAY_DESK_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/wait.h"
#include "overlay/board.h"
#include "overlay/canvas.h"
#include "overlay/scene.h"
#include "overlay/text.h"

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

// Ink points added to a stroke and not yet painted: the stroke, how many
// points came, and the pixels their segment touches.
struct inkAdd {
  uint32_t id = 0;
  int added = 0;
  Rect dirty;
};

// A slot's retained board picture and the ink still to paint on it.
struct BoardSurface {
  std::optional<Frame> surf;
  std::vector<inkAdd> pending;
};

// Where drawBoard puts the board: place shows a frame in the slot's board
// layer (in the boards container) and reports whether that worked; hide takes
// the layer off the screen.
struct BoardLayer {
  std::function<bool(const Frame&)> place;
  std::function<void()> hide;
};

// Gives every helper's live note and tag room from the others, in slot
// order: sets each scene's avoid and noTag and each desk's others.
void arrange(const std::vector<Desk*>& desks, const Monitor& monitor, Text& text,
             base::TimePoint now);

// Brings the slot's board layer up to date: whole redraws onto a surface
// with a 160-pixel margin where needed, else only the pending segments.
void drawBoard(Desk& desk, BoardSurface& state, base::TimePoint now, const Monitor& monitor,
               Text& text, const BoardLayer& layer);

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_DESK_H_
