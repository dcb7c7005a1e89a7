#ifndef KIV_CAPTURE_CAPTURE_H_
#define KIV_CAPTURE_CAPTURE_H_

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "capture/native.h"
#include "proto/input.h"

namespace kiv::capture {

// One listed screen. The rectangle mixes the display's origin in points with
// its capture size in pixels; that mixed rectangle is what viewers receive.
struct Output {
  std::string Name;  // the display ID in decimal
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;  // Left plus the capture width in pixels
  int32_t Bottom = 0;
  bool Primary = false;

  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
};

// A display as described for capture, fields in the order the permission
// report prints them.
struct Display {
  uint32_t ID = 0;
  double Left = 0;  // origin in global points
  double Top = 0;
  int PointsWidth = 0;  // capture content size in points
  int PointsHeight = 0;
  double Scale = 0;   // pixels per point
  int ModeWidth = 0;  // current mode in pixels, 0 without a mode
  int ModeHeight = 0;
  int Rotation = 0;      // degrees
  double RefreshHz = 0;  // 0 without a mode
  int Width = 0;         // capture size in pixels
  int Height = 0;

  // The ID in decimal.
  std::string Name() const;
};

// Sentinels, compared by identity.
const base::Error& ErrTimeout();        // "capture: timeout waiting for desktop update"
const base::Error& ErrRebuild();        // "capture: pipeline rebuild required"
const base::Error& ErrStillStopping();  // "capture: stream still stopping after 5 s"
const base::Error& ErrSwitching();      // "capture: switching screens"

// A size in pixels.
struct PixelSize {
  int Width = 0;
  int Height = 0;
};

// The capture size of a points size at a scale: each side rounded, then made
// even; fails for a size or scale out of range.
base::Result<PixelSize> PhysicalSize(int pointsWidth, int pointsHeight, double scale);

// The screens viewers choose from: primary first, then by Left and Top, at
// most 16.
base::Result<std::vector<Output>> Outputs();

// A new list in Outputs' order, cut to 16; the argument stays as it is.
std::vector<Output> OrderOutputs(const std::vector<Output>& outputs);

// The identity of a list's content: equal lists give equal IDs.
uint32_t ListID(const std::vector<Output>& outputs);

// The ScreenList message of a list: Shown is the 1-based position of the
// output named shown (1 when none is), sizes are clamped to 1 ... 65535.
proto::ScreenList ScreenList(const std::vector<Output>& outputs, std::string_view shown,
                             uint8_t reason);

// Describes a display (0: the main display). When only the capture size
// fails, *out still holds the description with Width and Height 0.
base::Error describe(uint32_t id, Display* out);

// A display's current geometry as the window server reports it.
struct Geometry {
  int ModeWidth = 0;
  int ModeHeight = 0;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  int Rotation = 0;
};

// Nothing when the display is gone, inactive or has no mode.
std::optional<Geometry> currentGeometry(uint32_t id);

// An RGBA picture: rows of 4 x Width bytes, R G B A, alpha 255.
struct RGBAImage {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pix;
};

// A frame's picture and the frame's own size.
struct FramePicture {
  RGBAImage Image;
  int SourceWidth = 0;
  int SourceHeight = 0;
};

// One acquired frame. It owns its retained buffer until Release (or its
// destruction) and stays valid after its stream is closed. Belongs to one
// task at a time.
class Frame {
 public:
  Frame() = default;
  Frame(kiv_pixbuf* buffer, std::chrono::steady_clock::time_point capturedAt, uint64_t dropped);
  ~Frame() { Release(); }
  Frame(Frame&& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  kiv_pixbuf* Buffer() const { return buffer_; }
  std::chrono::steady_clock::time_point CapturedAt() const { return capturedAt_; }
  // Frames replaced unread since the stream started.
  uint64_t Dropped() const { return dropped_; }

  // The frame shrunk to fit max width x max height (never enlarged).
  base::Result<FramePicture> Picture(int maxWidth, int maxHeight) const;

  // Gives the buffer back; later calls do nothing.
  void Release();

 private:
  kiv_pixbuf* buffer_ = nullptr;
  std::chrono::steady_clock::time_point capturedAt_;
  uint64_t dropped_ = 0;
};

// An open capture of one display: the description at open (so every field
// answers for the stream) and the native record until Close. Acquire,
// Changed and Close belong to one task at a time.
class Stream : public Display {
 public:
  Stream(const Display& display, kiv_sck* native) : Display(display), native_(native) {}
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) = delete;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The newest frame, waiting up to timeout: ErrTimeout when none came, an
  // error wrapping ErrRebuild once the stream has stopped or was closed.
  base::Result<Frame> Acquire(std::chrono::nanoseconds timeout);

  // True when the display is gone or its geometry differs from the one at
  // open, and after Close.
  bool Changed() const;

  // Whether the stream leaves out every window ExcludeWindows named: false
  // while some of them were not listed by the capture system when its
  // filter was made, until a later ExcludeWindows reaches it; false after
  // Close. Any thread while the stream is open.
  bool LeavesOut() const;

  // Stops the capture; ErrStillStopping when the stop was not confirmed.
  // Later calls answer no error.
  base::Error Close();

 private:
  kiv_sck* native_;
};

// An opened stream and whether the main display stands in for a display that
// is gone.
struct Opened {
  std::optional<Stream> stream;
  bool FellBack = false;
  base::Error err;
};

// Opens the display named by its decimal ID at fps frames per second (1 to
// 240); the empty name is the main display. A named display that is gone
// opens the main display with FellBack set. The flag comes back also with an
// error.
Opened OpenDisplay(int fps, std::string_view name);

// Leaves these windows out of every stream, live or later.
base::Error ExcludeWindows(const std::vector<uint32_t>& ids);

}  // namespace kiv::capture

#endif  // KIV_CAPTURE_CAPTURE_H_
