/*
 * Turns session input messages into key and mouse events injected through one shared backend. An
 * Engine validates a message and builds a batch of key codes, UTF-16 units, normalised pointer
 * positions or lock toggles. Its Hub filters the batch against that controller's holds and
 * hub-wide hold counts, so a key or button held by several controllers is pressed and released
 * once on the backend. The hub commits holds only for the prefix the backend took, and a failed
 * send makes the engine release what it still holds. Locks go hub first, then engine; closed
 * controllers stay registered until their release succeeds.
 */
#include "input/engine.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kiv::input {
namespace {

// This limit counts bytes, not characters: TextBatch compares it with the UTF-8 size.
constexpr size_t kMaxText = 4096;
constexpr uint16_t kCapsLockVK = 20;
constexpr uint16_t kCapsLockScan = 0x3A;
constexpr uint16_t kNumLockVK = 144;
constexpr uint16_t kNumLockScan = 0x45;
constexpr int32_t kAINotch = 120;
constexpr uint32_t kPositionFlags = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;

// The error is allocated once and never freed, so every call returns the same object, and it stays
// valid during static destruction; callers match errors against it with Is.
const base::Error& ErrInvalidVirtualKey() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("input: invalid virtual key"));
  return err;
}

const base::Error& ErrInvalidText() {
  static const base::Error& err = *new base::Error(base::Error::Sentinel("input: invalid text"));
  return err;
}

const base::Error& ErrInvalidPointer() {
  static const base::Error& err = *new base::Error(base::Error::Sentinel("input: invalid pointer"));
  return err;
}

const base::Error& ErrControllerClosed() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("input: controller is closed"));
  return err;
}

// Runs the guard's release function when the handling of a message ends.
class ReleaseOnExit {
 public:
  ReleaseOnExit() = default;
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (fn_) fn_();
  }
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

Event KeyEvent(uint16_t vk, uint16_t scan, uint32_t flags) {
  Event e;
  e.VK = vk;
  e.Scan = scan;
  e.Flags = flags;
  return e;
}

Event ButtonEvent(PointerButton button, bool down) {
  Event e;
  e.Mouse = true;
  e.Flags = down ? ButtonDownFlag(button) : ButtonUpFlag(button);
  e.Data = ButtonData(button);
  return e;
}

// The signed delta is sign-extended before it is stored unsigned, so -120 becomes 0xFFFFFF88 in
// Data.
Event WheelEvent(uint32_t flag, int16_t delta) {
  Event e;
  e.Mouse = true;
  e.Flags = flag;
  e.Data = static_cast<uint32_t>(static_cast<int32_t>(delta));
  return e;
}

base::Result<std::vector<Event>> KeyBatch(const proto::Key& msg) {
  // Only virtual keys 7 through 254 inclusive are accepted; 6 and 255 are refused before anything
  // is built.
  if (msg.VirtualKey < 7 || msg.VirtualKey > 254) return ErrInvalidVirtualKey();
  uint32_t flags = (msg.Down ? 0 : kKeyUp) | (msg.Extended ? kKeyExtended : 0);
  return std::vector<Event>{KeyEvent(msg.VirtualKey, msg.ScanCode, flags)};
}

// Each UTF-16 unit is typed as a press and a release, with virtual key 0 and the unit in the scan
// field.
void AppendUnit(std::vector<Event>& batch, uint16_t unit) {
  batch.push_back(KeyEvent(0, unit, kKeyUnicode));
  batch.push_back(KeyEvent(0, unit, kKeyUnicode | kKeyUp));
}

base::Result<std::vector<Event>> TextBatch(const proto::Text& msg) {
  std::string_view text = msg.Value;
  // An empty string passes both checks and yields an empty batch, which the hub never sends to the
  // backend.
  if (text.size() > kMaxText || !base::utf8::Valid(text)) return ErrInvalidText();
  std::vector<Event> batch;
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    text.remove_prefix(d.size);
    // Runes above the basic plane become a surrogate pair: for U+1F600, r is 0xF600, giving 0xD83D
    // and then 0xDE00.
    if (d.rune > 0xFFFF) {
      char32_t r = d.rune - 0x10000;
      AppendUnit(batch, static_cast<uint16_t>(0xD800 + (r >> 10)));
      AppendUnit(batch, static_cast<uint16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      AppendUnit(batch, static_cast<uint16_t>(d.rune));
    }
  }
  return batch;
}

