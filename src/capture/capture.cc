/*
 * Wraps the native kiv_sck_ capture calls in typed C++. It lists, orders and hashes the screens
 * offered to viewers for the ScreenList message, and describes a display with its checked capture
 * size. It opens a Stream that hands out Frame objects, each owning a native pixel buffer. Native
 * errors come back as text in fixed-size buffers and become Error values. Four sentinel errors let
 * callers tell apart a timeout, a needed rebuild, an unconfirmed stop and a screen switch by
 * identity. A Stream owns its native record until Close, and a Frame owns its buffer until
 * Release.
 */
#include "capture/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/display_size.h"
#include "base/gofmt.h"

namespace kiv::capture {

using base::Error;
using base::Result;

namespace {

// Size of every native error buffer. Each caller zeroes its buffer so cError can read it as a
// string even when the native side writes nothing.
constexpr int kErrSize = 512;
// Outputs passes this as the array's capacity, so it is the most screens one kiv_sck_list call can
// fill.
constexpr int kMaxNative = 32;
// The most screens a list keeps after ordering.
constexpr size_t kMaxOutputs = 16;
// The 32-bit FNV-1a offset basis and prime that ListID uses.
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// The native buffer's text as a plain error.
Error cError(const char* err) { return Error(std::string(err)); }

// std::round sends halves away from zero, so 1440.5 gives 1441 and -0.5 gives -1.
int RoundInt(double v) { return static_cast<int>(std::round(v)); }

// One FNV-1a step: xor in the byte, then multiply by the prime, wrapping modulo 2^32.
uint32_t Fnv(uint32_t h, uint8_t byte) { return (h ^ byte) * kFnvPrime; }

// Feeds the four bytes most significant first, so negative coordinates hash by their
// two's-complement bits.
uint32_t Fnv32(uint32_t h, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) h = Fnv(h, static_cast<uint8_t>(u >> shift));
  return h;
}

// Accepts only decimal digits that fill the whole name and fit a uint32_t. from_chars refuses any
// sign and reports overflow, and the end check refuses trailing text, so "1 " and "4294967296"
// both fail.
std::optional<uint32_t> ParseID(std::string_view name) {
  uint32_t id = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, id, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

// A screen whose capture size fails yields nothing, and Outputs skips it. The rectangle keeps the
// origin in rounded points but adds the size in pixels: origin -1512 with 1512 points at scale 2
// ends at -1512 + 3024.
std::optional<Output> outputFromScreen(const kiv_sck_screen& s) {
  Result<PixelSize> size = PhysicalSize(RoundInt(s.width), RoundInt(s.height), s.scale);
  if (!size.ok()) return std::nullopt;
  Output o;
  o.Name = std::to_string(s.display_id);
  o.Left = RoundInt(s.left);
  o.Top = RoundInt(s.top);
  o.Right = o.Left + size->Width;
  o.Bottom = o.Top + size->Height;
  o.Primary = s.primary != 0;
  return o;
}

}  // namespace

std::string Display::Name() const { return std::to_string(ID); }

const Error& ErrTimeout() {
  // Each sentinel is allocated once and never destroyed, so the returned reference, and
  // comparisons by its identity, stay valid.
  static const Error& err =
      *new Error(Error::Sentinel("capture: timeout waiting for desktop update"));
  return err;
}

const Error& ErrRebuild() {
  static const Error& err = *new Error(Error::Sentinel("capture: pipeline rebuild required"));
  return err;
}

const Error& ErrStillStopping() {
  static const Error& err = *new Error(Error::Sentinel("capture: stream still stopping after 5 s"));
  return err;
}

const Error& ErrSwitching() {
  static const Error& err = *new Error(Error::Sentinel("capture: switching screens"));
  return err;
}

// CaptureSizeOf does the rounding and checks. This function only maps its reason to one of two
// messages.
Result<PixelSize> PhysicalSize(int pointsWidth, int pointsHeight, double scale) {
  const base::CaptureSize size = base::CaptureSizeOf(pointsWidth, pointsHeight, scale);
  switch (size.Why) {
    case base::Unserved::kGeometry:
      return Error("capture: invalid display geometry");
    case base::Unserved::kSize:
      return Error("capture: display size out of range");
    case base::Unserved::kNone:
      break;
  }
  return PixelSize{size.Width, size.Height};
}

Result<std::vector<Output>> Outputs() {
  // The array is zeroed and only the first n entries are read.
  kiv_sck_screen screens[kMaxNative] = {};
  const int n = kiv_sck_list(screens, kMaxNative);
  // A negative count from the native list is treated like no screen at all.
  if (n < 1) return Error("capture: no active display");
  std::vector<Output> outputs;
  for (int i = 0; i < n; ++i) {
    if (std::optional<Output> o = outputFromScreen(screens[i])) outputs.push_back(std::move(*o));
  }
  if (outputs.empty()) return Error("capture: no display of a usable size");
  // Unusable screens are already gone, so the cut to kMaxOutputs keeps usable ones only.
  return OrderOutputs(outputs);
}

std::vector<Output> OrderOutputs(const std::vector<Output>& outputs) {
  std::vector<Output> ordered = outputs;
  // stable_sort keeps screens with equal Primary, Left and Top in the order the native list gave
  // them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Output& a, const Output& b) {
    // This returns true only when a is primary and b is not, which puts the primary screen first.
    if (a.Primary != b.Primary) return a.Primary;
    if (a.Left != b.Left) return a.Left < b.Left;
    return a.Top < b.Top;
  });
  if (ordered.size() > kMaxOutputs) ordered.resize(kMaxOutputs);
  return ordered;
}

