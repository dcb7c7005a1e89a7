#include "input/mac_backend.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "input/keys.h"
#include "input/native.h"

namespace kiv::input {
namespace {

constexpr uint64_t kAlphaShiftFlag = 0x10000;
constexpr uint16_t kCapsLockVK = 20;
constexpr auto kCapsMemory = std::chrono::milliseconds(500);
constexpr double kClickSlop = 4;
constexpr int32_t kWheelNotch = 120;
constexpr size_t kTextChunk = 20;

// System mouse event types.
constexpr int kLeftDown = 1;
constexpr int kLeftUp = 2;
constexpr int kRightDown = 3;
constexpr int kRightUp = 4;
constexpr int kMoved = 5;
constexpr int kLeftDragged = 6;
constexpr int kRightDragged = 7;
constexpr int kOtherDown = 25;
constexpr int kOtherUp = 26;
constexpr int kOtherDragged = 27;

base::Error Posted(int result) { return result == 0 ? base::Error() : ErrEventNotCreated(); }

class nativePoster : public macPoster {
 public:
  bool CapsLock() override { return kiv_in_caps() != 0; }

  Point Cursor() override {
    Point p;
    kiv_in_cursor(&p.X, &p.Y);
    return p;
  }

  base::Duration DoubleClickInterval() override {
    return std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(kiv_in_double_click_interval()));
  }

  base::Error Key(uint16_t code, bool down, bool flagsChanged, uint64_t flags) override {
    return Posted(kiv_in_key(code, down ? 1 : 0, flagsChanged ? 1 : 0, flags));
  }

  base::Error Mouse(int type, double x, double y, int button, int64_t clicks,
                    uint64_t flags) override {
    return Posted(kiv_in_mouse(type, button, clicks, flags, x, y));
  }

  double PixelsPerLine() override { return kiv_in_pixels_per_line(); }

  base::Error Scroll(bool pixels, int32_t vertical, int32_t horizontal,
                     uint64_t flags) override {
    return Posted(kiv_in_scroll(pixels ? 1 : 0, vertical, horizontal, flags));
  }

  base::Error SetCapsLock(bool on) override { return Posted(kiv_in_set_caps(on ? 1 : 0)); }

  base::Error Text(const std::vector<uint16_t>& units) override {
    if (units.empty()) return {};
    return Posted(kiv_in_text(units.data(), static_cast<int>(units.size())));
  }

  bool Trusted() override { return kiv_in_trusted() != 0; }
};

int64_t PixelOf(int32_t normalised, int32_t extent) {
  int64_t p = static_cast<int64_t>(extent) * normalised / 65536;
  return std::clamp<int64_t>(p, 0, extent - 1);
}

}  // namespace

std::unique_ptr<macPoster> NewNativePoster() { return std::make_unique<nativePoster>(); }

std::unique_ptr<MacBackend> NewMacBackend() {
  return std::make_unique<MacBackend>(NewNativePoster(), base::SystemClock());
}

MacBackend::MacBackend(std::unique_ptr<macPoster> post, base::Clock& clock)
    : post_(std::move(post)), clock_(clock) {
  trusted_ = post_->Trusted();
}

void MacBackend::SetDisplay(int32_t width, int32_t height, double left, double top,
                            double scale) {
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
  left_ = left;
  top_ = top;
  scale_ = scale > 0 ? scale : 1;
}

base::Result<Desktop> MacBackend::Desktop() {
  std::lock_guard lock(mu_);
  if (width_ < 1 || height_ < 1) return ErrCaptureNotReady();
  return input::Desktop{0, 0, width_, height_};
}

base::Result<LockStates> MacBackend::Locks() {
  std::lock_guard lock(mu_);
  return LockStates{capsOn(), false};
}

bool MacBackend::Trusted() {
  std::lock_guard lock(mu_);
  return trusted_;
}

void MacBackend::setTrusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}

void MacBackend::SetUnmapped(std::function<void(uint16_t)> unmapped) {
  std::lock_guard lock(mu_);
  unmapped_ = std::move(unmapped);
}

