/*
 * Simulates screen capture: the service lists displays and windows, hands out streams and holds
 * scripted failures and delays that streams consume as their calls come in. Each stream runs one
 * thread of its own, which does pending starts, stops, filter updates, injected failures and frame
 * ticks one at a time under the stream's mutex, sleeping on its condition variable in between.
 * Completions and output callbacks always run with that mutex released, so they may call back into
 * the stream. A stream left only in the service's list and quiet is dropped on the next NewStream,
 * and the service's destructor shuts down every stream it holds.
 */
#include "sim/capture_service.h"

#include <algorithm>
#include <utility>

#include "sim/frame_pattern.h"

namespace kiv::sim {

using base::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kDisconnected[] = "The display was disconnected.";
constexpr char kNotGranted[] = "Screen Recording permission is not granted.";
// When all pool buffers are out, Take returns null and Tick still delivers kComplete, with a null
// buffer.
constexpr size_t kPoolBuffers = 4;

// Steady-clock nanoseconds, used as each sample's timestamp.
int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Keeps, in order, the windows on the filter's display that are on screen and not in its excluded
// list.
std::vector<Window> VisibleWindows(const std::vector<Window>& all, const ContentFilter& filter) {
  std::vector<Window> shown;
  for (const Window& w : all) {
    if (w.DisplayID != filter.DisplayID || !w.OnScreen) continue;
    const auto& ex = filter.ExcludedWindows;
    if (std::find(ex.begin(), ex.end(), w.ID) == ex.end()) shown.push_back(w);
  }
  return shown;
}

}  // namespace

CaptureStream::CaptureStream(CaptureService& service, ContentFilter filter, StreamConfig config)
    : service_(service),
      config_(config),
      filter_(std::move(filter)),
      pool_(config.Width, config.Height, kPoolBuffers) {
  // Started last, in the body, so the thread sees every member already built.
  thread_ = std::thread([this] { Run(); });
}

CaptureStream::~CaptureStream() { Shutdown(); }

// The join is guarded, so a second call, from the service's destructor and then the stream's own,
// does nothing.
void CaptureStream::Shutdown() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cond_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Error CaptureStream::AddStreamOutput(std::shared_ptr<StreamOutput> output, std::string queueLabel) {
  // A scripted failure is taken before the one-output check, so it is used up even on a stream
  // that already has an output.
  if (auto failure = service_.TakeAddOutputFailure()) return Error(*failure);
  std::lock_guard lock(mu_);
  if (output_ != nullptr) return Error("The stream already has an output.");
  output_ = std::move(output);
  queueLabel_ = std::move(queueLabel);
  return Error();
}

// After return no callback runs on the removed output: it waits out a delivery in progress, except
// on the stream's own thread, where that delivery is the caller and waiting would never end.
void CaptureStream::RemoveStreamOutput() {
  std::unique_lock lock(mu_);
  output_.reset();
  if (std::this_thread::get_id() != thread_.get_id()) {
    cond_.wait(lock, [this] { return !delivering_; });
  }
}

void CaptureStream::StartCapture(Completion done) {
  // Delay and failure are read now; a failed start still completes after the delay, with the
  // error, and leaves the stream not running.
  Pending op{Clock::now() + service_.StartDelay(), std::move(done), service_.TakeStartFailure()};
  {
    std::lock_guard lock(mu_);
    start_ = std::move(op);
  }
  cond_.notify_all();
}

void CaptureStream::StopCapture(Completion done) {
  Pending op{Clock::now() + service_.StopDelay(), std::move(done), std::nullopt};
  {
    std::lock_guard lock(mu_);
    stop_ = std::move(op);
  }
  cond_.notify_all();
}

void CaptureStream::UpdateContentFilter(ContentFilter filter, Completion done) {
  // Updates queue and apply in order; one that fails leaves the filter unchanged.
  Pending op{Clock::now(), std::move(done), service_.TakeFilterFailure()};
  {
    std::lock_guard lock(mu_);
    filterUpdates_.push_back(FilterUpdate{std::move(filter), std::move(op)});
  }
  cond_.notify_all();
}

ContentFilter CaptureStream::Filter() const {
  std::lock_guard lock(mu_);
  return filter_;
}

std::string CaptureStream::QueueLabel() const {
  std::lock_guard lock(mu_);
  return queueLabel_;
}

uint64_t CaptureStream::CompleteFrames() const {
  std::lock_guard lock(mu_);
  return completeFrames_;
}

bool CaptureStream::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Reap's test: not running, nothing pending, no callback under way.
bool CaptureStream::Quiet() const {
  std::lock_guard lock(mu_);
  return !running_ && !start_ && !stop_ && filterUpdates_.empty() && !delivering_;
}

void CaptureStream::FailWith(std::string description) {
  {
    std::lock_guard lock(mu_);
    failWith_ = std::move(description);
  }
  cond_.notify_all();
}

