/*
 * Keeps all of the simulated event system's state in one process-wide InputState, and every public
 * function holds one mutex for its whole body. Events come from NewEvent, which first spends the
 * failure knob, and the kind-specific creator then fills them in. PostEvent records them, writes a
 * journal line, and updates the pointer and caps-lock state that CreateEvent and HidFlagsState
 * later read. HidSetCapsLock and the test knobs change that same state, and ResetInputSim replaces
 * all of it with the defaults.
 */
#include "sim/input_events.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "sim/journal.h"

namespace kiv::sim {
namespace {

constexpr uint64_t kAlphaShift = 0x10000;
constexpr uint16_t kCapsLockKeyCode = 57;

// The two creation counters form the failure knob described at CreationAllowed. session starts on
// the console and unlocked.
struct InputState {
  std::vector<InputEvent> posted;
  bool capsLock = false;
  bool hidAvailable = true;
  int hidCalls = 0;
  double cursorX = 0;
  double cursorY = 0;
  double pixelsPerLine = 10;
  PreferenceValue doubleClick;
  std::optional<SessionDictionary> session = SessionDictionary{true, false};
  bool failSource = false;
  int creationsBeforeFailure = 0;
  int failingCreations = 0;
  int prompts = 0;
};

// The "journal" of the KIV_SIM file's "input" member, read once.
const std::string& JournalPath() {
  // Worked out on first use and cached for the life of the process, so later changes to the file
  // are not seen. The path is empty when the "input" member is missing or is not an object.
  static const std::string path = [] {
    std::string read;
    std::optional<base::json::Json> member = SimScriptMember("input");
    if (!member) return std::string();
    base::Result<base::json::Object> script = base::json::Object::From(*member);
    if (!script.ok() || script->Get("journal", &read)) return std::string();
    return read;
  }();
  return path;
}

// Flags print in hex with a 0x prefix, and a keyboard event's text prints only as its unit count.
// A null event drops out of the switch to the last line.
std::string JournalLine(const InputEvent& e) {
  switch (e.Kind) {
    case InputEventKind::kMouse:
      return fmt::format("mouse type={} x={} y={} button={} clicks={} tag={}", e.Type, e.X, e.Y, e.Button,
                         e.ClickState, e.SourceUserData);
    case InputEventKind::kScroll:
      return fmt::format("scroll pixels={} wheel={},{},{} tag={}", e.Pixels ? 1 : 0, e.Wheel1, e.Wheel2, e.Wheel3,
                         e.SourceUserData);
    case InputEventKind::kKeyboard:
      return fmt::format("key type={} code={} down={} flags={:#x} units={} tag={}", e.Type, e.KeyCode,
                         e.Down ? 1 : 0, e.Flags, e.Units.size(), e.SourceUserData);
    case InputEventKind::kNull:
      break;
  }
  return fmt::format("null tag={}", e.SourceUserData);
}

std::mutex& StateMutex() {
  static std::mutex mu;
  return mu;
}

InputState& State() {
  static InputState state;
  return state;
}

// Consumes one creation against the failure knob; true when it may succeed.
bool CreationAllowed() {
  std::lock_guard lock(StateMutex());
  InputState& state = State();
  if (state.failingCreations == 0) return true;
  if (state.creationsBeforeFailure > 0) {
    --state.creationsBeforeFailure;
    return true;
  }
  --state.failingCreations;
  return false;
}

// CreationAllowed takes the mutex and releases it, so NewEvent must not be called with the mutex
// held. Without a source, HasSource stays false and the user data stays 0.
std::unique_ptr<InputEvent> NewEvent(const EventSource* source, InputEventKind kind, int type) {
  if (!CreationAllowed()) return nullptr;
  auto event = std::make_unique<InputEvent>();
  event->Kind = kind;
  event->Type = type;
  if (source != nullptr) {
    event->HasSource = true;
    event->SourceUserData = source->UserData;
  }
  return event;
}

}  // namespace

void InputEvent::SetIntegerField(int field, int64_t value) {
  switch (field) {
    case kFieldMouseClickState:
      ClickState = value;
      break;
    case kFieldSourceUserData:
      SourceUserData = value;
      break;
    case kFieldScrollIsContinuous:
      Continuous = value;
      break;
    default:
      break;
  }
}

std::unique_ptr<EventSource> CreateEventSource() {
  std::lock_guard lock(StateMutex());
  if (State().failSource) return nullptr;
  return std::make_unique<EventSource>();
}

std::unique_ptr<InputEvent> CreateMouseEvent(const EventSource* source, int type, double x,
                                             double y, int button) {
  auto event = NewEvent(source, InputEventKind::kMouse, type);
  if (event) {
    event->X = x;
    event->Y = y;
    event->Button = button;
  }
  return event;
}

// Wheels beyond wheelCount are stored as zero, so a count of 1 drops the wheel2 and wheel3
// arguments.
std::unique_ptr<InputEvent> CreateScrollWheelEvent(const EventSource* source, bool pixels,
                                                   int wheelCount, int32_t wheel1,
                                                   int32_t wheel2, int32_t wheel3) {
  auto event = NewEvent(source, InputEventKind::kScroll, kEventScrollWheel);
  if (event) {
    event->Pixels = pixels;
    event->WheelCount = wheelCount;
    event->Wheel1 = wheel1;
    event->Wheel2 = wheelCount >= 2 ? wheel2 : 0;
    event->Wheel3 = wheelCount >= 3 ? wheel3 : 0;
  }
  return event;
}

std::unique_ptr<InputEvent> CreateKeyboardEvent(const EventSource* source, uint16_t keyCode,
                                                bool down) {
  auto event = NewEvent(source, InputEventKind::kKeyboard, down ? kEventKeyDown : kEventKeyUp);
  if (event) {
    event->KeyCode = keyCode;
    event->Down = down;
  }
  return event;
}

// The lock is taken only after NewEvent returns, since the mutex is not recursive. The location is
// read once, when the event is created, and later pointer moves do not change it.
std::unique_ptr<InputEvent> CreateEvent(const EventSource* source) {
  auto event = NewEvent(source, InputEventKind::kNull, kEventNull);
  if (event) {
    std::lock_guard lock(StateMutex());
    event->X = State().cursorX;
    event->Y = State().cursorY;
  }
  return event;
}

// The event is stored as a copy, and the journal line is written under the lock, so lines from
// this process follow posting order. A flags-changed event for any other key leaves caps lock
// alone.
void PostEvent(const InputEvent& event) {
  std::lock_guard lock(StateMutex());
  InputState& state = State();
  state.posted.push_back(event);
  AppendJournalLine(JournalPath(), JournalLine(event));
  if (event.Kind == InputEventKind::kMouse) {
    state.cursorX = event.X;
    state.cursorY = event.Y;
  }
  if (event.Kind == InputEventKind::kKeyboard && event.Type == kEventFlagsChanged &&
      event.KeyCode == kCapsLockKeyCode) {
    state.capsLock = (event.Flags & kAlphaShift) != 0;
  }
}

uint64_t HidFlagsState() {
  std::lock_guard lock(StateMutex());
  return State().capsLock ? kAlphaShift : 0;
}

// When the HID system is unreachable, neither the state nor the call count changes.
bool HidSetCapsLock(bool on) {
  std::lock_guard lock(StateMutex());
  InputState& state = State();
  if (!state.hidAvailable) return false;
  state.capsLock = on;
  ++state.hidCalls;
  return true;
}

// Every source gets the same value; the argument is not read.
double PixelsPerLine(const EventSource&) {
  std::lock_guard lock(StateMutex());
  return State().pixelsPerLine;
}

PreferenceValue DoubleClickThresholdPreference() {
  std::lock_guard lock(StateMutex());
  return State().doubleClick;
}

std::optional<SessionDictionary> CurrentSessionDictionary() {
  std::lock_guard lock(StateMutex());
  return State().session;
}

void RecordAccessPrompt() {
  std::lock_guard lock(StateMutex());
  ++State().prompts;
}

std::vector<InputEvent> PostedInputEvents() {
  std::lock_guard lock(StateMutex());
  return State().posted;
}

void ClearPostedInputEvents() {
  std::lock_guard lock(StateMutex());
  State().posted.clear();
}

// This also clears the recorded events and the failure knobs. The cached journal path stays.
void ResetInputSim() {
  std::lock_guard lock(StateMutex());
  State() = InputState();
}

// Unlike HidSetCapsLock, this ignores availability and does not count a call.
void SetCapsLockState(bool on) {
  std::lock_guard lock(StateMutex());
  State().capsLock = on;
}

bool CapsLockState() {
  std::lock_guard lock(StateMutex());
  return State().capsLock;
}

void SetHidSystemAvailable(bool available) {
  std::lock_guard lock(StateMutex());
  State().hidAvailable = available;
}

int HidCapsLockCalls() {
  std::lock_guard lock(StateMutex());
  return State().hidCalls;
}

void SetCursorLocation(double x, double y) {
  std::lock_guard lock(StateMutex());
  State().cursorX = x;
  State().cursorY = y;
}

void SetPixelsPerLine(double pixels) {
  std::lock_guard lock(StateMutex());
  State().pixelsPerLine = pixels;
}

void SetDoubleClickThresholdPreference(PreferenceValue value) {
  std::lock_guard lock(StateMutex());
  State().doubleClick = std::move(value);
}

void SetSessionDictionary(std::optional<SessionDictionary> dictionary) {
  std::lock_guard lock(StateMutex());
  State().session = dictionary;
}

void FailEventSourceCreation(bool fail) {
  std::lock_guard lock(StateMutex());
  State().failSource = fail;
}

// Both counters are overwritten, so a count of 0 switches failures off.
void FailEventCreations(int skip, int count) {
  std::lock_guard lock(StateMutex());
  State().creationsBeforeFailure = skip;
  State().failingCreations = count;
}

int AccessPrompts() {
  std::lock_guard lock(StateMutex());
  return State().prompts;
}

}  // namespace kiv::sim
