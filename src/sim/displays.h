#ifndef KIV_SIM_DISPLAYS_H_
#define KIV_SIM_DISPLAYS_H_

#include <stdint.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace kiv::sim {

// One display of the simulated Mac, as the window server knows it.
struct Display {
  uint32_t ID = 0;
  double X = 0;  // origin in global points
  double Y = 0;
  double Width = 0;  // bounds in points
  double Height = 0;
  double Scale = 1;   // backing scale: pixels per point
  int ModeWidth = 0;  // current mode in pixels; 0 x 0 means the display has no mode
  int ModeHeight = 0;
  int Rotation = 0;  // degrees
  double RefreshHz = 60;
  bool Primary = false;   // the main display
  bool Mirrored = false;  // mirrors another display
  bool Still = false;     // content held still: no new picture until touched
  uint64_t Content = 0;   // what the display shows: advances with every change of the picture
};

// The pixel spaces of Macs. Every edge of a display, in points and in pixels
// (points times the scale), lies within kMaxPixelCoordinate of the origin:
// no arrangement of real displays reaches a hundredth of it, and it leaves
// 32-bit pixel rectangles room for every margin and shape drawn around a
// position. A mode has at most kMaxMode pixels a side. And the display is
// one screen capture serves (base/display_size.h: Macs have scales 1 and 2,
// the rest up to 4 is room for odd scripted ones), so that no display is
// shown that a viewer cannot be sent.
constexpr int kMaxPixelCoordinate = 1 << 24;
constexpr int kMaxMode = 1 << 15;

// Whether the display's pixel space is one a Mac can have.
bool PixelSpaceFits(const Display& d);

// A window on a display, drawn as a filled rectangle into every frame that
// does not leave it out. The rectangle is in points relative to the display's
// origin.
struct Window {
  uint32_t ID = 0;
  uint32_t DisplayID = 0;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  uint32_t Color = 0xFFFFFF;  // 0xRRGGBB
  bool OnScreen = true;
  // Named in the capture service's shareable content. A window the window
  // server has only just made may be drawn before the capture service lists
  // it.
  bool Listed = true;
};

// The display list and the windows on it: what CoreGraphics reports and what
// the capture service draws. Every operation is safe from any thread.
class Displays {
 public:
  Displays() = default;
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // Replaces every display and window. A display whose pixel space no Mac
  // has is left out, as if never plugged in; Add and every change below
  // refuse to make one with "sim: display %u has a pixel space no Mac has".
  void Reset(std::vector<Display> displays, std::vector<Window> windows);

  // For tests of what capture refuses: with allow, Reset, Add and the
  // changes below also take displays that screen capture cannot serve (any
  // scale above 0, any capture size), still within the pixel-coordinate and
  // mode bounds. Off at start; State::Reset turns it off.
  void AllowUncapturable(bool allow);

  // The active displays in the system's order.
  std::vector<Display> List() const;
  std::optional<Display> Find(uint32_t id) const;
  // The primary display's ID, else the first display's; 0 without displays.
  uint32_t MainID() const;

  // Scripted changes. Each fails with "sim: no display %u" for an unknown ID;
  // Add with "sim: display %u exists" for a taken one.
  base::Error Add(const Display& display);
  base::Error Remove(uint32_t id);
  // New bounds size in points and scale; the mode follows in pixels.
  base::Error Resize(uint32_t id, double width, double height, double scale);
  // A rotation by a quarter turn from the current one swaps the bounds and
  // the mode's width and height.
  base::Error Rotate(uint32_t id, int degrees);
  base::Error Move(uint32_t id, double x, double y);
  base::Error SetMode(uint32_t id, int modeWidth, int modeHeight, double refreshHz);
  base::Error SetMirrored(uint32_t id, bool mirrored);
  base::Error SetPrimary(uint32_t id);
  // Holds the picture still (no new frames) or lets it move again.
  base::Error HoldStill(uint32_t id, bool still);
  // One change of the picture, also while held still.
  base::Error Touch(uint32_t id);
  // The picture of the display tick that holds now (ticks of 1/RefreshHz s
  // on the steady clock, 1/60 s without a rate): the first call in a tick
  // moves the picture once unless the display is held still, later calls in
  // the same tick see the same picture, however many streams ask. Called by
  // the capture streams for each of their frames. Answers the display's
  // content counter, or nothing when the display is gone.
  std::optional<uint64_t> Advance(uint32_t id, std::chrono::steady_clock::time_point now);

  // The start of the display tick after now.
  std::optional<std::chrono::steady_clock::time_point> NextTick(
      uint32_t id, std::chrono::steady_clock::time_point now) const;

  std::vector<Window> Windows() const;
  base::Error AddWindow(const Window& window);  // "sim: window %u exists"
  base::Error RemoveWindow(uint32_t id);        // "sim: no window %u"
  base::Error SetListed(uint32_t id, bool listed);  // "sim: no window %u"

  // Counts a change of what some window shows, so that streams draw a new
  // frame.
  void WindowContentChanged();

  // Counts every change of displays and windows (not of pictures).
  uint64_t Version() const;

 private:
  Display* FindLocked(uint32_t id);
  void ChangedLocked();
  template <class F>
  base::Error Change(uint32_t id, F&& f);

  bool FitsLocked(const Display& d) const;

  mutable std::mutex mu_;
  bool allowUncapturable_ = false;
  std::vector<Display> displays_;
  std::map<uint32_t, int64_t> lastTick_;  // by display: the tick that last moved its picture
  std::vector<Window> windows_;
  uint64_t version_ = 0;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_DISPLAYS_H_
