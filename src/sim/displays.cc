/*
 * Keeps the simulated display list and its windows behind one mutex, with two counters: version_
 * rises on every change of displays or windows, and each display's Content rises on every change
 * of its picture. Changes to one display go through Change, which edits a copy and commits it only
 * when FitsLocked still accepts it. FitsLocked applies only the coordinate bounds while
 * uncapturable displays are allowed, and the capture check as well otherwise. Advance and NextTick
 * cut the steady clock into ticks of the display's refresh period, so that streams asking within
 * one tick see one picture. Methods ending in Locked expect mu_ to be held.
 */
#include "sim/displays.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/display_size.h"

namespace kiv::sim {

using base::Error;

namespace {

Error NoDisplay(uint32_t id) { return Error(fmt::format("sim: no display {}", id)); }

// One refresh of the display; 60 Hz when it reports no rate.
std::chrono::nanoseconds TickOf(const Display& d) {
  // A rate of zero, a negative rate or NaN fails the test and falls back to 60 Hz.
  const double hz = d.RefreshHz > 0 ? d.RefreshHz : 60;
  // At 60 Hz, 1e9 / 60 rounds to 16666667 ns. The floor of 1 ns keeps the tick nonzero for huge or
  // infinite rates, because Advance and NextTick divide by it.
  return std::chrono::nanoseconds(std::max<int64_t>(1, std::llround(1e9 / hz)));
}

Error NoMacHas(uint32_t id) {
  return Error(fmt::format("sim: display {} has a pixel space no Mac has", id));
}

// isfinite rejects NaN and infinities, which the magnitude test alone would let through.
bool withinBound(double v) { return std::isfinite(v) && std::abs(v) <= kMaxPixelCoordinate; }

// Whether every coordinate of the display, in points and in pixels, is a
// 32-bit one with room to spare.
bool WithinBounds(const Display& d) {
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(d.Scale > 0) || !(d.Width > 0) || !(d.Height > 0)) return false;
  if (d.ModeWidth < 0 || d.ModeHeight < 0 || d.ModeWidth > kMaxMode || d.ModeHeight > kMaxMode) {
    return false;
  }
  // Checks both edges on each axis, in points and scaled to pixels. For example, X 100, Width 1920
  // and Scale 2 test 100 and 2020, then 200 and 4040.
  for (const double edge : {d.X, d.Y, d.X + d.Width, d.Y + d.Height}) {
    if (!withinBound(edge) || !withinBound(edge * d.Scale)) return false;
  }
  return true;
}

// Whether screen capture serves the display of a size within the bounds,
// however its size in points is made whole: listing rounds it, describing
// cuts it.
bool CaptureServes(const Display& d) {
  auto served = [&d](double width, double height) {
    const base::CaptureSize size =
        base::CaptureSizeOf(static_cast<int>(width), static_cast<int>(height), d.Scale);
    return size.Why == base::Unserved::kNone;
  };
  // Both integer sizes must be served. A width of 1439.6 is listed as 1440 but described as 1439.
  return served(std::round(d.Width), std::round(d.Height)) &&
         served(std::trunc(d.Width), std::trunc(d.Height));
}

}  // namespace

bool PixelSpaceFits(const Display& d) { return WithinBounds(d) && CaptureServes(d); }

bool Displays::FitsLocked(const Display& d) const {
  return allowUncapturable_ ? WithinBounds(d) : PixelSpaceFits(d);
}

void Displays::AllowUncapturable(bool allow) {
  std::lock_guard lock(mu_);
  allowUncapturable_ = allow;
}

void Displays::Reset(std::vector<Display> displays, std::vector<Window> windows) {
  std::lock_guard lock(mu_);
  // Displays that fail the check are dropped without an error. Windows are kept even if their
  // display was dropped.
  std::erase_if(displays, [this](const Display& d) { return !FitsLocked(d); });
  displays_ = std::move(displays);
  windows_ = std::move(windows);
  ChangedLocked();
}

std::vector<Display> Displays::List() const {
  std::lock_guard lock(mu_);
  return displays_;
}

