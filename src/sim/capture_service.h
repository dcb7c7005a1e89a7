#ifndef KIV_SIM_CAPTURE_SERVICE_H_
#define KIV_SIM_CAPTURE_SERVICE_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sim/displays.h"
#include "sim/permissions.h"
#include "sim/pixel_buffer.h"

namespace kiv::sim {

// The status a stream attaches to each sample, numbered as the system numbers
// it. Only complete samples carry a picture.
enum class FrameStatus {
  kComplete = 0,
  kIdle = 1,
  kBlank = 2,
  kSuspended = 3,
  kStarted = 4,
  kStopped = 5
};

// What a capture stream shows: one display without the listed windows.
struct ContentFilter {
  uint32_t DisplayID = 0;
  std::vector<uint32_t> ExcludedWindows;
};

// How a capture stream delivers: the frame size in pixels and the rate.
struct StreamConfig {
  int Width = 0;
  int Height = 0;
  int Fps = 60;
};

// The receiver of a stream's samples and of its stop. Every call comes on the
// stream's own thread, one at a time.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // buffer is lent for the call (null for a sample without a picture); a
  // receiver that keeps it retains it. pts is the steady clock in nanoseconds.
  virtual void DidOutputSample(kiv_pixbuf* buffer, FrameStatus status, int64_t pts) = 0;
  // The stream stopped by itself; description says why.
  virtual void DidStop(const std::string& description) = 0;
};

// Completion of an asynchronous stream operation: no text on success, else
// the system's description of the failure. Runs on the stream's thread.
using Completion = std::function<void(const std::optional<std::string>& error)>;

class CaptureService;

// One capture stream, the stand-in of the system's stream object. It owns a
// thread of its own that runs completions and delivers samples to its output
// at the configured rate: a complete frame whenever the picture, the windows
// or the filter changed since the last one, an idle sample otherwise. Made by
// CaptureService::NewStream; every method is safe from any thread.
class CaptureStream {
 public:
  CaptureStream(CaptureService& service, ContentFilter filter, StreamConfig config);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Sets the receiver; queueLabel names the thread it is called on. Fails with
  // a scripted description, or when an output is already set.
  base::Error AddStreamOutput(std::shared_ptr<StreamOutput> output, std::string queueLabel);
  // Takes the receiver away. When it returns, no call to it runs or follows,
  // except the caller's own when called from inside a delivery.
  void RemoveStreamOutput();
  void StartCapture(Completion done);
  void StopCapture(Completion done);
  void UpdateContentFilter(ContentFilter filter, Completion done);

  ContentFilter Filter() const;
  StreamConfig Config() const { return config_; }
  std::string QueueLabel() const;
  // Complete samples handed to the output so far.
  uint64_t CompleteFrames() const;
  // Started and neither stopped nor failed.
  bool Running() const;
  // Nothing pending and not running: the service may let it go.
  bool Quiet() const;

  // The service's scripted stop: the stream ends at its next turn with this
  // description.
  void FailWith(std::string description);

 private:
  friend class CaptureService;
  struct Pending {
    std::chrono::steady_clock::time_point at;
    Completion done;
    std::optional<std::string> error;
  };
  struct FilterUpdate {
    ContentFilter filter;
    Pending op;
  };

  // Ends the thread; nothing runs on it afterwards. Idempotent.
  void Shutdown();
  void Run();
  void Complete(std::unique_lock<std::mutex>& lock, Pending op);
  void Deliver(std::unique_lock<std::mutex>& lock, kiv_pixbuf* buffer, FrameStatus status);
  void StopLocked(std::unique_lock<std::mutex>& lock, const std::string& description);
  void Tick(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point FirstFrame(std::chrono::steady_clock::time_point now) const;

  CaptureService& service_;
  const StreamConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  ContentFilter filter_;
  uint64_t filterVersion_ = 0;
  std::shared_ptr<StreamOutput> output_;
  std::string queueLabel_;
  bool delivering_ = false;
  uint64_t completeFrames_ = 0;
  bool running_ = false;
  bool quit_ = false;
  bool sentStarted_ = false;
  std::optional<std::string> failWith_;
  std::optional<Pending> start_;
  std::optional<Pending> stop_;
  std::vector<FilterUpdate> filterUpdates_;
  std::optional<std::vector<uint64_t>> lastKey_;
  std::chrono::steady_clock::time_point nextFrame_;
  // The stream's surfaces: one in the receiver's slot, one with its reader,
  // one being drawn, and a spare. A stopped stream gives them up: the
  // service keeps an ended stream until the next one is made, and its
  // idle surfaces (8 MB each at 1080p) would stay with it.
  PixelBufferPool pool_;
  std::thread thread_;
};

// What the capture service offers: displays that are not mirrored and the
// windows on screen, in the system's order.
struct ShareableContent {
  std::vector<Display> Displays;
  std::vector<Window> Windows;
};

// A running stream as a test sees it.
struct StreamInfo {
  ContentFilter Filter;
  StreamConfig Config;
  std::string QueueLabel;
  uint64_t CompleteFrames = 0;  // complete samples handed to the output so far
};

// The simulated screen-capture service: shareable content, streams, and the
// scripted failures tests set. Safe from any thread. It keeps every stream
// until the stream is quiet and nobody else holds it, and stops and joins the
// rest when it is destroyed.
class CaptureService {
 public:
  CaptureService(Displays& displays, Permissions& permissions);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // The shareable content; the error's text is the system's description
  // (Screen Recording not granted).
  base::Result<ShareableContent> Content() const;
  std::shared_ptr<CaptureStream> NewStream(ContentFilter filter, StreamConfig config);

  // The running streams in the order they were made.
  std::vector<StreamInfo> Streams() const;

  // Scripts. The next count starts, output attachments or filter updates fail
  // with the description; starts and stops complete only after the delay;
  // every running stream of a display stops with the description.
  void FailNextStarts(int count, std::string description);
  void FailNextAddOutputs(int count, std::string description);
  void FailNextFilterUpdates(int count, std::string description);
  void DelayStarts(std::chrono::milliseconds delay);
  void DelayStops(std::chrono::milliseconds delay);
  void StopStreams(uint32_t displayID, const std::string& description);
  // Clears every script; streams are left as they are.
  void ResetScripts();

  Displays& displays() { return displays_; }

 private:
  friend class CaptureStream;
  struct Failures {
    int count = 0;
    std::string description;
  };
  std::optional<std::string> TakeFailure(Failures& f);
  std::optional<std::string> TakeStartFailure();
  std::optional<std::string> TakeAddOutputFailure();
  std::optional<std::string> TakeFilterFailure();
  std::chrono::milliseconds StartDelay() const;
  std::chrono::milliseconds StopDelay() const;
  std::vector<std::shared_ptr<CaptureStream>> Reap();

  Displays& displays_;
  Permissions& permissions_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<CaptureStream>> streams_;
  Failures startFailures_;
  Failures addOutputFailures_;
  Failures filterFailures_;
  std::chrono::milliseconds startDelay_{0};
  std::chrono::milliseconds stopDelay_{0};
};

}  // namespace kiv::sim

#endif  // KIV_SIM_CAPTURE_SERVICE_H_