PointerButton ButtonOf(const proto::Pointer& msg) { return static_cast<PointerButton>(msg.Button); }

// Move must carry no button, and press and release need a button from 1 to kMaxButton; any other
// action value is refused.
bool ValidPointer(const proto::Pointer& msg) {
  PointerButton button = ButtonOf(msg);
  switch (msg.Action) {
    case proto::PointerAction::Move:
      return button == 0;
    case proto::PointerAction::Press:
    case proto::PointerAction::Release:
      return button >= 1 && button <= kMaxButton;
  }
  return false;
}

// Correct only for a non-negative a and a positive b, which Normalize ensures before calling it.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

// The pixel's share of the 0..65536 range spans the integers lo..hi-1, and the middle of that span
// is returned. For value 0 on 1920 pixels, lo is 0 and hi is ceil(65536/1920) = 35, giving 17;
// with one pixel the result is 32767. The 64-bit products keep p * 65536 from overflowing.
base::Result<int32_t> Normalize(int32_t value, int32_t origin, int32_t extent) {
  if (extent < 1 || extent > 65536) {
    return base::Error("input: invalid virtual desktop extent");
  }
  int64_t p = static_cast<int64_t>(value) - origin;
  if (p < 0 || p >= extent) return base::Error("input: position outside virtual desktop");
  int64_t lo = CeilDiv(p * 65536, extent);
  int64_t hi = CeilDiv((p + 1) * 65536, extent);
  return static_cast<int32_t>((lo + hi - 1) / 2);
}

// Values are not checked here; positionLocked refuses a width or height below 1.
void Engine::SetArea(int32_t left, int32_t top, int32_t width, int32_t height) {
  std::lock_guard lock(mu_);
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
}

base::Error Engine::Handle(const proto::Message& msg) { return HandleGuarded(msg, nullptr); }

base::Error Engine::HandleGuarded(const proto::Message& msg, const Guard& guard) {
  // Releases of closed controllers are retried first. If any still fails, its error is returned
  // and this message is neither guarded nor handled.
  std::lock_guard hubLock(hub_.mu_);
  KIV_RETURN_IF_ERROR(hub_.retryClosedLocked());
  std::lock_guard lock(mu_);
  // Once Close ran, every later message is refused, even while the controller's release is still
  // pending in the hub.
  if (closed_) return ErrControllerClosed();
  // Declared after the locks so that it runs before they are given up.
  ReleaseOnExit release;
  if (guard) {
    // A guard error refuses the message before anything is built or sent.
    KIV_ASSIGN_OR_RETURN(auto fn, guard());
    release.Set(std::move(fn));
  }
  // InputReset sends no events of its own, only the releases of what this controller holds.
  if (msg.As<proto::InputReset>() != nullptr) return releaseLocked();
  KIV_ASSIGN_OR_RETURN(std::vector<Event> batch, buildLocked(msg));
  base::Error err = hub_.sendLocked(*this, batch);
  // A failed send may have committed part of the batch, so everything the controller still holds
  // is released and both errors are joined.
  if (!err) return {};
  return base::Error::Join({err, releaseLocked()});
}

base::Result<std::vector<Event>> Engine::buildLocked(const proto::Message& msg) {
  if (const auto* key = msg.As<proto::Key>()) return KeyBatch(*key);
  if (const auto* text = msg.As<proto::Text>()) return TextBatch(*text);
  if (const auto* pointer = msg.As<proto::Pointer>()) return pointerLocked(*pointer);
  if (const auto* wheel = msg.As<proto::Wheel>()) return wheelLocked(*wheel);
  if (const auto* locks = msg.As<proto::LockState>()) return locksLocked(*locks);
  return base::Error(fmt::format("input: unsupported message {}", proto::MsgTypeName(msg.Type())));
}

