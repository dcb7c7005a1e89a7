#ifndef KIV_OVERLAY_SERVICE_H_
#define KIV_OVERLAY_SERVICE_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "overlay/canvas.h"
#include "overlay/desk.h"
#include "overlay/exclusion.h"
#include "proto/assist.h"

namespace kiv::overlay {

// The overlay service: viewers' pointers, notes and ink on the Mac's
// screens, answered by the person at the Mac with Space and Esc, and kept out
// of every captured picture. At most one overlay runs in the process: its
// first user starts it, its last user stops it. All its state lives on the
// main thread; operations are queued there in posting order and followed by
// one redraw.
//
// Positions are points of the screen registry's global pixel space; the
// overlay draws on the display last given to SetScreen and nothing while no
// screen is known.

// The display viewers see: its ID, its rectangle in global pixels (max
// exclusive) and its backing scale. Known when the rectangle is non-empty and
// the scale positive.
// The greatest backing scale the overlay draws at.
constexpr double kMaxScale = 16;

struct shownScreen {
  uint32_t display = 0;
  Rect rect;
  double scale = 0;

  // A screen beyond the overlay's reach, or at a scale no display has, is
  // never drawn on: its shapes' sizes and corners would overflow.
  bool Known() const {
    return !rect.Empty() && scale > 0 && scale <= kMaxScale && withinReach(rect);
  }
  bool operator==(const shownScreen&) const = default;
};

// Stores the shown display and hands it to a running overlay. Any thread,
// also while no overlay runs; the screen registry calls it under its own
// lock, so it never waits for an overlay start or stop.
void SetScreen(uint32_t display, const Rect& rect, double scale);

// The value SetScreen stored last.
shownScreen LastScreen();

// Hands the running overlay's windows to the capture exclusion again, with
// its tries, on a task of its own: for a capture that started while some of
// them were not listed yet. Until it holds, ShowStill fails. Any thread,
// also while no overlay runs; returns at once and never waits for a start.
void ExcludeAgain();

// Whether the running overlay's newest windows are out of a capture that
// leaves out every window it was handed, where handed is the handedVersion
// taken just before that capture started: true once the newest set's
// exclusion held, or when that set had been handed before the capture
// started (its filter was made from it, even if changing the running
// captures failed); false from a rebuild of the windows, or any other new
// window set, until then; true while no overlay runs. Any thread; never
// waits for the overlay.
bool WindowsExcluded(uint64_t handed);

// The start's error without a window server (or a main queue that does not
// serve within 2 s).
inline constexpr char kNoGUI[] = "no GUI session: the overlay needs the Mac's window server";

// ShowStill's failures, meant for an AI viewer.
inline constexpr char kScreenChanged[] = "The overlay screen changed. Take a new shot.";
inline constexpr char kNotExcluded[] = "The overlay could not be kept out of capture.";
inline constexpr char kNotShownSafely[] = "The pointer or question could not be shown safely.";
inline constexpr char kNoEscTap[] = "the local Esc tap could not be armed";

// One viewer's presence on the overlay, from Join to Leave. Operations may
// be called from any task except the main thread; "async" ones return at
// once, the others after their work ran on the main thread. Not to be used
// after Leave.
class Helper {
 public:
  struct slotRef;

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper();

  // Index into the palette given to Join.
  uint8_t Colour = 0;
  // The overlay windows were kept out of capture when the overlay started.
  bool Excluded = false;

  // Removes the helper and its drawings, without answering a waiting note;
  // the last user stops the overlay. Once; the destructor leaves if needed.
  void Leave();

  // Async. Moves the pointer (the old spot joins the trail), hides it (the
  // live note stays), or clears everything: pointer, live note (a waiting one
  // answered 3), ink and pinned notes.
  void Move(int x, int y);
  void Hide();
  void Clear();

