#ifndef KIV_INPUT_MAC_BACKEND_H_
#define KIV_INPUT_MAC_BACKEND_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "input/errors.h"
#include "input/event.h"

namespace kiv::input {

// What the backend posts through: system key, mouse, scroll and text events
// and the queries it needs. Calls come serialised by the backend's mutex.
class macPoster {
 public:
  virtual ~macPoster() = default;
  // The system's caps-lock state.
  virtual bool CapsLock() = 0;
  struct Point {
    double X = 0;
    double Y = 0;
  };
  // The pointer's location in global points.
  virtual Point Cursor() = 0;
  virtual base::Duration DoubleClickInterval() = 0;
  // A key event for a Mac key code; flagsChanged posts it as a modifier event.
  virtual base::Error Key(uint16_t code, bool down, bool flagsChanged, uint64_t flags) = 0;
  // A mouse event of a system event type at a point; clicks 0 sets no count.
  virtual base::Error Mouse(int type, double x, double y, int button, int64_t clicks,
                            uint64_t flags) = 0;
  virtual double PixelsPerLine() = 0;
  // A scroll event in pixels (true) or lines.
  virtual base::Error Scroll(bool pixels, int32_t vertical, int32_t horizontal,
                             uint64_t flags) = 0;
  virtual base::Error SetCapsLock(bool on) = 0;
  // Types a run of UTF-16 code units; no units post nothing.
  virtual base::Error Text(const std::vector<uint16_t>& units) = 0;
  // Whether the process may post events.
  virtual bool Trusted() = 0;
};

// The poster over the native input layer.
std::unique_ptr<macPoster> NewNativePoster();

// The input backend of the Mac: turns SendInput-shaped events into system
// events in points of the captured display, with click counting, modifier
// flags, caps lock as a lock state, line or pixel scrolling and typed text.
// Its pointer, modifier, caps-lock and scroll state carries over from batch to
// batch and from viewer to viewer. Every operation takes the backend's own
// mutex, so any task may call it.
class MacBackend : public Backend {
 public:
  // A backend over the given poster and clock (which must outlive it);
  // trusted starts from the poster's answer.
  MacBackend(std::unique_ptr<macPoster> post, base::Clock& clock);
  MacBackend(const MacBackend&) = delete;
  MacBackend& operator=(const MacBackend&) = delete;

  // The pixel size, origin in points and pixels per point of the captured
  // display; a scale of 0 or below counts as 1.
  void SetDisplay(int32_t width, int32_t height, double left, double top, double scale);

  // X 0, Y 0 and the captured size; ErrCaptureNotReady while there is none.
  base::Result<input::Desktop> Desktop() override;

  // Caps lock as the backend knows it; num lock is never reported on.
  base::Result<LockStates> Locks() override;

  // Posts the batch in order and stops at the first failure, answering how
  // many events went in before it.
  SendResult Send(const std::vector<Event>& events) override;

  // Accessibility as last known. setTrusted is for the permission gate only.
  bool Trusted();
  void setTrusted(bool trusted);

  // The function told once, for the backend's whole life, of each virtual key
  // that has no Mac key code. May be empty.
  void SetUnmapped(std::function<void(uint16_t)> unmapped);

 private:
  struct pressID {
    uint16_t vk;
    bool extended;
    auto operator<=>(const pressID&) const = default;
  };

  base::Error mouseStep(const Event& event, bool moveBefore);
  base::Error moveStep(const Event& event);
  base::Error buttonStep(PointerButton button, bool down, bool moveBefore);
  base::Error scrollStep(int32_t v, int32_t h);
  base::Error keyStep(const Event& event);
  base::Error capsStep(bool press);
  base::Error textStep(const std::vector<uint16_t>& units);
  bool capsOn();
  uint64_t currentFlags();
  uint64_t flagsWith(uint16_t code, bool down);

  std::mutex mu_;
  std::unique_ptr<macPoster> post_;
  base::Clock& clock_;
  double left_ = 0;
  double top_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  double scale_ = 1;
  bool trusted_ = false;
  bool havePos_ = false;
  double x_ = 0;
  double y_ = 0;
  uint8_t buttons_ = 0;
  int64_t clicks_ = 0;
  PointerButton lastDown_ = 0;
  base::TimePoint lastDownAt_{};
  double lastX_ = 0;
  double lastY_ = 0;
  std::set<uint16_t> modifiers_;
  std::map<pressID, uint16_t> pressed_;
  bool capsHeld_ = false;
  bool capsSet_ = false;
  std::optional<base::TimePoint> capsSetAt_;
  double scrollX_ = 0;
  double scrollY_ = 0;
  std::function<void(uint16_t)> unmapped_;
  std::set<uint16_t> reported_;
};

// The agent's backend: the native poster and the steady clock.
std::unique_ptr<MacBackend> NewMacBackend();

}  // namespace kiv::input

#endif  // KIV_INPUT_MAC_BACKEND_H_