// Validation comes before the position lookup, so a malformed message is refused even when no area
// is set.
base::Result<std::vector<Event>> Engine::pointerLocked(const proto::Pointer& msg) {
  if (!ValidPointer(msg)) return ErrInvalidPointer();
  std::vector<Event> batch;
  base::Result<Event> position = positionLocked(msg.X, msg.Y);
  // When the position is known, the move goes first, so the press or release lands at that spot.
  if (position.ok()) {
    batch.push_back(*position);
  } else if (msg.Action != proto::PointerAction::Release) {
    // A release must still reach the Mac, or the button would stay down.
    return position.error();
  }
  if (msg.Action != proto::PointerAction::Move) {
    batch.push_back(ButtonEvent(ButtonOf(msg), msg.Action == proto::PointerAction::Press));
  }
  return batch;
}

// A wheel always needs a position, and one with both deltas zero still sends the move; the
// vertical event is appended before the horizontal.
base::Result<std::vector<Event>> Engine::wheelLocked(const proto::Wheel& msg) {
  KIV_ASSIGN_OR_RETURN(Event position, positionLocked(msg.X, msg.Y));
  std::vector<Event> batch{position};
  if (msg.DeltaY != 0) batch.push_back(WheelEvent(kMouseWheel, msg.DeltaY));
  if (msg.DeltaX != 0) batch.push_back(WheelEvent(kMouseHWheel, msg.DeltaX));
  return batch;
}

// Compares the requested states with the backend's current ones and toggles only those that
// differ, each with a press and a release; Num Lock carries the extended flag.
base::Result<std::vector<Event>> Engine::locksLocked(const proto::LockState& msg) {
  KIV_ASSIGN_OR_RETURN(LockStates current, backend_.Locks());
  std::vector<Event> batch;
  if (msg.CapsLock != current.CapsLock) {
    batch.push_back(KeyEvent(kCapsLockVK, kCapsLockScan, 0));
    batch.push_back(KeyEvent(kCapsLockVK, kCapsLockScan, kKeyUp));
  }
  if (msg.NumLock != current.NumLock) {
    batch.push_back(KeyEvent(kNumLockVK, kNumLockScan, kKeyExtended));
    batch.push_back(KeyEvent(kNumLockVK, kNumLockScan, kKeyExtended | kKeyUp));
  }
  return batch;
}

// Off-area values are clamped to the area's edges, shifted by its origin into desktop pixels and
// normalised against the backend's desktop. For example, x = -5 on a 1920-wide area at 0 becomes 0
// and normalises to 17.
base::Result<Event> Engine::positionLocked(int32_t x, int32_t y) {
  if (width_ < 1 || height_ < 1) return ErrCaptureNotReady();
  KIV_ASSIGN_OR_RETURN(Desktop desktop, backend_.Desktop());
  int64_t px = std::clamp<int64_t>(x, 0, width_ - 1) + left_;
  int64_t py = std::clamp<int64_t>(y, 0, height_ - 1) + top_;
  KIV_ASSIGN_OR_RETURN(int32_t nx, Normalize(static_cast<int32_t>(px), desktop.X, desktop.Width));
  KIV_ASSIGN_OR_RETURN(int32_t ny,
                       Normalize(static_cast<int32_t>(py), desktop.Y, desktop.Height));
  Event e;
  e.Mouse = true;
  e.Flags = kPositionFlags;
  e.X = nx;
  e.Y = ny;
  return e;
}

// Buttons are released first in ascending order, then keys in keyID order, and an empty hold set
// sends nothing. sendLocked updates keys_ and buttons_ from what the backend took.
base::Error Engine::releaseLocked() {
  std::vector<Event> batch;
  for (PointerButton b = 1; b <= kMaxButton; ++b) {
    if ((buttons_ & (1u << (b - 1))) != 0) batch.push_back(ButtonEvent(b, false));
  }
  for (const keyID& key : keys_) batch.push_back(KeyEvent(key.vk, key.scan, key.flags | kKeyUp));
  if (batch.empty()) return {};
  return hub_.sendLocked(*this, batch);
}