  // Async. A live note (timed unless it waits; empty text removes the live
  // note without an answer), or with pin a note pinned where the pointer is.
  void Bubble(uint32_t id, bool wait, bool pin, std::string text);
  // Async. Marks the live and pinned notes with that id as copied.
  void Copied(uint32_t id);
  // Async. Asks the person to confirm a click at (x, y): the pointer moves
  // there with the waiting note "Click here?". token (non-zero) comes back
  // with the answer, so the caller tells this held click from an older one
  // or a note of the same id. A waiting live note it replaces is answered 3.
  void HeldClick(uint32_t id, int x, int y, uint64_t token);
  // Async. Ink points for a stroke, palette colour 0..4.
  void Ink(uint32_t stroke, proto::InkTool tool, uint8_t colour, std::vector<Point> points,
           bool end, bool pin);

  // Drops the live note without an answer, redraws, then returns.
  void DismissBubble();

  // Shows a still helper's pointer at (x, y) of that display, with a waiting
  // question when question is non-empty, only while the overlay windows are
  // known to be out of capture and the pointer (and, for a question, the key
  // tap) really are there. Errors: kScreenChanged, kNotExcluded,
  // kNotShownSafely.
  base::Error ShowStill(uint32_t display, int x, int y, uint32_t id, std::string question);

 private:
  friend base::Result<std::unique_ptr<Helper>> Join(std::string name, std::vector<kiv::overlay::Colour>,
                                                    Answer answer);
  explicit Helper(std::shared_ptr<slotRef> ref) : ref_(std::move(ref)) {}

  std::shared_ptr<slotRef> ref_;
  bool left_ = false;
};

// Joins the overlay, starting it when none runs (failing with kNoGUI). The
// helper takes the lowest palette index no joined helper uses (the last when
// all are used). answer runs on a task of its own for every answered note,
// never on the main thread and never under an overlay lock, so it may call
// overlay operations; answers to one helper may run concurrently.
base::Result<std::unique_ptr<Helper>> Join(std::string name, std::vector<kiv::overlay::Colour> palette,
                                           Answer answer);

// A viewer's recording mark: "REC <name> is recording" at the top left of
// the shown screen, below the menu bar, under any marks shown earlier. Each
// shown mark holds one user of the overlay. Any task except the main thread.
class RecordIndicator {
 public:
  struct state;

  RecordIndicator(const RecordIndicator&) = delete;
  RecordIndicator& operator=(const RecordIndicator&) = delete;
  ~RecordIndicator();

  // Takes the mark off the screen; the marks below move up. The last user
  // stops the overlay. Once; the destructor closes if needed.
  void Close();

 private:
  friend base::Result<std::unique_ptr<RecordIndicator>> ShowRecordMark(const std::string& name);
  explicit RecordIndicator(std::shared_ptr<state> s) : s_(std::move(s)) {}

  std::shared_ptr<state> s_;
  bool closed_ = false;
};

// Shows a mark for name, starting the overlay when none runs (failing with
// kNoGUI). Returns once the mark is listed; the next refresh draws it.
base::Result<std::unique_ptr<RecordIndicator>> ShowRecordMark(const std::string& name);

// An Esc watch of a still session: signal is set on the first local Esc
// press after it was armed; stop disarms it and gives the overlay user back
// (call it once).
struct EscapeWatch {
  std::shared_ptr<base::Event> signal;
  std::function<void()> stop;
};

// Arms an Esc watch; fails with kNoGUI, or kNoEscTap when the key tap
// cannot be installed.
base::Result<EscapeWatch> WatchEscape();

// A timed note's display time from its text; by default BubbleLife.
extern std::function<std::chrono::milliseconds(std::string_view)> bubbleLife;

// The clock the overlay reads and the exclusion sleeps on; the system clock
// unless a test sets another before anything starts.
base::Clock& overlayClock();
void UseClock(base::Clock& clock);

// For tests: the window version of the running overlay and the newest one
// known to be excluded (0, 0 without an overlay), and its users.
struct Versions {
  uint64_t window = 0;
  uint64_t excluded = 0;
};
Versions RunningVersions();
int Users();

// For tests: waits until every answer task and every exclusion of a screen
// change started so far has ended, so none runs on into the next test.
void WaitTasks();

}  // namespace kiv::overlay

#endif  // KIV_OVERLAY_SERVICE_H_
