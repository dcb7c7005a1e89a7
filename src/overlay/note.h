#ifndef KIV_OVERLAY_NOTE_H_
#define KIV_OVERLAY_NOTE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "base/wait.h"
#include "overlay/canvas.h"

namespace kiv::overlay {

// A helper's note: the live one beside its pointer or one pinned on its
// board. A zero time means "not yet" for Shown and "no limit" for Until.
struct Note {
  uint32_t ID = 0;
  std::string Text;
  bool Wait = false;    // waits for Space
  bool Copied = false;  // its value is on the Mac's clipboard
  bool Held = false;    // asks to confirm a held click
  Point Spot;           // where a held click would click
  uint64_t Token = 0;   // the caller's mark of a held click, handed back with its answer
  base::TimePoint Shown;
  base::TimePoint Until;
};

// A note pinned on the board where the pointer was, at that moment's screen
// scale (1 when none was known), avoiding what other helpers showed then.
struct Pinned {
  overlay::Note Note;
  Point At;
  double Scale = 1;
  std::vector<Rect> Avoid;
};

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_NOTE_H_