base::Error Engine::Reset() {
  std::lock_guard hubLock(hub_.mu_);
  std::lock_guard lock(mu_);
  return releaseLocked();
}

// closed_ is set before the release, so a failed release still leaves the controller refusing
// messages; the hub then keeps it for retryClosedLocked and Hub::Reset.
base::Error Engine::Close() {
  std::lock_guard hubLock(hub_.mu_);
  std::lock_guard lock(mu_);
  closed_ = true;
  base::Error err = releaseLocked();
  if (!err) {
    std::erase_if(hub_.controllers_, [this](const auto& c) { return c.get() == this; });
  }
  return err;
}

base::Error sendAIMouse(const AIMouse& mouse, const SendFunc& send) {
  // The comparisons are unsigned, so a zero width or height refuses every position.
  if (mouse.X >= mouse.NativeWidth || mouse.Y >= mouse.NativeHeight) {
    return base::Error("Coordinates are outside the picture.");
  }
  auto x = static_cast<int32_t>(mouse.X);
  auto y = static_cast<int32_t>(mouse.Y);
  // Each step is 120 wheel units, so 2 steps up gives DeltaY 240; an unknown direction still sends
  // a Wheel with both deltas zero.
  if (mouse.Operation == "scroll") {
    auto notches = static_cast<int16_t>(kAINotch * static_cast<int32_t>(mouse.Steps));
    proto::Wheel wheel;
    wheel.X = x;
    wheel.Y = y;
    if (mouse.Direction == "up") wheel.DeltaY = notches;
    if (mouse.Direction == "down") wheel.DeltaY = static_cast<int16_t>(-notches);
    if (mouse.Direction == "left") wheel.DeltaX = static_cast<int16_t>(-notches);
    if (mouse.Direction == "right") wheel.DeltaX = notches;
    return send(wheel);
  }
  // Any button name other than right or middle, the empty one included, means left.
  proto::PointerButton button = proto::PointerButton::Left;
  if (mouse.Button == "right") button = proto::PointerButton::Right;
  if (mouse.Button == "middle") button = proto::PointerButton::Middle;
  proto::Pointer press;
  press.Action = proto::PointerAction::Press;
  press.Button = button;
  press.X = x;
  press.Y = y;
  // A failed press returns at once, so no release follows it.
  KIV_RETURN_IF_ERROR(send(press));
  proto::Pointer release = press;
  release.Action = proto::PointerAction::Release;
  return send(release);
}

std::unique_ptr<Hub> NewHub(Backend& backend) { return std::make_unique<Hub>(backend); }

std::shared_ptr<Engine> Hub::Controller() {
  // The constructor is private to Engine with Hub as friend, so make_shared cannot reach it.
  std::shared_ptr<Engine> engine(new Engine(*this, backend_));
  std::lock_guard lock(mu_);
  controllers_.insert(engine);
  return engine;
}

// Each engine's mutex is taken under the hub's, keeping the hub-then-engine order; open
// controllers stay registered whatever their result.
base::Error Hub::Reset() {
  std::lock_guard lock(mu_);
  std::vector<base::Error> errors;
  for (auto it = controllers_.begin(); it != controllers_.end();) {
    Engine& engine = **it;
    std::lock_guard engineLock(engine.mu_);
    base::Error err = engine.releaseLocked();
    errors.push_back(err);
    if (!err && engine.closed_) {
      it = controllers_.erase(it);
    } else {
      ++it;
    }
  }
  return base::Error::Join(errors);
}

// Called with the hub's mutex held. Only closed controllers are retried, and each stays registered
// while its release keeps failing.
base::Error Hub::retryClosedLocked() {
  std::vector<base::Error> errors;
  for (auto it = controllers_.begin(); it != controllers_.end();) {
    Engine& engine = **it;
    if (!engine.closed_) {
      ++it;
      continue;
    }
    base::Error err;
    {
      std::lock_guard engineLock(engine.mu_);
      err = engine.releaseLocked();
    }
    if (err) {
      errors.push_back(err);
      ++it;
    } else {
      it = controllers_.erase(it);
    }
  }
  return base::Error::Join(errors);
}

