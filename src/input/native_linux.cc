#include <memory>
#include <mutex>
#include <variant>

#include "input/native.h"
#include "sim/input_events.h"
#include "sim/state.h"

namespace {

constexpr uint64_t kAlphaShift = 0x10000;
constexpr uint16_t kCapsLockKeyCode = 57;
constexpr double kDefaultDoubleClick = 0.5;
constexpr double kMaxDoubleClick = 5;
constexpr double kDefaultPixelsPerLine = 10;

// The process's one injection source, created on first use; null when its
// creation failed, in which case events are created without a source.
const kiv::sim::EventSource* Source() {
  static std::once_flag once;
  static std::unique_ptr<kiv::sim::EventSource> source;
  std::call_once(once, [] {
    source = kiv::sim::CreateEventSource();
    if (source) {
      source->UserData = KIV_IN_EVENT_TAG;
      source->LocalEventsSuppressionInterval = 0;
    }
  });
  return source.get();
}

// Stamps, posts and releases an event that was just created.
int Post(std::unique_ptr<kiv::sim::InputEvent> event, uint64_t flags) {
  if (!event) return -1;
  event->Flags = flags;
  event->SetIntegerField(kiv::sim::kFieldSourceUserData, KIV_IN_EVENT_TAG);
  kiv::sim::PostEvent(*event);
  return 0;
}

int PostKey(uint16_t code, bool down, bool flagsChanged, uint64_t flags) {
  auto event = kiv::sim::CreateKeyboardEvent(Source(), code, down);
  if (event && flagsChanged) event->Type = kiv::sim::kEventFlagsChanged;
  return Post(std::move(event), flags);
}

}  // namespace

extern "C" {

int kiv_in_mouse(int type, int button, int64_t clicks, uint64_t flags, double x, double y) {
  auto event = kiv::sim::CreateMouseEvent(Source(), type, x, y, button);
  if (event && clicks > 0) event->SetIntegerField(kiv::sim::kFieldMouseClickState, clicks);
  return Post(std::move(event), flags);
}

int kiv_in_scroll(int pixels, int32_t vertical, int32_t horizontal, uint64_t flags) {
  auto event =
      kiv::sim::CreateScrollWheelEvent(Source(), pixels != 0, 2, vertical, horizontal, 0);
  if (event && pixels != 0) event->SetIntegerField(kiv::sim::kFieldScrollIsContinuous, 1);
  return Post(std::move(event), flags);
}

int kiv_in_key(uint16_t code, int down, int flags_changed, uint64_t flags) {
  return PostKey(code, down != 0, flags_changed != 0, flags);
}

int kiv_in_text(const uint16_t* units, int count) {
  for (bool down : {true, false}) {
    auto event = kiv::sim::CreateKeyboardEvent(Source(), 0, down);
    if (!event) return -1;
    if (count > 0) event->Units.assign(units, units + count);
    if (Post(std::move(event), 0) != 0) return -1;
  }
  return 0;
}

int kiv_in_caps(void) { return (kiv::sim::HidFlagsState() & kAlphaShift) != 0 ? 1 : 0; }

int kiv_in_set_caps(int on) {
  if (kiv::sim::HidSetCapsLock(on != 0)) return 0;
  // Without the HID system's parameter connection, the caps-lock key itself
  // carries the wanted state in its flags.
  uint64_t flags = on != 0 ? kAlphaShift : 0;
  if (PostKey(kCapsLockKeyCode, true, true, flags) != 0) return -1;
  return PostKey(kCapsLockKeyCode, false, true, flags);
}

void kiv_in_cursor(double* x, double* y) {
  auto event = kiv::sim::CreateEvent(nullptr);
  *x = event ? event->X : 0;
  *y = event ? event->Y : 0;
}

double kiv_in_double_click_interval(void) {
  kiv::sim::PreferenceValue value = kiv::sim::DoubleClickThresholdPreference();
  if (!value || !std::holds_alternative<double>(*value)) return kDefaultDoubleClick;
  double seconds = std::get<double>(*value);
  if (!(seconds > 0) || seconds > kMaxDoubleClick) return kDefaultDoubleClick;
  return seconds;
}

double kiv_in_pixels_per_line(void) {
  const kiv::sim::EventSource* source = Source();
  if (source == nullptr) return kDefaultPixelsPerLine;
  double pixels = kiv::sim::PixelsPerLine(*source);
  return pixels > 0 ? pixels : kDefaultPixelsPerLine;
}

int kiv_in_trusted(void) {
  return kiv::sim::State::Get().permissions().Accessibility() ? 1 : 0;
}

int kiv_in_request(void) {
  kiv::sim::RecordAccessPrompt();
  return kiv_in_trusted();
}

int kiv_in_unlocked(void) {
  auto session = kiv::sim::CurrentSessionDictionary();
  if (!session) return 0;
  bool onConsole = session->OnConsole.value_or(false);
  bool locked = session->ScreenIsLocked.value_or(false);
  return onConsole && !locked ? 1 : 0;
}

}  // extern "C"