// Every field is hashed in list order, so moving a screen, changing its primary flag or reordering
// the list changes the ID. An empty list gives the offset basis itself.
uint32_t ListID(const std::vector<Output>& outputs) {
  uint32_t h = kFnvOffset;
  for (const Output& o : outputs) {
    for (char c : o.Name) h = Fnv(h, static_cast<uint8_t>(c));
    h = Fnv32(h, o.Left);
    h = Fnv32(h, o.Top);
    h = Fnv32(h, o.Right);
    h = Fnv32(h, o.Bottom);
    h = Fnv(h, o.Primary ? 1 : 0);
  }
  return h;
}

proto::ScreenList ScreenList(const std::vector<Output>& outputs, std::string_view shown,
                             uint8_t reason) {
  proto::ScreenList list;
  list.ListID = ListID(outputs);
  // Shown stays 1 when no output carries the shown name.
  list.Shown = 1;
  list.Reason = reason;
  // Protocol sides are 16-bit, so a 70000-pixel width becomes 65535 and a zero height becomes 1.
  auto side = [](int v) { return static_cast<uint16_t>(std::clamp(v, 1, 65535)); };
  bool found = false;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Output& o = outputs[i];
    // The first matching name wins. Positions from 255 on cannot be written in the uint8_t Shown,
    // so they leave it at 1.
    if (!found && o.Name == shown && i < 255) {
      found = true;
      list.Shown = static_cast<uint8_t>(i + 1);
    }
    list.Screens.push_back(
        proto::Screen{o.Left, o.Top, side(o.Width()), side(o.Height()), o.Primary});
  }
  return list;
}

// When the native call fails, *out is left untouched. The fields are filled before the size check,
// so when only PhysicalSize fails the caller still gets the description with Width and Height 0.
Error describe(uint32_t id, Display* out) {
  char err[kErrSize] = {};
  kiv_sck_display d = {};
  if (kiv_sck_describe(id, &d, err, kErrSize) != 0) return cError(err);
  *out = Display{};
  out->ID = d.display_id;
  out->Left = d.left;
  out->Top = d.top;
  out->PointsWidth = d.points_width;
  out->PointsHeight = d.points_height;
  out->Scale = d.scale;
  out->ModeWidth = d.mode_width;
  out->ModeHeight = d.mode_height;
  out->Rotation = d.rotation;
  out->RefreshHz = d.refresh_hz;
  Result<PixelSize> size = PhysicalSize(d.points_width, d.points_height, d.scale);
  if (!size.ok()) return size.error();
  out->Width = size->Width;
  out->Height = size->Height;
  return Error();
}