// Returns whether the event should reach the backend, updating the holder's set and the shared
// counts. A key is identified by virtual key and flags without the up bit, and by scan only for VK
// 0 or Unicode events. So one key with different scan codes counts once, while its extended and
// plain variants differ. Events without a button pass untouched.
bool Hub::transition(const Event& event, HoldSet& holder, HoldCounts& counts) {
  holdID id;
  bool press;
  if (!event.Mouse) {
    id.key.vk = event.VK;
    id.key.scan = event.VK != 0 && (event.Flags & kKeyUnicode) == 0 ? 0 : event.Scan;
    id.key.flags = event.Flags & ~kKeyUp;
    press = (event.Flags & kKeyUp) == 0;
  } else {
    ButtonTransition t = EventButton(event);
    if (t.button == 0) return true;
    id.button = t.button;
    press = t.down;
  }
  if (press) {
    // Repeating a held key passes, as auto-repeat, while repeating a held button is dropped; a new
    // hold passes only when no other holder already has it.
    if (holder.contains(id)) return !event.Mouse;
    holder.insert(id);
    return ++counts[id] == 1;
  }
  // A release by a holder that does not hold the thing is dropped; otherwise it passes only when
  // the last holder lets go.
  if (!holder.contains(id)) return false;
  holder.erase(id);
  auto it = counts.find(id);
  if (it == counts.end() || --it->second > 0) return false;
  counts.erase(it);
  return true;
}

Hub::HoldSet Hub::holdsOf(const Engine& engine) {
  HoldSet holds;
  for (const Engine::keyID& key : engine.keys_) holds.insert(holdID{key, 0});
  for (PointerButton b = 1; b <= kMaxButton; ++b) {
    if ((engine.buttons_ & (1u << (b - 1))) != 0) holds.insert(holdID{{}, b});
  }
  return holds;
}

// Works in two passes. The first runs every event through copies of the engine's holds and the
// hub's counts to pick the events to send and their places in the batch. After the backend reports
// how many it took, the second replays the batch on the real counts, up to the first accepted
// event it did not take, so holds change only for that prefix, swallowed events included. For
// example, "ab" gives four accepted events; if three go in, k is 3 and 'b' stays held.
base::Error Hub::sendLocked(Engine& engine, const std::vector<Event>& batch) {
  HoldSet own = holdsOf(engine);
  HoldCounts shared = held_;
  std::vector<Event> accepted;
  std::vector<size_t> places;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (transition(batch[i], own, shared)) {
      accepted.push_back(batch[i]);
      places.push_back(i);
    }
  }
  SendResult sent;
  // A batch whose events were all swallowed never reaches the backend.
  if (!accepted.empty()) sent = backend_.Send(accepted);
  int count = static_cast<int>(accepted.size());
  // A count outside 0..count returns before the replay, so every hold stays as it was.
  if (sent.Count < 0 || sent.Count > count) {
    return base::Error("input: invalid SendInput result");
  }
  size_t k = sent.Count < count ? places[static_cast<size_t>(sent.Count)] : batch.size();
  own = holdsOf(engine);
  for (size_t i = 0; i < k; ++i) transition(batch[i], own, held_);
  // The engine's holds are rebuilt from the replayed set, the only place where they change.
  engine.keys_.clear();
  engine.buttons_ = 0;
  for (const holdID& hold : own) {
    if (hold.button == 0) {
      engine.keys_.insert(hold.key);
    } else {
      engine.buttons_ |= static_cast<uint8_t>(1u << (hold.button - 1));
    }
  }
  // A full injection may still carry the backend's error. A short one is joined with
  // ErrIncompleteInjection, so both stay matchable, under a text naming the taken and accepted
  // counts.
  if (sent.Count == count) return sent.Err;
  base::Error cause = base::Error::Join({sent.Err, ErrIncompleteInjection()});
  return base::Error::WrapText(cause, fmt::format("SendInput inserted {}/{} shared events: {}",
                                                  sent.Count, count, cause.Text()));
}

}  // namespace kiv::input