// op.done is cleared before relocking, so the captures of the completion are freed without the
// mutex held.
void CaptureStream::Complete(std::unique_lock<std::mutex>& lock, Pending op) {
  lock.unlock();
  op.done(op.error);
  op.done = nullptr;
  lock.lock();
}

// One action per pass, in this order: a due start, a due stop, one filter update, an injected
// failure, a due frame, else a sleep; now is read again each pass. A start clears any injected
// failure and makes the next tick send kStarted again.
void CaptureStream::Run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    const auto now = Clock::now();
    if (start_ && start_->at <= now) {
      Pending op = std::move(*start_);
      start_.reset();
      running_ = !op.error;
      failWith_.reset();
      sentStarted_ = false;
      nextFrame_ = FirstFrame(now);
      Complete(lock, std::move(op));
    } else if (stop_ && stop_->at <= now) {
      Pending op = std::move(*stop_);
      stop_.reset();
      running_ = false;
      pool_.Drain();
      Complete(lock, std::move(op));
    } else if (!filterUpdates_.empty()) {
      FilterUpdate update = std::move(filterUpdates_.front());
      filterUpdates_.erase(filterUpdates_.begin());
      if (!update.op.error) {
        filter_ = std::move(update.filter);
        ++filterVersion_;
      }
      Complete(lock, std::move(update.op));
    } else if (running_ && failWith_) {
      const std::string description = *failWith_;
      failWith_.reset();
      StopLocked(lock, description);
    } else if (running_ && nextFrame_ <= now) {
      // On a fixed grid, so a stream at the display's rate samples each
      // display tick once; one that fell behind starts again from now.
      const auto interval = std::chrono::microseconds(1000000 / std::max(config_.Fps, 1));
      nextFrame_ += interval;
      if (nextFrame_ <= now) nextFrame_ = now + interval;
      Tick(lock, now);
    } else {
      // Stopped, it sleeps up to an hour unless a start or stop falls due sooner; every notify_all
      // from the other methods wakes it early.
      auto wake = running_ ? nextFrame_ : now + std::chrono::hours(1);
      if (start_) wake = std::min(wake, start_->at);
      if (stop_) wake = std::min(wake, stop_->at);
      cond_.wait_until(lock, wake);
    }
  }
}

// Halfway into the next display tick, well clear of the tick's edges.
Clock::time_point CaptureStream::FirstFrame(Clock::time_point now) const {
  // Example: ticks at 100 ms and 116 ms give a first frame at 108 ms. No next tick gives now; no
  // tick after it gives the next tick itself.
  const std::optional<Clock::time_point> next = service_.displays().NextTick(filter_.DisplayID, now);
  if (!next) return now;
  const std::optional<Clock::time_point> after = service_.displays().NextTick(filter_.DisplayID, *next);
  return *next + (after.value_or(*next) - *next) / 2;
}

// A display that is gone, or content that cannot advance, stops the stream as disconnected.
void CaptureStream::Tick(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  Displays& displays = service_.displays();
  const std::optional<uint64_t> content = displays.Advance(filter_.DisplayID, now);
  const std::optional<Display> display = displays.Find(filter_.DisplayID);
  if (!content || !display) {
    StopLocked(lock, kDisconnected);
    return;
  }
  if (!sentStarted_) {
    sentStarted_ = true;
    Deliver(lock, nullptr, FrameStatus::kStarted);
  }
  // An unchanged content, display list version and filter version means nothing new to draw, so
  // only kIdle is sent.
  const std::vector<uint64_t> key = {*content, displays.Version(), filterVersion_};
  if (lastKey_ == key) {
    Deliver(lock, nullptr, FrameStatus::kIdle);
    return;
  }
  lastKey_ = key;
  // The filter is copied so that drawing can run unlocked while filter updates go on.
  const ContentFilter filter = filter_;
  lock.unlock();
  kiv_pixbuf* frame = pool_.Take();
  if (frame != nullptr) {
    DrawFrame(*display, *content, VisibleWindows(displays.Windows(), filter), frame);
  }
  lock.lock();
  Deliver(lock, frame, FrameStatus::kComplete);
  kiv_pixbuf_release(frame);
}

void CaptureStream::Deliver(std::unique_lock<std::mutex>& lock, kiv_pixbuf* buffer,
                            FrameStatus status) {
  // With no output the sample is dropped and not counted in CompleteFrames.
  if (output_ == nullptr) return;
  // The copy keeps the output alive through the call even if it is removed meanwhile; delivering_
  // lets RemoveStreamOutput and Quiet see the call under way.
  std::shared_ptr<StreamOutput> out = output_;
  delivering_ = true;
  lock.unlock();
  out->DidOutputSample(buffer, status, Nanos(Clock::now()));
  out.reset();
  lock.lock();
  delivering_ = false;
  if (status == FrameStatus::kComplete) ++completeFrames_;
  cond_.notify_all();
}