std::optional<Geometry> currentGeometry(uint32_t id) {
  Geometry g;
  int32_t modeWidth = 0;
  int32_t modeHeight = 0;
  int32_t rotation = 0;
  // The native call writes int32_t values through pointers; they are then copied into the int
  // fields.
  if (kiv_sck_geometry(id, &modeWidth, &modeHeight, &g.X, &g.Y, &g.Width, &g.Height, &rotation) !=
      0) {
    return std::nullopt;
  }
  g.ModeWidth = modeWidth;
  g.ModeHeight = modeHeight;
  g.Rotation = rotation;
  return g;
}

Frame::Frame(kiv_pixbuf* buffer, std::chrono::steady_clock::time_point capturedAt, uint64_t dropped)
    : buffer_(buffer), capturedAt_(capturedAt), dropped_(dropped) {}

// The moved-from frame loses its buffer, so only one Frame ever releases it.
Frame::Frame(Frame&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      capturedAt_(other.capturedAt_),
      dropped_(other.dropped_) {}

Frame& Frame::operator=(Frame&& other) noexcept {
  // Without this check, self-assignment would release the buffer it is about to keep.
  if (this != &other) {
    // This frame's own buffer is given back before it takes over the other's.
    Release();
    buffer_ = std::exchange(other.buffer_, nullptr);
    capturedAt_ = other.capturedAt_;
    dropped_ = other.dropped_;
  }
  return *this;
}

void Frame::Release() {
  if (buffer_ == nullptr) return;
  kiv_sck_release(buffer_);
  // Clearing the pointer makes later calls, and the destructor, do nothing.
  buffer_ = nullptr;
}

Result<FramePicture> Frame::Picture(int maxWidth, int maxHeight) const {
  if (buffer_ == nullptr) return Error("capture: no frame");
  int32_t width = 0;
  int32_t height = 0;
  if (kiv_sck_size(buffer_, &width, &height) != 0 || width < 1 || height < 1) {
    return Error("capture: not an NV12 frame");
  }
  // One scale for both sides keeps the aspect ratio, and the 1.0 cap stops enlarging. For example,
  // 3024x1964 into 1280x2048 uses scale 1280/3024, giving 1280 and 831.3 + 0.5, truncated to 831.
  const double scale = std::min(
      {1.0, static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height});
  auto target = [scale](int side) {
    // The result is rounded to nearest and clamped to 1..side, so a zero or negative maximum still
    // gives a 1x1 picture.
    return std::clamp(static_cast<int>(side * scale + 0.5), 1, side);
  };
  FramePicture picture;
  RGBAImage& image = picture.Image;
  image.Width = target(width);
  image.Height = target(height);
  image.Stride = 4 * image.Width;
  image.Pix.resize(static_cast<size_t>(image.Stride) * image.Height);
  char err[kErrSize] = {};
  // The native call fills the prepared buffer at the target size and reports the frame's own size.
  if (kiv_sck_rgba(buffer_, image.Pix.data(), image.Width, image.Height, &picture.SourceWidth,
                   &picture.SourceHeight, err, kErrSize) != 0) {
    return cError(err);
  }
  return picture;
}

Stream::~Stream() {
  // A stream given up without Close still stops its capture; nobody is left
  // to hear whether the stop was confirmed.
  static_cast<void>(Close());
}

Stream::Stream(Stream&& other) noexcept
    : Display(other), native_(std::exchange(other.native_, nullptr)) {}

Result<Frame> Stream::Acquire(std::chrono::nanoseconds timeout) {
  if (native_ == nullptr) {
    // The text is extended, but the wrap keeps ErrRebuild's identity for Is.
    return Error::WrapText(ErrRebuild(), ErrRebuild().Text() + ": capture stopped");
  }
  // The timeout is cut to whole milliseconds and capped at the int32_t maximum. 500 microseconds
  // becomes 0, a wait that returns at once.
  const int64_t ms =
      std::min<int64_t>(timeout.count() / 1000000, std::numeric_limits<int32_t>::max());
  kiv_pixbuf* buffer = nullptr;
  int64_t age = 0;
  uint64_t replaced = 0;
  char err[kErrSize] = {};
  const int r =
      kiv_sck_acquire(native_, static_cast<int32_t>(ms), &buffer, &age, &replaced, err, kErrSize);
  // Result 1 is a timeout. Any other nonzero result means the native stream stopped, and err holds
  // the reason.
  if (r == 1) return ErrTimeout();
  if (r != 0) return Error::WrapText(ErrRebuild(), fmt::format("{}: {}", ErrRebuild().Text(), err));
  // The native age dates the capture back from now. A negative age counts as 0, so no frame is
  // dated in the future.
  const auto capturedAt =
      std::chrono::steady_clock::now() - std::chrono::nanoseconds(std::max<int64_t>(age, 0));
  return Frame(buffer, capturedAt, replaced);
}

bool Stream::Changed() const {
  // With no record, or when the geometry cannot be read, the stream counts as changed.
  if (native_ == nullptr) return true;
  const std::optional<Geometry> g = currentGeometry(ID);
  if (!g) return true;
  // The mode, rounded points, rotation and exact origin are compared, so a quarter-point move
  // counts as a change. The refresh rate is not compared.
  const bool same = g->ModeWidth == ModeWidth && g->ModeHeight == ModeHeight &&
                    RoundInt(g->Width) == PointsWidth && RoundInt(g->Height) == PointsHeight &&
                    g->Rotation == Rotation && g->X == Left && g->Y == Top;
  return !same;
}

bool Stream::LeavesOut() const { return native_ != nullptr && kiv_sck_excluding(native_) == 1; }

Error Stream::Close() {
  if (native_ == nullptr) return Error();
  // native_ is cleared before the result is known, so a second Close answers no error even after
  // an unconfirmed stop.
  const int r = kiv_sck_stop(std::exchange(native_, nullptr));
  return r != 0 ? ErrStillStopping() : Error();
}

Opened OpenDisplay(int fps, std::string_view name) {
  Opened opened;
  // An fps outside 1..240 fails before any native call.
  if (fps < 1 || fps > 240) {
    opened.err = Error("capture: invalid fps");
    return opened;
  }
  uint32_t id = 0;
  if (!name.empty()) {
    const std::optional<uint32_t> parsed = ParseID(name);
    if (!parsed) {
      opened.err = Error(fmt::format("capture: invalid display name {}", base::gofmt::Quote(name)));
      return opened;
    }
    id = *parsed;
    // A well-formed ID with no current geometry falls back to 0, which describe takes as the main
    // display.
    if (!currentGeometry(id)) {
      id = 0;
      opened.FellBack = true;
    }
  }
  Display display;
  // Errors from here on still carry FellBack as set above.
  if (Error err = describe(id, &display)) {
    opened.err = err;
    return opened;
  }
  char err[kErrSize] = {};
  kiv_sck* native = nullptr;
  // Capture starts at the described pixel size, which PhysicalSize has already checked.
  if (kiv_sck_start(display.ID, display.Width, display.Height, fps, &native, err, kErrSize) != 0) {
    opened.err = cError(err);
    return opened;
  }
  opened.stream.emplace(display, native);
  return opened;
}

Error ExcludeWindows(const std::vector<uint32_t>& ids) {
  char err[kErrSize] = {};
  // An empty list is passed as a null pointer with count 0.
  const uint32_t* data = ids.empty() ? nullptr : ids.data();
  if (kiv_sck_exclude(data, static_cast<int32_t>(ids.size()), err, kErrSize) != 0) {
    return cError(err);
  }
  return Error();
}

}  // namespace kiv::capture
