#ifndef KIV_INPUT_EVENT_H_
#define KIV_INPUT_EVENT_H_

#include <stdint.h>

#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kiv::input {

// One input event inside the agent, shaped like a SendInput record: a
// keyboard event (virtual key, scan code or UTF-16 unit) or a mouse event
// (normalised absolute position, wheel delta or X-button number).
struct Event {
  bool Mouse = false;
  uint16_t VK = 0;
  uint16_t Scan = 0;
  uint32_t Flags = 0;
  int32_t X = 0;
  int32_t Y = 0;
  uint32_t Data = 0;

  bool operator==(const Event&) const = default;
};

// Keyboard flag bits.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;

// Mouse flag bits.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseXDown = 0x0080;
inline constexpr uint32_t kMouseXUp = 0x0100;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

// Pointer buttons, numbered as viewers number them: 1 left, 2 right,
// 3 middle, 4 and 5 the two X buttons.
using PointerButton = uint8_t;
inline constexpr PointerButton kMaxButton = 5;

// The down and up flags of a button (1..5), and the Data value that names it
// (1 or 2 for the X buttons, else 0).
uint32_t ButtonDownFlag(PointerButton button);
uint32_t ButtonUpFlag(PointerButton button);
uint32_t ButtonData(PointerButton button);

// The button a mouse event presses (down true) or releases: the first of
// 1..5 whose down flag, tested before its up flag, the event carries; X
// buttons only with their Data. 0 when the event names no button.
struct ButtonTransition {
  PointerButton button = 0;
  bool down = false;
};
ButtonTransition EventButton(const Event& event);

// The backend's desktop rectangle in pixels.
struct Desktop {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

// The caps-lock and num-lock states a backend reports.
struct LockStates {
  bool CapsLock = false;
  bool NumLock = false;
};

// The number of events a backend injected, counted from the front of the
// batch, and the error that stopped it (none when all went in).
struct SendResult {
  int Count = 0;
  base::Error Err;
};

// An input backend: the thing that injects events into the system. Calls come
// with the hub's and the controller's mutexes held; a backend serialises its
// own state.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<input::Desktop> Desktop() = 0;
  virtual base::Result<LockStates> Locks() = 0;
  virtual SendResult Send(const std::vector<Event>& events) = 0;
};

}  // namespace kiv::input

#endif  // KIV_INPUT_EVENT_H_