void CaptureStream::StopLocked(std::unique_lock<std::mutex>& lock, const std::string& description) {
  // Running until the output has heard of the stop, so that whoever sees the
  // stream stopped also sees its output told.
  if (output_ != nullptr) {
    std::shared_ptr<StreamOutput> out = output_;
    delivering_ = true;
    lock.unlock();
    out->DidStop(description);
    out.reset();
    lock.lock();
    delivering_ = false;
    cond_.notify_all();
  }
  running_ = false;
  // Buffers are drained only after the output has been told.
  pool_.Drain();
}

CaptureService::CaptureService(Displays& displays, Permissions& permissions)
    : displays_(displays), permissions_(permissions) {}

CaptureService::~CaptureService() {
  std::vector<std::shared_ptr<CaptureStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  // A stream that someone still holds outlives the service, so its thread
  // must stop here rather than in its destructor.
  for (const auto& s : streams) s->Shutdown();
}

// Needs the permission; mirrored displays and windows off screen or not listed are left out.
base::Result<ShareableContent> CaptureService::Content() const {
  if (!permissions_.ScreenRecording()) return Error(kNotGranted);
  ShareableContent content;
  for (const Display& d : displays_.List()) {
    if (!d.Mirrored) content.Displays.push_back(d);
  }
  for (const Window& w : displays_.Windows()) {
    if (w.OnScreen && w.Listed) content.Windows.push_back(w);
  }
  return content;
}

std::shared_ptr<CaptureStream> CaptureService::NewStream(ContentFilter filter,
                                                         StreamConfig config) {
  // Dropped streams are held until return, so their destructors, which join their threads, run
  // after mu_ is released.
  const std::vector<std::shared_ptr<CaptureStream>> done = Reap();
  auto stream = std::make_shared<CaptureStream>(*this, std::move(filter), config);
  std::lock_guard lock(mu_);
  streams_.push_back(stream);
  return stream;
}

std::vector<std::shared_ptr<CaptureStream>> CaptureService::Reap() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<CaptureStream>> done;
  // use_count above 1 means someone besides this list holds the stream; such streams, and any not
  // quiet, are kept.
  auto keep = std::partition(streams_.begin(), streams_.end(),
                             [](const auto& s) { return s.use_count() > 1 || !s->Quiet(); });
  std::move(keep, streams_.end(), std::back_inserter(done));
  streams_.erase(keep, streams_.end());
  return done;
}

std::vector<StreamInfo> CaptureService::Streams() const {
  // The list is copied so that each stream is asked without the service's mutex held; only running
  // streams are reported.
  std::vector<std::shared_ptr<CaptureStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  std::vector<StreamInfo> infos;
  for (const auto& s : streams) {
    if (s->Running())
      infos.push_back(StreamInfo{s->Filter(), s->Config(), s->QueueLabel(), s->CompleteFrames()});
  }
  return infos;
}

// Replaces any earlier script: after FailNextStarts(2, "x") the next two starts fail with "x" and
// the third succeeds.
void CaptureService::FailNextStarts(int count, std::string description) {
  std::lock_guard lock(mu_);
  startFailures_ = Failures{count, std::move(description)};
}

void CaptureService::FailNextAddOutputs(int count, std::string description) {
  std::lock_guard lock(mu_);
  addOutputFailures_ = Failures{count, std::move(description)};
}

void CaptureService::FailNextFilterUpdates(int count, std::string description) {
  std::lock_guard lock(mu_);
  filterFailures_ = Failures{count, std::move(description)};
}

void CaptureService::DelayStarts(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  startDelay_ = delay;
}

void CaptureService::DelayStops(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  stopDelay_ = delay;
}

void CaptureService::StopStreams(uint32_t displayID, const std::string& description) {
  std::vector<std::shared_ptr<CaptureStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  for (const auto& s : streams) {
    // The stream's own thread then stops it and tells its output through DidStop.
    if (s->Running() && s->Filter().DisplayID == displayID) s->FailWith(description);
  }
}

void CaptureService::ResetScripts() {
  std::lock_guard lock(mu_);
  startFailures_ = Failures{};
  addOutputFailures_ = Failures{};
  filterFailures_ = Failures{};
  startDelay_ = std::chrono::milliseconds(0);
  stopDelay_ = std::chrono::milliseconds(0);
}

// Each call takes one failure; a count of zero or less yields none.
std::optional<std::string> CaptureService::TakeFailure(Failures& f) {
  std::lock_guard lock(mu_);
  if (f.count <= 0) return std::nullopt;
  --f.count;
  return f.description;
}

std::optional<std::string> CaptureService::TakeStartFailure() {
  return TakeFailure(startFailures_);
}
std::optional<std::string> CaptureService::TakeAddOutputFailure() {
  return TakeFailure(addOutputFailures_);
}
std::optional<std::string> CaptureService::TakeFilterFailure() {
  return TakeFailure(filterFailures_);
}

std::chrono::milliseconds CaptureService::StartDelay() const {
  std::lock_guard lock(mu_);
  return startDelay_;
}

std::chrono::milliseconds CaptureService::StopDelay() const {
  std::lock_guard lock(mu_);
  return stopDelay_;
}

}  // namespace kiv::sim