std::optional<Display> Displays::Find(uint32_t id) const {
  std::lock_guard lock(mu_);
  for (const Display& d : displays_) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

uint32_t Displays::MainID() const {
  std::lock_guard lock(mu_);
  for (const Display& d : displays_) {
    if (d.Primary) return d.ID;
  }
  // Without a primary display, the first display in the list stands in as main.
  return displays_.empty() ? 0 : displays_.front().ID;
}

Display* Displays::FindLocked(uint32_t id) {
  for (Display& d : displays_) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

void Displays::ChangedLocked() { ++version_; }

template <class F>
Error Displays::Change(uint32_t id, F&& f) {
  std::lock_guard lock(mu_);
  Display* d = FindLocked(id);
  if (d == nullptr) return NoDisplay(id);
  // Working on a copy means a refused change leaves the stored display exactly as it was.
  Display changed = *d;
  f(changed);
  if (!FitsLocked(changed)) return NoMacHas(id);
  *d = changed;
  // Any accepted change also counts as a new picture, so streams draw a fresh frame.
  ++d->Content;
  ChangedLocked();
  return Error();
}

Error Displays::Add(const Display& display) {
  std::lock_guard lock(mu_);
  if (FindLocked(display.ID) != nullptr) {
    return Error(fmt::format("sim: display {} exists", display.ID));
  }
  if (!FitsLocked(display)) return NoMacHas(display.ID);
  displays_.push_back(display);
  ChangedLocked();
  return Error();
}

Error Displays::Remove(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(displays_.begin(), displays_.end(),
                         [id](const Display& d) { return d.ID == id; });
  if (it == displays_.end()) return NoDisplay(id);
  displays_.erase(it);
  ChangedLocked();
  return Error();
}

Error Displays::Resize(uint32_t id, double width, double height, double scale) {
  return Change(id, [&](Display& d) {
    d.Width = width;
    d.Height = height;
    d.Scale = scale;
    // The mode follows the bounds: 1440 points at scale 2 gives 2880 pixels.
    d.ModeWidth = static_cast<int>(std::lround(width * scale));
    d.ModeHeight = static_cast<int>(std::lround(height * scale));
  });
}

Error Displays::Rotate(uint32_t id, int degrees) {
  return Change(id, [&](Display& d) {
    // Integer division truncates, so 0→90 gives 1 and swaps, 0→180 gives 2 and does not, 90→0
    // gives -1 and swaps, and 0→45 gives 0 and does not.
    if (((degrees - d.Rotation) / 90) % 2 != 0) {
      std::swap(d.Width, d.Height);
      std::swap(d.ModeWidth, d.ModeHeight);
    }
    d.Rotation = degrees;
  });
}

Error Displays::Move(uint32_t id, double x, double y) {
  return Change(id, [&](Display& d) {
    d.X = x;
    d.Y = y;
  });
}

Error Displays::SetMode(uint32_t id, int modeWidth, int modeHeight, double refreshHz) {
  return Change(id, [&](Display& d) {
    d.ModeWidth = modeWidth;
    d.ModeHeight = modeHeight;
    d.RefreshHz = refreshHz;
  });
}

Error Displays::SetMirrored(uint32_t id, bool mirrored) {
  return Change(id, [&](Display& d) { d.Mirrored = mirrored; });
}

Error Displays::SetPrimary(uint32_t id) {
  std::lock_guard lock(mu_);
  if (FindLocked(id) == nullptr) return NoDisplay(id);
  // Leaves exactly one primary display, clearing the flag on all the others.
  for (Display& d : displays_) d.Primary = d.ID == id;
  ChangedLocked();
  return Error();
}

Error Displays::HoldStill(uint32_t id, bool still) {
  std::lock_guard lock(mu_);
  Display* d = FindLocked(id);
  if (d == nullptr) return NoDisplay(id);
  // Holding still is neither a structural change nor a new picture, so neither counter moves.
  d->Still = still;
  return Error();
}

Error Displays::Touch(uint32_t id) {
  std::lock_guard lock(mu_);
  Display* d = FindLocked(id);
  if (d == nullptr) return NoDisplay(id);
  // Moves the picture even while held still, and does not count as a change to the version.
  ++d->Content;
  return Error();
}

std::optional<uint64_t> Displays::Advance(uint32_t id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  Display* d = FindLocked(id);
  if (d == nullptr) return std::nullopt;
  const int64_t tick = now.time_since_epoch() / TickOf(*d);
  // The first call for a display records the current tick and counts as a new tick.
  auto [last, first] = lastTick_.try_emplace(id, tick);
  if (first || last->second != tick) {
    last->second = tick;
    // A held display keeps its picture, but its tick is still recorded.
    if (!d->Still) ++d->Content;
  }
  return d->Content;
}

std::optional<std::chrono::steady_clock::time_point> Displays::NextTick(
    uint32_t id, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (const Display& d : displays_) {
    if (d.ID != id) continue;
    const std::chrono::nanoseconds tick = TickOf(d);
    const auto since = now.time_since_epoch();
    // Rounds up to the next multiple of the tick. With a tick of 16666667 ns and 50000000 ns
    // elapsed, 50000000 / 16666667 is 2, so the result is 3 × 16666667 = 50000001 ns.
    return std::chrono::steady_clock::time_point((since / tick + 1) * tick);
  }
  return std::nullopt;
}

std::vector<Window> Displays::Windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

Error Displays::AddWindow(const Window& window) {
  std::lock_guard lock(mu_);
  for (const Window& w : windows_) {
    if (w.ID == window.ID) return Error(fmt::format("sim: window {} exists", window.ID));
  }
  windows_.push_back(window);
  ChangedLocked();
  return Error();
}

Error Displays::RemoveWindow(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(windows_.begin(), windows_.end(), [id](const Window& w) { return w.ID == id; });
  if (it == windows_.end()) return Error(fmt::format("sim: no window {}", id));
  windows_.erase(it);
  ChangedLocked();
  return Error();
}

Error Displays::SetListed(uint32_t id, bool listed) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(windows_.begin(), windows_.end(), [id](const Window& w) { return w.ID == id; });
  if (it == windows_.end()) return Error(fmt::format("sim: no window {}", id));
  it->Listed = listed;
  ChangedLocked();
  return Error();
}

void Displays::WindowContentChanged() {
  std::lock_guard lock(mu_);
  // Moves only the version; no display's Content changes.
  ChangedLocked();
}

uint64_t Displays::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

}  // namespace kiv::sim