SendResult MacBackend::Send(const std::vector<Event>& events) {
  std::lock_guard lock(mu_);
  if (events.empty()) return {};
  if (!trusted_) return {0, ErrAccessibilityMissing()};
  bool moveBefore = false;
  size_t i = 0;
  while (i < events.size()) {
    const Event& event = events[i];
    if (event.Mouse) {
      if (auto err = mouseStep(event, moveBefore)) return {static_cast<int>(i), err};
      moveBefore = (event.Flags & kMouseMove) != 0;
      ++i;
      continue;
    }
    if ((event.Flags & kKeyUnicode) != 0) {
      std::vector<uint16_t> units;
      size_t end = i;
      for (; end < events.size() && !events[end].Mouse &&
             (events[end].Flags & kKeyUnicode) != 0;
           ++end) {
        if ((events[end].Flags & kKeyUp) == 0) units.push_back(events[end].Scan);
      }
      if (auto err = textStep(units)) return {static_cast<int>(i), err};
      i = end;
      continue;
    }
    if (auto err = keyStep(event)) return {static_cast<int>(i), err};
    moveBefore = false;
    ++i;
  }
  return {static_cast<int>(events.size()), {}};
}

base::Error MacBackend::mouseStep(const Event& event, bool moveBefore) {
  if ((event.Flags & kMouseMove) != 0) KIV_RETURN_IF_ERROR(moveStep(event));
  if ((event.Flags & kMouseWheel) != 0) {
    return scrollStep(static_cast<int32_t>(event.Data), 0);
  }
  if ((event.Flags & kMouseHWheel) != 0) {
    return scrollStep(0, static_cast<int32_t>(event.Data));
  }
  ButtonTransition transition = EventButton(event);
  if (transition.button == 0) return {};
  return buttonStep(transition.button, transition.down, moveBefore);
}

base::Error MacBackend::moveStep(const Event& event) {
  if (width_ < 1 || height_ < 1) return ErrCaptureNotReady();
  double x = left_ + (static_cast<double>(PixelOf(event.X, width_)) + 0.5) / scale_;
  double y = top_ + (static_cast<double>(PixelOf(event.Y, height_)) + 0.5) / scale_;
  int type = kMoved;
  int button = 0;
  if ((buttons_ & 0x1) != 0) {
    type = kLeftDragged;
  } else if ((buttons_ & 0x2) != 0) {
    type = kRightDragged;
    button = 1;
  } else if ((buttons_ & 0x1C) != 0) {
    type = kOtherDragged;
    for (int b = 3; b <= kMaxButton; ++b) {
      if ((buttons_ & (1u << (b - 1))) != 0) {
        button = b - 1;
        break;
      }
    }
  }
  KIV_RETURN_IF_ERROR(post_->Mouse(type, x, y, button, 0, currentFlags()));
  x_ = x;
  y_ = y;
  havePos_ = true;
  return {};
}

base::Error MacBackend::buttonStep(PointerButton button, bool down, bool moveBefore) {
  macPoster::Point pos{x_, y_};
  if (!(moveBefore && havePos_)) pos = post_->Cursor();
  base::TimePoint at = clock_.Now();
  int64_t clicks = 1;
  if (down) {
    bool again = button == lastDown_ && at - lastDownAt_ <= post_->DoubleClickInterval() &&
                 std::abs(pos.X - lastX_) <= kClickSlop && std::abs(pos.Y - lastY_) <= kClickSlop;
    if (again) clicks = clicks_ + 1;
  } else if (button == lastDown_) {
    clicks = clicks_;
  }
  int type;
  switch (button) {
    case 1:
      type = down ? kLeftDown : kLeftUp;
      break;
    case 2:
      type = down ? kRightDown : kRightUp;
      break;
    default:
      type = down ? kOtherDown : kOtherUp;
      break;
  }
  KIV_RETURN_IF_ERROR(post_->Mouse(type, pos.X, pos.Y, button - 1, clicks, currentFlags()));
  x_ = pos.X;
  y_ = pos.Y;
  havePos_ = true;
  uint8_t bit = static_cast<uint8_t>(1u << (button - 1));
  if (down) {
    clicks_ = clicks;
    lastDown_ = button;
    lastDownAt_ = at;
    lastX_ = pos.X;
    lastY_ = pos.Y;
    buttons_ |= bit;
  } else {
    buttons_ &= static_cast<uint8_t>(~bit);
  }
  return {};
}

