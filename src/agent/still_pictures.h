#ifndef KIV_AGENT_STILL_PICTURES_H_
#define KIV_AGENT_STILL_PICTURES_H_

// The picture side of a still session's desktop: one capture stream of the
// chosen display, the picture the AI viewer received last, and the frame and
// generation numbers a viewer names to act on that picture.

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/screens.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "capture/capture.h"
#include "proto/ai.h"
#include "proto/bytes.h"

namespace kiv::agent {

// The texts an AI viewer gets; the stale picture's text is ErrScreenChanged().
inline constexpr char kNoSuchScreen[] = "No such screen.";
inline constexpr char kConnectionEnded[] = "Connection ended.";
inline constexpr char kDesktopLocked[] = "The Mac input desktop is locked or unavailable.";
// The errors of those two texts, compared by identity.
const base::Error& ErrConnectionEnded();
const base::Error& ErrDesktopLocked();

// Pictures fit within this size, keeping the display's aspect ratio.
inline constexpr int kStillMaxWidth = 1280;
inline constexpr int kStillMaxHeight = 2048;
// Capture rate of a still session's stream.
inline constexpr int kStillFPS = 4;
// How long a shot waits for a frame: before the first picture, and once one
// exists (after that the latest picture stands for the unchanged screen).
inline constexpr std::chrono::milliseconds kFirstFrameWait{2000};
inline constexpr std::chrono::milliseconds kShotWait{300};

// SHA-256 of a picture's pixel rows (4 x Width bytes each, padding left out).
using stillDigest = std::array<uint8_t, 32>;
stillDigest pictureDigest(const capture::RGBAImage& picture);

// The picture as PNG: 8-bit RGB (capture is opaque, and dropping alpha keeps
// a full-size picture of noise within what one AIResult carries), the
// fastest compression level and the SUB filter. An empty or inconsistent
// picture fails with an "agent: " text.
base::Result<proto::Bytes> encodeStillPNG(const capture::RGBAImage& picture);

// A random 51-bit start for a session's frame counter.
uint64_t stillFrameStart();

// What the still desktop reaches outside itself. Every empty member takes
// the platform's own: capture's Outputs, the stream's Acquire,
// kiv_in_unlocked, and no overlay helper to send away.
struct stillHooks {
  std::function<base::Result<std::vector<capture::Output>>()> outputs;
  std::function<base::Result<capture::Frame>(capture::Stream&, std::chrono::nanoseconds)> acquire;
  std::function<bool()> unlocked;
  // Takes the session's overlay helper off the screen.
  std::function<void()> leaveHelper;
};

// The picture state of one still session's desktop. Used by the session's
// own task only; the screen registry it shares guards itself.
class macStill {
 public:
  // ctx is the session's context; frameCounter the counter's start (the
  // first picture gets frameCounter + 1). The generation starts at 1.
  macStill(base::Context ctx, macScreens& screens, uint64_t frameCounter, stillHooks hooks = {});
  macStill(const macStill&) = delete;
  macStill& operator=(const macStill&) = delete;
  // Runs closeCapture.
  ~macStill();

  // Notices screen changes: re-reads the outputs and the registry's event and
  // invalidates the picture when either moved or the stream's display
  // changed. Answers the listing's error, or "Connection ended." once the
  // session's context has ended.
  base::Error refresh();

  // Drops the picture: raises the generation, clears the current result and
  // sends the overlay helper away. The next open reopens the stream.
  void invalidate();

  // Makes sure a valid stream of screen (1-based; 0: the registry's current
  // choice) exists. A chosen screen becomes the agent-wide wanted display.
  base::Error open(int screen);

  // The newest picture of screen, waiting up to wait for a frame (2 s while
  // there is no picture yet). Valid until the next call on this desktop.
  base::Result<const capture::RGBAImage*> sample(int screen, std::chrono::nanoseconds wait);

  // Numbers and encodes picture when it, or the native size, differs from
  // the current one; otherwise the current result stays.
  base::Error update(const capture::RGBAImage& picture, int nativeWidth, int nativeHeight);

  // A shot for request: its result carries status, and the PNG unless the
  // request names the current frame and generation, which sets Unchanged.
  base::Result<proto::AIResult> picture(const proto::AIRequest& request, const std::string& status);

  // No error when request names the current picture and input may go to the
  // desktop.
  base::Error validFrame(const proto::AIRequest& request);

  // "Connection ended." or "The Mac input desktop is locked or unavailable."
  // when input cannot go to the desktop now.
  base::Error desktopReady();

  // The generation and the current result, for workflows.
  std::pair<uint64_t, proto::AIResult> batchState() const;

  // Closes the stream, if any.
  void closeCapture();

  bool hasStream() const { return stream_.has_value(); }
  // The open stream, or null.
  const capture::Stream* stream() const { return stream_ ? &*stream_ : nullptr; }
  // The registry's screen event as last read.
  uint64_t event() const { return event_; }
  bool invalid() const { return invalid_; }
  uint64_t generation() const { return generation_; }

 private:
  base::Result<std::vector<capture::Output>> listOutputs();
  base::Result<capture::Frame> acquire(std::chrono::nanoseconds timeout);
  // Makes frame the latest picture, released; a frame of another size than
  // the stream's invalidates the picture.
  base::Error takeFrame(capture::Frame& frame);
  // Invalidates, closes the stream and answers ErrScreenChanged().
  base::Error dropStream();

  base::Context ctx_;
  macScreens& screens_;
  stillHooks hooks_;
  std::optional<capture::Stream> stream_;
  std::vector<capture::Output> outputs_;
  bool listed_ = false;
  uint64_t event_ = 0;
  int screen_ = 0;
  uint64_t generation_ = 1;
  uint64_t frameCounter_;
  bool invalid_ = false;
  std::optional<capture::RGBAImage> latest_;
  proto::AIResult current_;
  stillDigest digest_{};
  proto::Bytes png_;
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_STILL_PICTURES_H_
