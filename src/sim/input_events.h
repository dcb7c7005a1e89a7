#ifndef KIV_SIM_INPUT_EVENTS_H_
#define KIV_SIM_INPUT_EVENTS_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The simulated Mac's event system: event sources, system input events that
// are created, filled and posted, the caps-lock state of the HID system, the
// pointer location, the input preferences and the console session. Posted
// events are recorded so that tests can read exactly what reached the "Mac".
//
// Every function is safe from any thread. Knobs set by tests hold until
// ResetInputSim restores the defaults: no events recorded, caps lock off, the
// HID system reachable, pointer at (0, 0), 10 pixels per line, no
// double-click preference, the session on the console and unlocked.
namespace kiv::sim {

// What kind of event creation made an event.
enum class InputEventKind { kNull, kMouse, kScroll, kKeyboard };

// Event types of the simulated event system, numbered as the Mac numbers them.
inline constexpr int kEventNull = 0;
inline constexpr int kEventKeyDown = 10;
inline constexpr int kEventKeyUp = 11;
inline constexpr int kEventFlagsChanged = 12;
inline constexpr int kEventScrollWheel = 22;

// Integer fields that can be set on an event by number.
inline constexpr int kFieldMouseClickState = 1;
inline constexpr int kFieldSourceUserData = 42;
inline constexpr int kFieldScrollIsContinuous = 88;

// An event source in the HID-system state. Its user data is stamped into the
// events created from it.
struct EventSource {
  int64_t UserData = 0;
  double LocalEventsSuppressionInterval = 0.25;
};

// One system input event: created by the Create functions, changed by the
// caller and then posted. Fields that a kind does not use stay at zero.
struct InputEvent {
  InputEventKind Kind = InputEventKind::kNull;
  int Type = kEventNull;
  uint64_t Flags = 0;
  double X = 0;  // location in global points
  double Y = 0;
  int Button = 0;          // mouse button number (left 0, right 1, other 2..)
  int64_t ClickState = 0;  // mouse click-state field
  bool Pixels = false;     // scroll unit: pixels (true) or lines
  int WheelCount = 0;
  int32_t Wheel1 = 0;  // vertical
  int32_t Wheel2 = 0;  // horizontal
  int32_t Wheel3 = 0;
  int64_t Continuous = 0;  // scroll continuous field
  uint16_t KeyCode = 0;
  bool Down = false;
  std::vector<uint16_t> Units;  // Unicode string of a keyboard event
  bool HasSource = false;
  int64_t SourceUserData = 0;  // source user-data field

  // Sets one of the integer fields above by its number; unknown numbers are
  // ignored, as the system ignores fields an event does not have.
  void SetIntegerField(int field, int64_t value);
};

// A new HID-system event source, or null while source creation is made to
// fail.
std::unique_ptr<EventSource> CreateEventSource();

// Event creation. Each returns null while creation is made to fail
// (FailEventCreations). A source, when given, stamps its user data.
std::unique_ptr<InputEvent> CreateMouseEvent(const EventSource* source, int type, double x,
                                             double y, int button);
std::unique_ptr<InputEvent> CreateScrollWheelEvent(const EventSource* source, bool pixels,
                                                   int wheelCount, int32_t wheel1,
                                                   int32_t wheel2, int32_t wheel3);
std::unique_ptr<InputEvent> CreateKeyboardEvent(const EventSource* source, uint16_t keyCode,
                                                bool down);
// A null event located at the pointer, as the system gives for a location query.
std::unique_ptr<InputEvent> CreateEvent(const EventSource* source);

// Posts an event at the HID tap: it is recorded, a mouse event moves the
// pointer to its location, and a flags-changed event of the caps-lock key
// (code 57) sets caps lock from the alpha-shift bit of its flags. With
// "input": {"journal": PATH} in the KIV_SIM file it is also appended to PATH
// as one line, for a test in another process:
//   mouse type=T x=X y=Y button=B clicks=C tag=U
//   scroll pixels=0|1 wheel=W1,W2,W3 tag=U
//   key type=T code=K down=0|1 flags=0xF units=N tag=U
void PostEvent(const InputEvent& event);

// The HID system's modifier flags: alpha shift (0x10000) while caps lock is on.
uint64_t HidFlagsState();

// Sets the caps-lock modifier lock through the HID system's parameter
// connection; false when the HID system cannot be reached.
bool HidSetCapsLock(bool on);

// The source's pixels per scroll line.
double PixelsPerLine(const EventSource& source);

// The value of the mouse's double-click threshold preference: absent, a
// number, or a value of another type (a text).
using PreferenceValue = std::optional<std::variant<double, std::string>>;
PreferenceValue DoubleClickThresholdPreference();

// The console session as the session dictionary describes it. A member that
// is absent or not a boolean is nullopt.
struct SessionDictionary {
  std::optional<bool> OnConsole;
  std::optional<bool> ScreenIsLocked;
};
std::optional<SessionDictionary> CurrentSessionDictionary();

// Counts the system's prompts for event-posting and Accessibility access.
void RecordAccessPrompt();

// Test access: the recorded events in posting order, and their removal.
std::vector<InputEvent> PostedInputEvents();
void ClearPostedInputEvents();

// Test knobs.
void ResetInputSim();
void SetCapsLockState(bool on);
bool CapsLockState();
void SetHidSystemAvailable(bool available);
int HidCapsLockCalls();  // successful modifier-lock settings so far
void SetCursorLocation(double x, double y);
void SetPixelsPerLine(double pixels);
void SetDoubleClickThresholdPreference(PreferenceValue value);
void SetSessionDictionary(std::optional<SessionDictionary> dictionary);
void FailEventSourceCreation(bool fail);
// After `skip` more successful event creations, the next `count` fail.
void FailEventCreations(int skip, int count);
int AccessPrompts();

}  // namespace kiv::sim

#endif  // KIV_SIM_INPUT_EVENTS_H_