base::Error MacBackend::scrollStep(int32_t v, int32_t h) {
  int32_t mh = -h;
  if (v % kWheelNotch == 0 && mh % kWheelNotch == 0) {
    KIV_RETURN_IF_ERROR(
        post_->Scroll(false, 2 * (v / kWheelNotch), 2 * (mh / kWheelNotch), currentFlags()));
    if (v != 0) scrollY_ = 0;
    if (h != 0) scrollX_ = 0;
    return {};
  }
  double p = post_->PixelsPerLine();
  double fv = 2 * p * v / kWheelNotch + scrollY_;
  double fh = 2 * p * mh / kWheelNotch + scrollX_;
  double tv = std::trunc(fv);
  double th = std::trunc(fh);
  if (tv != 0 || th != 0) {
    KIV_RETURN_IF_ERROR(post_->Scroll(true, static_cast<int32_t>(tv), static_cast<int32_t>(th),
                                      currentFlags()));
  }
  scrollY_ = fv - tv;
  scrollX_ = fh - th;
  return {};
}

base::Error MacBackend::keyStep(const Event& event) {
  bool press = (event.Flags & kKeyUp) == 0;
  bool extended = (event.Flags & kKeyExtended) != 0;
  if (event.VK == kCapsLockVK) return capsStep(press);
  pressID id{event.VK, extended};
  std::optional<uint16_t> code;
  if (auto it = pressed_.find(id); it != pressed_.end()) {
    code = it->second;
  } else {
    code = macKey(event.VK, event.Scan, extended);
  }
  if (!code) {
    if (!ignoredVK(event.VK) && reported_.insert(event.VK).second && unmapped_) {
      unmapped_(event.VK);
    }
    return {};
  }
  bool modifier = modifierMask(*code) != 0;
  uint64_t flags = (modifier ? flagsWith(*code, press) : currentFlags()) | keyFlags(*code);
  KIV_RETURN_IF_ERROR(post_->Key(*code, press, modifier, flags));
  if (press) {
    pressed_[id] = *code;
    if (modifier) modifiers_.insert(*code);
  } else {
    pressed_.erase(id);
    if (modifier) modifiers_.erase(*code);
  }
  return {};
}

base::Error MacBackend::capsStep(bool press) {
  if (!press) {
    capsHeld_ = false;
    return {};
  }
  if (capsHeld_) return {};
  bool wanted = !capsOn();
  KIV_RETURN_IF_ERROR(post_->SetCapsLock(wanted));
  capsSet_ = wanted;
  capsSetAt_ = clock_.Now();
  capsHeld_ = true;
  return {};
}

base::Error MacBackend::textStep(const std::vector<uint16_t>& units) {
  size_t at = 0;
  while (at < units.size()) {
    size_t n = std::min(kTextChunk, units.size() - at);
    if (n == kTextChunk && at + n < units.size() && units[at + n - 1] >= 0xD800 &&
        units[at + n - 1] <= 0xDBFF) {
      --n;
    }
    std::vector<uint16_t> chunk(units.begin() + static_cast<std::ptrdiff_t>(at),
                                units.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (auto err = post_->Text(chunk)) return base::Error::Wrap(err, "input: text");
    at += n;
  }
  return {};
}

bool MacBackend::capsOn() {
  if (capsSetAt_ && clock_.Now() - *capsSetAt_ < kCapsMemory) return capsSet_;
  return post_->CapsLock();
}

uint64_t MacBackend::currentFlags() {
  uint64_t flags = capsOn() ? kAlphaShiftFlag : 0;
  for (uint16_t code : modifiers_) flags |= modifierMask(code);
  return flags;
}

uint64_t MacBackend::flagsWith(uint16_t code, bool down) {
  uint64_t flags = capsOn() ? kAlphaShiftFlag : 0;
  for (uint16_t held : modifiers_) {
    if (held != code) flags |= modifierMask(held);
  }
  if (down) flags |= modifierMask(code);
  return flags;
}

}  // namespace kiv::input
