#ifndef KIV_OVERLAY_PLAYERS_H_
#define KIV_OVERLAY_PLAYERS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "base/signal.h"

namespace kiv::overlay {

// The overlay service's side of the presentation windows, for
// picture_window.cc only.

// The running overlay service (service.cc).
struct liveOverlay;

// One open presentation window as the overlay's main thread sees it. id,
// number and escape are set before it is listed; the flags belong to the
// main thread.
struct playerSlot {
  int64_t id = 0;
  uint32_t number = 0;
  std::shared_ptr<base::Event> escape;
  bool shown = false;
  bool hidden = false;
  bool escaped = false;
  bool closed = false;
};

// Counts one more user, starting the overlay when none runs (kNoGUI on
// failure); releaseOverlay gives it back and stops the overlay after the
// last user.
base::Result<std::shared_ptr<liveOverlay>> acquireOverlay();
void releaseOverlay(const std::shared_ptr<liveOverlay>& o);

// Queues fn on the overlay's main-thread queue; runOnMain also waits for
// it. Both are followed by a redraw.
void postOnMain(liveOverlay& o, std::function<void()> fn);
void runOnMain(liveOverlay& o, std::function<void()> fn);

// The next id of the overlay's layer-id sequence; never 0.
int64_t takeLayerID();

// Main thread: the open presentation windows, oldest first.
std::vector<std::shared_ptr<playerSlot>>& players(liveOverlay& o);

// A list of windows to keep out of capture, with its window-set version.
struct windowSet {
  std::vector<uint32_t> numbers;
  uint64_t version = 0;
};
// Main thread: the overlay's windows and every listed presentation window
// under a new version, which becomes the overlay's current one.
windowSet currentWindows(liveOverlay& o);
// Never on the main thread: applies the set and, when that worked, counts
// its version as excluded.
bool excludeWindows(liveOverlay& o, const windowSet& set);

// Main thread, when Esc goes down: escapes the shown presentation window
// under the mouse pointer, else the newest shown one. False when no window
// is shown, not hidden and open.
bool dismissPlayer(liveOverlay& o);
// The same on the running overlay; false without one. For tests.
bool dismissPlayer();

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_PLAYERS_H_
